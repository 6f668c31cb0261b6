// What the echo server did in one window of the host's status lines: the
// busiest clients of the window, the totals, and the refusals since the
// last window.
#ifndef VEX_TOOLS_DETECT_SERVER_WINDOW_H_
#define VEX_TOOLS_DETECT_SERVER_WINDOW_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "detect_access.h"

// The clients a window names, the busiest first; the others are counted.
constexpr size_t kServerWindowTopClients = 10;

struct ServerWindow {
  // ,"clients":[...],"clients_in_window":N,"refused_not_allowed":N,... to
  // append to a JSON event.
  std::string json_members;
  // "  127.0.0.1:20010: echoed N, capped M" for each of the busiest clients
  // of the window (", refused K (not allowed)" or "(table full)" for a
  // refused sender), one line for the rest, and one line of all refusals
  // when there were any.
  std::vector<std::string> text_lines;
  // Senders were refused for a table full of senders at a client's rate.
  uint64_t full_at_rate = 0;
};

class ServerWindowCounts {
 public:
  // A figure that grows whenever the server sees a probe it echoes, caps or
  // refuses; read from the server's totals alone.
  uint64_t Activity();
  // The window from the previous Take (or the start) to now.
  ServerWindow Take();

 private:
  struct Seen {
    uint32_t echoed = 0;
    uint32_t capped = 0;
    uint32_t not_allowed = 0;
    uint32_t table_full = 0;
  };
  struct Row {
    std::string client;
    Seen window;
  };
  std::vector<Row> WindowRows();

  std::map<std::string, Seen> m_seen;
  ServerRefusedCount m_refused;
};

#endif  // VEX_TOOLS_DETECT_SERVER_WINDOW_H_
