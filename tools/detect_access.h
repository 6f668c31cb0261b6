// The few things vexcmpt reads from the library's detection objects besides
// its exports: the server's bound port, echo count and clients, and a
// running client's progress; and the server's start with its options. Each
// lives in one function here, so a change of the detection classes'
// accessors touches only this file.
#ifndef VEX_TOOLS_DETECT_ACCESS_H_
#define VEX_TOOLS_DETECT_ACCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect_result.h"

struct ClientProgress {
  bool known = false;
  uint32_t current_level = 0;
  uint32_t elapsed_seconds = 0;
  uint32_t probes_sent = 0;
  uint32_t echoes_received = 0;
};

// The UDP port the echo server is bound to; 0 when there is none.
uint16_t DetectServerBoundPort();
// Probes the echo server has answered since it started.
uint32_t DetectServerEchoCount();
// How the echo server answers (flags of vexcmpt detect server).
struct ServerSettings {
  uint32_t max_clients = 1024;
  uint32_t source_pps = 0;
  uint32_t max_pps = 0;
  uint32_t threads = 1;
  std::string allow;  // "CIDR[,CIDR...]", empty: everyone
  int dscp = -1;      // the echoes' DSCP class; -1: unmarked
  std::string key;    // the deployment's key (read from --key FILE); empty: none
  int stamp_port = -1;  // the STAMP reflector's port; -1: none
};
// Reads a key file as the library does; false with the reason in *why.
bool DetectReadKeyFile(const std::string& path, std::string* key, std::string* why);
// The key of the next client start.
void DetectSetNextClientKey(const std::string& key);
// Echoes the client refused for a missing or wrong tag in this run.
uint32_t DetectClientUnauthenticated();
// What the STAMP reflector did since its start.
struct StampServerCount {
  bool running = false;
  uint16_t port = 0;
  bool authenticated = false;
  uint64_t reflected = 0, short_packets = 0, bad_hmac = 0, not_allowed = 0, table_full = 0, capped = 0;
  uint32_t sessions = 0;
};
StampServerCount DetectStampServerCount();

// The STAMP session-sender of the host (one run at a time).
struct StampResult;
typedef void (*StampRowFn)(void* context, const StampResult& result);
int32_t DetectStampStart(const std::string& address, uint32_t port, uint32_t client_port, uint32_t level,
                         uint32_t pkt_len, uint32_t cycles, const std::string& key, StampRowFn fn, void* context);
bool DetectStampFinished();
uint32_t DetectStampReplies();
void DetectStampStop();
// The per-sender cap the host sets unless told otherwise: above what the
// fastest level of this library's client sends.
uint32_t DetectDefaultSourcePps();
// True when `text` is a list of networks the server takes.
bool DetectAllowListValid(const std::string& text);
// vex_detect_start_server with these settings; a detection result code.
int32_t DetectStartServer(uint32_t port, const ServerSettings& settings);
// Sockets (and threads) the running server uses.
uint32_t DetectServerThreads();

// One client the server holds, or a sender it refused lately, with its
// counts since it took its place; one entry per sender.
struct ServerClientCount {
  std::string client;  // "address:port"
  uint32_t echoed = 0;
  uint32_t capped = 0;
  uint32_t not_allowed = 0;  // refused by the allow list
  uint32_t table_full = 0;   // refused while the client table was full
};
std::vector<ServerClientCount> DetectServerClients();
// Probes refused since the start: from senders outside the allow list, from
// new senders while the client table was full, over the total cap.
struct ServerRefusedCount {
  uint64_t not_allowed = 0;
  uint64_t table_full = 0;
  uint64_t full_at_rate = 0;  // of table_full: a sender at a client's rate
  uint64_t over_total = 0;
  uint64_t not_authenticated = 0;
};
ServerRefusedCount DetectServerRefused();
// The server's totals, read without walking its clients.
struct ServerTotals {
  uint64_t received = 0, echoed = 0, capped = 0;
  ServerRefusedCount refused;
  uint32_t clients = 0;
};
ServerTotals DetectServerTotalsNow();

// The client's whole record of result `index` (1 for the run's first; 0:
// the latest) of its current or last run, read in one call (see
// detect/detect_result.h). False when there is no such result (any more).
bool DetectClientResult(uint32_t index, DetectResult* out);

// The DSCP class (0 to 63) of the next client start; false when it is out
// of range. Whether the system can mark at all: DscpSupported.
bool DetectSetNextClientDscp(int dscp);
bool DscpSupported();

// The running client's level, elapsed seconds and probes sent.
ClientProgress DetectClientProgress();

// Test seam: with VEXCMPT_TEST_TIME_SCALE=N (2 to 100) in the environment,
// the detection objects' clocks run N times faster, so vexcmpt's own tests
// play a 10-second cycle in 10/N seconds. Call after vex_detect_init and
// before a start. Only the tests' build of the host (vexcmpt_seamed) reads
// the variable; the installed vexcmpt ignores it.
void ApplyTestTimeScale();

#endif  // VEX_TOOLS_DETECT_ACCESS_H_
