// Helpers shared by the detection tests: raw loopback UDP sockets, a relay
// that delays and drops datagrams, and thread entries for test-owned objects.
#ifndef VEX_TESTS_DETECT_DETECT_TEST_UTIL_H_
#define VEX_TESTS_DETECT_DETECT_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_pkt.h"
#include "detect/detect_server.h"
#include "platform/osad_fault.h"
#include "test_loopback.h"

namespace detect_test {

inline void* ClientSendEntry(void* arg) {
  static_cast<DetectClient*>(arg)->client_send_thread();
  return nullptr;
}
inline void* ClientSendContinueEntry(void* arg) {
  static_cast<DetectClient*>(arg)->client_send_thread_continue();
  return nullptr;
}
inline void* ClientRecvEntry(void* arg) {
  static_cast<DetectClient*>(arg)->client_recv_thread();
  return nullptr;
}
inline void* ServerEntry(void* arg) {
  static_cast<DetectServer*>(arg)->server_recv_thread();
  return nullptr;
}

using vex_test::Loopback;

// What the clients' callbacks reported, by client: the callback carries no
// context of its own, so client i reports through kRecordReport[i]. Read
// g_reports under g_report_lock.
constexpr int kReportSinks = 8;
inline std::mutex g_report_lock;
inline std::vector<QosStat> g_reports[kReportSinks];

template <int I>
int32_t RecordReport(int32_t, int32_t, int32_t, const QosStat* stat) {
  std::lock_guard<std::mutex> g(g_report_lock);
  g_reports[I].push_back(*stat);
  return 0;
}
inline constexpr DetectEventCallback kRecordReport[kReportSinks] = {
    RecordReport<0>, RecordReport<1>, RecordReport<2>, RecordReport<3>,
    RecordReport<4>, RecordReport<5>, RecordReport<6>, RecordReport<7>};

inline void ClearReports() {
  std::lock_guard<std::mutex> g(g_report_lock);
  for (auto& r : g_reports) r.clear();
}

// Whether each of the first n clients reported at least once.
inline bool AllReported(int n) {
  std::lock_guard<std::mutex> g(g_report_lock);
  for (int i = 0; i < n; ++i)
    if (g_reports[i].empty()) return false;
  return true;
}

// The port a socket is bound to.
inline uint16_t LocalPort(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A plain UDP socket bound on 127.0.0.1.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for bursts while a loaded machine keeps the reader waiting (the
    // kernel caps it at its own limit).
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = Loopback(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  uint16_t port() const { return LocalPort(fd_); }

  bool SendTo(uint16_t port, const void* buf, size_t len) {
    sockaddr_in a = Loopback(port);
    return sendto(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == static_cast<ssize_t>(len);
  }
  // Bytes received, or -1 after `timeout_ms` without a datagram.
  int Recv(void* buf, size_t cap, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return static_cast<int>(recv(fd_, buf, cap, 0));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Three consecutive free ports, held by the returned sockets.
inline std::vector<std::unique_ptr<UdpSocket>> TakeThreePorts(uint16_t* first) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto a = std::make_unique<UdpSocket>(0);
    uint16_t p = a->port();
    if (p == 0 || p > 65533) continue;
    auto b = std::make_unique<UdpSocket>(static_cast<uint16_t>(p + 1));
    auto c = std::make_unique<UdpSocket>(static_cast<uint16_t>(p + 2));
    if (!b->bound() || !c->bound()) continue;
    *first = p;
    std::vector<std::unique_ptr<UdpSocket>> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    v.push_back(std::move(c));
    return v;
  }
  *first = 0;
  return {};
}

// A probe as a client would send it.
inline std::vector<uint8_t> MakeProbe(uint16_t seq, uint8_t level, uint32_t send_time, size_t len = 200) {
  std::vector<uint8_t> p(len, 0xFF);
  DetectPkt::set_magic(p.data());
  DetectPkt::set_version(p.data(), PKT_VERSION);
  DetectPkt::set_flags(p.data(), 0);
  DetectPkt::set_seq(p.data(), seq);
  DetectPkt::set_level(p.data(), level);
  DetectPkt::set_client_send_time(p.data(), send_time);
  return p;
}

// Sits between a client and a server: the client sends to front_port();
// every datagram is held `delay_ms` in each direction, and `drop_out` /
// `drop_back` decide (by the probe's header) which probes or echoes vanish.
class Relay {
 public:
  using Filter = std::function<bool(const uint8_t* pkt, size_t len)>;

  Relay(uint16_t server_port, int delay_ms, Filter drop_out = nullptr, Filter drop_back = nullptr)
      : front_(0), back_(0), server_port_(server_port), delay_ms_(delay_ms),
        drop_out_(std::move(drop_out)), drop_back_(std::move(drop_back)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t front_port() const { return front_.port(); }
  // Echoes that `which` selects come back once more, `after_ms` later (a
  // path that duplicates, or a replay); and, for those `forge` selects, a
  // copy that `forge` has rewritten comes at once from the server's address.
  // Set before the client starts.
  void set_replay(Filter which, int after_ms) {
    replay_ = std::move(which);
    replay_ms_ = after_ms;
  }
  using Forger = std::function<bool(std::vector<uint8_t>& copy)>;
  void set_forge(Forger forge) { forge_ = std::move(forge); }

  // Per level byte: probes seen on the way out, and the shortest and longest.
  struct LevelCount {
    uint32_t probes = 0;
    size_t min_len = SIZE_MAX;
    size_t max_len = 0;
    uint8_t flags_or = 0;
  };
  LevelCount level_count(uint8_t level) {
    std::lock_guard<std::mutex> g(lock_);
    return counts_[level & 7];
  }
  uint32_t probes_total() {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t n = 0;
    for (auto& c : counts_) n += c.probes;
    return n;
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_server;
    std::vector<uint8_t> bytes;
  };

  // Kept in order of when each is due.
  static void put(std::deque<Held>& held, Held h) {
    auto at = std::upper_bound(held.begin(), held.end(), h.due, [](auto t, const Held& x) { return t < x.due; });
    held.insert(at, std::move(h));
  }

  void Run() {
    sockaddr_in client{};
    bool have_client = false;
    std::deque<Held> held;
    std::vector<uint8_t> buf(4096);
    while (!stop_.load()) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        Held& h = held.front();
        if (h.to_server) {
          sockaddr_in s = Loopback(server_port_);
          sendto(back_.fd(), h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof(s));
        } else if (have_client) {
          sendto(front_.fd(), h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client),
                 sizeof(client));
        }
        held.pop_front();
      }
      int timeout = 5;
      if (!held.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count();
        timeout = wait < 0 ? 0 : (wait < 5 ? static_cast<int>(wait) : 5);
      }
      pollfd p[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
      if (poll(p, 2, timeout) <= 0) continue;
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(front_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          client = from;
          have_client = true;
          if (n >= 8) {
            std::lock_guard<std::mutex> g(lock_);
            LevelCount& c = counts_[DetectPkt::get_level(buf.data()) & 7];
            ++c.probes;
            c.min_len = std::min(c.min_len, static_cast<size_t>(n));
            c.max_len = std::max(c.max_len, static_cast<size_t>(n));
            c.flags_or = static_cast<uint8_t>(c.flags_or | DetectPkt::get_flags(buf.data()));
          }
          if (!(drop_out_ && drop_out_(buf.data(), static_cast<size_t>(n))))
            put(held, Held{due, true, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = recv(back_.fd(), buf.data(), buf.size(), 0);
        if (n > 0 && !(drop_back_ && drop_back_(buf.data(), static_cast<size_t>(n)))) {
          std::vector<uint8_t> echo(buf.begin(), buf.begin() + n);
          if (replay_ && replay_(echo.data(), echo.size()))
            put(held, Held{due + std::chrono::milliseconds(replay_ms_), false, echo});
          std::vector<uint8_t> forged = echo;
          if (forge_ && forge_(forged)) put(held, Held{due, false, forged});
          put(held, Held{due, false, std::move(echo)});
        }
      }
    }
  }

  UdpSocket front_;
  UdpSocket back_;
  uint16_t server_port_;
  int delay_ms_;
  Filter drop_out_;
  Filter drop_back_;
  Filter replay_;
  int replay_ms_ = 0;
  Forger forge_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  LevelCount counts_[8];
  std::thread thread_;
};

// Plays the adapter's clock, sleeps and waits `scale` times faster for the
// life of the object.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(uint32_t scale) { osad_fault::SetTimeScale(scale); }
  ~ScopedTimeScale() { osad_fault::SetTimeScale(1); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;
};

// Waits up to `timeout_ms` for `done()`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace detect_test

#endif  // VEX_TESTS_DETECT_DETECT_TEST_UTIL_H_
