// Several clients against one server at once, over loopback: each reports
// the loss of its own path, a flood beside them changes nothing, and one
// sender is answered at no more than its cap.
#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <unistd.h>
#endif

namespace {

using namespace detect_test;

constexpr int kMaxClients = 8;
// How much faster than real time the runs of many relayed clients play.
// Every socket call under Wine is a round trip to its server, and eight
// relays at ten times the rate overrun it.
#if defined(_WIN32)
constexpr uint32_t kManyScale = 2;
#else
constexpr uint32_t kManyScale = 10;
#endif
static_assert(kMaxClients <= kReportSinks, "a report sink per client");

// Drops a probe or an echo (not of the backup table) whose seq is in `seqs`.
Relay::Filter DropSeqs(std::set<uint32_t> seqs) {
  return [seqs](const uint8_t* p, size_t len) {
    if (len < PKT_HEADER_LEN || DetectPkt::pkt_flag_is_set(p, PKT_FLAG_BACKUP)) return false;
    return seqs.count(DetectPkt::get_seq(p)) != 0;
  };
}

// Every tenth probe of the cycle, from probe 5 on (55 a second at level 1).
std::set<uint32_t> EveryTenth() {
  std::set<uint32_t> s;
  for (uint32_t i = 5; i < 540; i += 10) s.insert(i);
  return s;
}

// Runs `n` level-1 clients at once, each through its own relay to one
// server: client 0 loses every tenth probe on the way out, client 1 every
// tenth echo on the way back, the others nothing. Each must report its own
// loss, in its own direction.
class DetectManyClientsTest : public ::testing::TestWithParam<int> {};

TEST_P(DetectManyClientsTest, EachReportsTheLossOfItsOwnPath) {
  const int n = GetParam();
  ClearReports();
  ScopedTimeScale fast(kManyScale);
  auto server = std::make_unique<DetectServer>();
  ASSERT_EQ(server->start_server(0, ServerEntry), VEX_DETECT_OK);
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::unique_ptr<DetectClient>> clients;
  for (int i = 0; i < n; ++i) {
    Relay::Filter out = i == 0 ? DropSeqs(EveryTenth()) : nullptr;
    Relay::Filter back = i == 1 ? DropSeqs(EveryTenth()) : nullptr;
    relays.push_back(std::make_unique<Relay>(server->bound_port(), 1, out, back));
  }
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<DetectClient>(kRecordReport[i]));
    ASSERT_EQ(clients[i]->start_client("127.0.0.1", relays[i]->front_port(), 0, ClientSendContinueEntry,
                                       ClientRecvEntry, 0, 1200),
              0);
  }
  const bool reported = WaitFor([n] { return AllReported(n); }, 60000);
  for (auto& c : clients) c->stop_client();
  server->stop_server();
  ASSERT_TRUE(reported);

  std::lock_guard<std::mutex> g(g_report_lock);
  for (int i = 0; i < n; ++i) {
    const QosStat& r = g_reports[i][0];
    // 5 or 6 of 55 probes a second: 9 or 10 %.
    const int32_t want_s = i == 0 ? 9 : 0;
    const int32_t want_r = i == 1 ? 9 : 0;
    EXPECT_NEAR(r.avg_s_loss_rate, want_s, 1) << "client " << i << " of " << n;
    EXPECT_NEAR(r.avg_r_loss_rate, want_r, 1) << "client " << i << " of " << n;
    EXPECT_EQ(r.max_s_cont_loss_num, i == 0 ? 1 : 0) << "client " << i << " of " << n;
    EXPECT_EQ(r.max_r_cont_loss_num, i == 1 ? 1 : 0) << "client " << i << " of " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectManyClientsTest, ::testing::Values(2, 4, 8),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param); });

#if defined(__linux__)
// Floods from many source addresses of 127.0.0.0/8: Linux answers every one
// of them on loopback.

// The clients the server holds (the refused senders it counts left out).
size_t Held(const std::vector<DetectClientCount>& counts) {
  size_t n = 0;
  for (const DetectClientCount& c : counts) n += c.not_allowed == 0 && c.table_full == 0 ? 1 : 0;
  return n;
}

// A UDP socket bound to one of the loopback addresses 127.0.0.0/8.
class SourceSocket {
 public:
  explicit SourceSocket(uint32_t host_order_addr) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    a.sin_addr.s_addr = htonl(host_order_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~SourceSocket() { close(fd_); }
  SourceSocket(const SourceSocket&) = delete;
  SourceSocket& operator=(const SourceSocket&) = delete;
  bool bound() const { return bound_; }
  void Send(uint16_t port, const std::vector<uint8_t>& p) {
    sockaddr_in to = Loopback(port);
    sendto(fd_, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Floods the server from `sources` addresses 127.0.1.x (valid probes,
// `per_source` each) on a thread of
// its own, while the test goes on.
class Flood {
 public:
  Flood(uint16_t port, int sources, int per_source) {
    thread_ = std::thread([this, port, sources, per_source] {
      std::vector<std::unique_ptr<SourceSocket>> socks;
      for (int s = 0; s < sources; ++s) socks.push_back(std::make_unique<SourceSocket>(0x7F000100u + s + 1));
      for (int round = 0; round < per_source && !stop_.load(); ++round) {
        for (size_t i = 0; i < socks.size(); ++i) {
          socks[i]->Send(port, MakeProbe(static_cast<uint16_t>(round % 540), 0, 7));
          // About 25,000 a second in bursts of 25: a flood that fills the
          // socket's buffer faster than any server empties it takes the
          // real probes with it in the kernel, whatever the server decides.
          if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Flood() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FloodCase {
  const char* name;
  const char* allow;     // allow list, or null for none
  uint32_t max_clients;  // table size
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class DetectFloodTest : public ::testing::TestWithParam<FloodCase> {};

// A real client runs beside a flood of valid probes from 200 other
// addresses: refused by the allow list, or by a table already full with
// the real client in it. Its figures stay clean.
TEST_P(DetectFloodTest, ServedClientIsUnaffected) {
  const FloodCase& c = GetParam();
  SourceSocket check(0x7F000102u);
  if (!check.bound()) GTEST_SKIP() << "no 127.0.1.x source addresses here";
  ClearReports();
  ScopedTimeScale fast(10);
  DetectServer server;
  DetectServerOptions o;
  o.max_clients = c.max_clients;
  if (c.allow != nullptr) {
    ASSERT_TRUE(detect_parse_allow(c.allow, &o.allow));
  }
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  // On the heap: the client is bigger than some threads' stacks (Wine's main one).
  auto client_owned = std::make_unique<DetectClient>(kRecordReport[0]);
  DetectClient& client = *client_owned;
  ASSERT_EQ(client.start_client("127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 1,
                                1200),
            0);
  // The client holds its place before the flood begins.
  ASSERT_TRUE(WaitFor([&] { return server.echo_count() > 0; }, 5000));
  bool reported = false;
  {
    Flood flood(server.bound_port(), 200, 200);
    reported = WaitFor([] { return AllReported(1); }, 30000);
  }
  client.stop_client();
  DetectRefusedCount refused = server.refused_count();
  std::vector<DetectClientCount> counts = server.client_counts();
  server.stop_server();
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> g(g_report_lock);
  const QosStat& r = g_reports[0][0];
  EXPECT_EQ(r.avg_s_loss_rate, 0);
  EXPECT_EQ(r.avg_r_loss_rate, 0);
  EXPECT_EQ(r.ttl_loss_s_seconds, 0);
  EXPECT_EQ(r.ttl_loss_r_seconds, 0);
  // Other senders' probes in its echoes would give it jitters of hundreds.
  EXPECT_LT(r.max_jitter, 50);
  EXPECT_LE(Held(counts), c.max_clients);
  EXPECT_LE(counts.size() - Held(counts), kDetectRefusedSenders) << "the refused senders counted are bounded too";
  EXPECT_GT(c.allow != nullptr ? refused.not_allowed : refused.table_full, 5000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectFloodTest,
                         ::testing::Values(FloodCase{"AllowList", "127.0.0.1/32", 1024},
                                           FloodCase{"FullTable", nullptr, 1}),
                         [](const ::testing::TestParamInfo<FloodCase>& p) { return std::string(p.param.name); });

long ResidentKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Forged sources beyond the table (3,040 senders, each a socket of its own
// on an address of 127.0.0.0/8, 20 probes each) while two real clients run:
// the table stays within its size, memory stays flat, and the real
// clients' figures stay clean.
TEST(DetectStressTest, ForgedSourcesBeyondTheTable) {
  SourceSocket check(0x7F000102u);
  if (!check.bound()) GTEST_SKIP() << "no 127.0.x.y source addresses here";
  ClearReports();
  ScopedTimeScale fast(10);
  DetectServer server;
  ASSERT_EQ(server.start_server(0, ServerEntry, DetectServerOptions()), VEX_DETECT_OK);
  // On the heap: the client is bigger than some threads' stacks (Wine's main one).
  auto a_owned = std::make_unique<DetectClient>(kRecordReport[0]);
  DetectClient& a = *a_owned;
  auto b_owned = std::make_unique<DetectClient>(kRecordReport[1]);
  DetectClient& b = *b_owned;
  ASSERT_EQ(a.start_client("127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 1, 1200), 0);
  ASSERT_EQ(b.start_client("127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 200), 0);
  ASSERT_TRUE(WaitFor([&] { return Held(server.client_counts()) == 2; }, 5000));
  // Two floods of 1,500 new senders each, from this thread: the first
  // fills the table and warms up whatever a flood touches; the second must
  // not grow the process at all (beyond a page or two of noise).
  auto flood = [&](uint32_t first_round) {
    for (uint32_t round = first_round; round < first_round + 8; ++round) {
      std::vector<std::unique_ptr<SourceSocket>> socks;
      for (uint32_t s = 0; s < 190; ++s) socks.push_back(std::make_unique<SourceSocket>(0x7F010000u + round * 256 + s + 1));
      for (int k = 0; k < 20; ++k) {
        const std::vector<uint8_t> probe = MakeProbe(static_cast<uint16_t>(k), 0, 7);
        for (size_t i = 0; i < socks.size(); ++i) {
          socks[i]->Send(server.bound_port(), probe);
          if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
  };
  flood(0);
  const long before_kb = ResidentKb();
  flood(8);
  const long after_kb = ResidentKb();
  const bool reported = WaitFor([] { return AllReported(2); }, 30000);
  a.stop_client();
  b.stop_client();
  const size_t held = Held(server.client_counts());
  const DetectRefusedCount refused = server.refused_count();
  server.stop_server();
  ASSERT_TRUE(reported);
  EXPECT_LE(held, 1024u);
  EXPECT_GT(refused.table_full, 0u) << "3,000 senders do not fit 1,024 places";
  EXPECT_LT(after_kb - before_kb, 512) << "resident memory grew from " << before_kb << " kB to " << after_kb;
  std::lock_guard<std::mutex> g(g_report_lock);
  for (int i = 0; i < 2; ++i) {
    const QosStat& r = g_reports[i][0];
    EXPECT_EQ(r.avg_s_loss_rate, 0) << i;
    EXPECT_EQ(r.avg_r_loss_rate, 0) << i;
    EXPECT_LT(r.max_jitter, 50) << i;
  }
}

#endif  // __linux__

// One sender firing valid probes as fast as it can is answered at no more
// than its cap (with the first second's burst).
TEST(DetectCapTest, OneSourceIsAnsweredAtNoMoreThanItsCap) {
  DetectServer server;
  DetectServerOptions o;
  o.source_pps = 500;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  UdpSocket peer;
  std::vector<uint8_t> p = MakeProbe(1, 0, 7);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    peer.SendTo(server.bound_port(), p.data(), p.size());
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  WaitFor([&] {
    std::vector<DetectClientCount> c = server.client_counts();
    return !c.empty() && c[0].echoed + c[0].capped >= 19000;
  }, 5000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<DetectClientCount> counts = server.client_counts();
  server.stop_server();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_LE(counts[0].echoed, 500u + static_cast<uint32_t>(500 * seconds) + 1);
  EXPECT_GE(counts[0].echoed, 500u) << "the burst of one second is answered";
  EXPECT_GT(counts[0].capped, 0u);
}

// The fastest client of this library (level 6, 200-byte probes, real time)
// never meets the default cap.
TEST(DetectCapTest, Level6ClientNeverMeetsTheCap) {
  ClearReports();
  DetectServer server;
  DetectServerOptions o;
  o.source_pps = kDetectSourcePpsCap;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  // On the heap: the client is bigger than some threads' stacks (Wine's main one).
  auto client_owned = std::make_unique<DetectClient>(kRecordReport[0]);
  DetectClient& client = *client_owned;
  ASSERT_EQ(client.start_client("127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 5,
                                200),
            0);
  const bool reported = WaitFor([] { return AllReported(1); }, 30000);
  client.stop_client();
  std::vector<DetectClientCount> counts = server.client_counts();
  server.stop_server();
  ASSERT_TRUE(reported);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_GT(counts[0].echoed, 50000u);
  EXPECT_EQ(counts[0].capped, 0u);
}

// With several sockets on one port each client still gets its own history:
// the loss test above, through four threads.
TEST(DetectThreadsTest, FourSocketsShareThePortAndTheClients) {
  ClearReports();
  ScopedTimeScale fast(kManyScale);
  DetectServer server;
  DetectServerOptions o;
  o.threads = 4;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
#if defined(__linux__)
  EXPECT_EQ(server.running_threads(), 4u);
#else
  EXPECT_EQ(server.running_threads(), 1u) << "no port shared among sockets here";
#endif
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::unique_ptr<DetectClient>> clients;
  for (int i = 0; i < 8; ++i)
    relays.push_back(std::make_unique<Relay>(server.bound_port(), 1, i == 0 ? DropSeqs(EveryTenth()) : nullptr));
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<DetectClient>(kRecordReport[i]));
    ASSERT_EQ(clients[i]->start_client("127.0.0.1", relays[i]->front_port(), 0, ClientSendContinueEntry,
                                       ClientRecvEntry, 0, 1200),
              0);
  }
  const bool reported = WaitFor([] { return AllReported(8); }, 30000);
  std::vector<DetectClientCount> counts = server.client_counts();
  for (auto& c : clients) c->stop_client();
  server.stop_server();
  ASSERT_TRUE(reported);
  EXPECT_EQ(counts.size(), 8u);
  std::lock_guard<std::mutex> g(g_report_lock);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(g_reports[i][0].avg_s_loss_rate, i == 0 ? 9 : 0, 1) << i;
    EXPECT_EQ(g_reports[i][0].avg_r_loss_rate, 0) << i;
  }
}

}  // namespace
