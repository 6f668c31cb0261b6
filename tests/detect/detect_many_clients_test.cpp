// Several clients against one server at once, over loopback: each reports
// the loss of its own path, a flood beside them changes nothing, and one
// sender is answered at no more than its cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// A client's result with no loss either way.
void ExpectNoLoss(const QosStat& r) {
  EXPECT_EQ(r.avg_s_loss_rate, 0);
  EXPECT_EQ(r.avg_r_loss_rate, 0);
}

// Whether a client on 127.0.0.1 (the forged sources are elsewhere in
// 127.0.0.0/8) has had an echo.
bool LoopbackClientEchoed(DetectServer& server) {
  for (const DetectClientCount& c : server.client_counts()) {
    if (c.key.family == 4 && c.key.addr[1] == 0 && c.key.addr[2] == 0 && c.key.addr[3] == 1 && c.echoed > 0)
      return true;
  }
  return false;
}

// Every place held by forged sources that each send a probe now and then
// (the 18-a-second flood that kept new clients out for minutes): a new
// client's first echo comes within 2 s, the forged sources stay below a
// client's rate and get no new place, and the client's later cycles are
// clean.
TEST(DetectAdmissionTest, NewClientGetsInPastASlowForgedFlood) {
  SourceSocket check(0x7F000302u);
  if (!check.bound()) GTEST_SKIP() << "no 127.0.3.x source addresses here";
  ClearReports();
  ScopedTimeScale fast(10);
  DetectServer server;
  DetectServerOptions o;
  o.max_clients = 32;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  const uint16_t port = server.bound_port();
  std::vector<std::unique_ptr<SourceSocket>> forged;
  for (uint32_t i = 0; i < 64; ++i) forged.push_back(std::make_unique<SourceSocket>(0x7F000310u + i));
  const std::vector<uint8_t> probe = MakeProbe(1, 0, 7);
  for (uint32_t i = 0; i < 32; ++i) forged[i]->Send(port, probe);
  ASSERT_TRUE(WaitFor([&] { return server.totals().clients == 32; }, 3000));
  // Then 20 probes a second in all, round the 64 sources (one probe each
  // in 3.2 s: 32 s of the server's clock, well within its idle time).
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint32_t k = 0; !stop.load() && k < 400; ++k) {
      forged[k % forged.size()]->Send(port, probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto client = std::make_unique<DetectClient>(kRecordReport[0]);
  ASSERT_EQ(client->start_client("127.0.0.1", port, 0, ClientSendContinueEntry, ClientRecvEntry, 0, 1200), 0);
  const bool echoed = WaitFor([&] { return LoopbackClientEchoed(server); }, 2000);
  const bool two_cycles = echoed && WaitFor([] {
    std::lock_guard<std::mutex> g(g_report_lock);
    return g_reports[0].size() >= 2;
  }, 10000);
  stop.store(true);
  flood.join();
  client->stop_client();
  const DetectServerTotals totals = server.totals();
  server.stop_server();
  ASSERT_TRUE(echoed) << "no echo within 2 s for a new client past a slow forged flood";
  ASSERT_TRUE(two_cycles);
  EXPECT_EQ(totals.refused.full_at_rate, 0u) << "no forged source reached a client's rate";
  EXPECT_LE(totals.clients, 32u);
  std::lock_guard<std::mutex> g(g_report_lock);
  const QosStat& r = g_reports[0][1];
  ExpectNoLoss(r);
  EXPECT_LT(r.max_jitter, 50);
}

// A large table read over and over, as the host reads it for its status
// lines, holds no client's echoes up: the reading takes the table a slice at
// a time (it used to walk all of it under the lock the echoes need).
TEST(DetectCountsTest, ReadingALargeTableKeepsTheClientsClean) {
  ClearReports();
  ScopedTimeScale fast(5);
  DetectServer server;
  DetectServerOptions o;
  o.max_clients = kDetectMaxClients;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  // 300,000 senders that came once.
  std::vector<uint8_t> probe = MakeProbe(1, 0, 7);
  for (uint32_t i = 0; i < 300000; ++i) {
    std::vector<uint8_t> p = probe;
    DetectTestAccess::handle_probe(server, p.data(), static_cast<int>(p.size()), 10,
                                   DetectPeerKey::ipv4(0x0A000000u + i, 7));
  }
  ASSERT_GE(server.totals().clients, 300000u);
  std::atomic<bool> stop{false};
  // Without a pause: far more often than the host reads.
  std::thread reader([&] {
    while (!stop.load()) {
      const std::vector<DetectClientCount> counts = server.client_counts();
      if (counts.empty()) break;
    }
  });
  auto client = std::make_unique<DetectClient>(kRecordReport[0]);
  ASSERT_EQ(client->start_client("127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 3,
                                 200),
            0);
  const bool reported = WaitFor([] { return AllReported(1); }, 15000);
  client->stop_client();
  stop.store(true);
  reader.join();
  server.stop_server();
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> g(g_report_lock);
  const QosStat& r = g_reports[0][0];
  ExpectNoLoss(r);
  EXPECT_LE(r.max_s_loss_rate, 1);
}

// One limit for the server whatever its threads: each sender sends from a
// socket of its own, so the kernel spreads them over the sockets.
TEST(DetectThreadsTest, OneTableLimitAcrossTheSockets) {
  SourceSocket check(0x7F000402u);
  if (!check.bound()) GTEST_SKIP() << "no 127.0.4.x source addresses here";
  const struct {
    uint32_t threads, max_clients, senders, held;
  } cases[] = {{16, 1, 14, 1}, {4, 64, 64, 64}, {16, 48, 48, 48}};
  for (const auto& c : cases) {
    DetectServer server;
    DetectServerOptions o;
    o.threads = c.threads;
    o.max_clients = c.max_clients;
    ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
    std::vector<std::unique_ptr<SourceSocket>> senders;
    for (uint32_t i = 0; i < c.senders; ++i) senders.push_back(std::make_unique<SourceSocket>(0x7F000410u + i));
    const std::vector<uint8_t> probe = MakeProbe(1, 0, 7);
    for (auto& s : senders) s->Send(server.bound_port(), probe);
    const bool all_seen = WaitFor([&] { return server.totals().received >= c.senders; }, 3000);
    const DetectServerTotals t = server.totals();
    server.stop_server();
    ASSERT_TRUE(all_seen) << c.threads;
    EXPECT_EQ(t.clients, c.held) << c.threads << " threads, " << c.max_clients << " places";
    EXPECT_EQ(t.refused.table_full, c.senders - c.held) << c.threads;
  }
}

// One place over 16 sockets: a sender at a client's rate takes it from one
// that went quiet, whichever sockets the two senders meet (a place held on
// another socket is given up for it there).
TEST(DetectThreadsTest, AnEarnedPlaceIsFoundOnAnySocket) {
  SourceSocket check(0x7F000602u);
  if (!check.bound()) GTEST_SKIP() << "no 127.0.6.x source addresses here";
  DetectServer server;
  DetectServerOptions o;
  o.threads = 16;
  o.max_clients = 1;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  const uint16_t port = server.bound_port();
  const std::vector<uint8_t> probe = MakeProbe(1, 0, 7);
  SourceSocket holder(0x7F000610u);
  holder.Send(port, probe);
  ASSERT_TRUE(WaitFor([&] { return server.totals().echoed == 1; }, 2000));
  uint64_t echoed = 1;
  for (uint32_t round = 0; round < 3; ++round) {
    // The last holder falls quiet for more than a second...
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // ...and a newcomer sends 40 probes at 100 a second.
    SourceSocket newcomer(0x7F000620u + round);
    for (int k = 0; k < 40; ++k) {
      newcomer.Send(port, probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool got = WaitFor([&] { return server.totals().echoed > echoed; }, 1000);
    const DetectServerTotals t = server.totals();
    EXPECT_TRUE(got) << "round " << round << ": the newcomer got no place";
    EXPECT_EQ(t.clients, 1u) << "round " << round;
    echoed = t.echoed;
  }
  server.stop_server();
}

// No socket the server did not open shares its port: not a second server
// that would, nor an IPv4 socket that asks to share it after the server has
// started. (Linux still lets an IPv6 socket of the same user join a shared
// port whose first member allows sharing.)
TEST(DetectThreadsTest, NoOtherSocketJoinsTheSharedPort) {
  DetectServer server;
  DetectServerOptions o;
  o.threads = 4;
  ASSERT_EQ(server.start_server(0, ServerEntry, o), VEX_DETECT_OK);
  const uint16_t port = server.bound_port();
  for (int family : {AF_INET}) {
    int s = socket(family, SOCK_DGRAM, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      sockaddr_in v4 = Loopback(port);
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      std::memcpy(&a, &v4, sizeof(v4));
      len = sizeof(v4);
    } else {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      std::memcpy(&a, &v6, sizeof(v6));
      len = sizeof(v6);
    }
    EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0) << "family " << family << " joined the port";
    close(s);
  }
  DetectServer second;
  EXPECT_EQ(second.start_server(port, ServerEntry, o), VEX_DETECT_BIND_FAILED);
  // The group still spreads the clients and answers them all.
  std::vector<std::unique_ptr<SourceSocket>> senders;
  for (uint32_t i = 0; i < 16; ++i) senders.push_back(std::make_unique<SourceSocket>(0x7F000510u + i));
  for (auto& s : senders) s->Send(port, MakeProbe(1, 0, 7));
  EXPECT_TRUE(WaitFor([&] { return server.totals().echoed == 16; }, 3000));
  server.stop_server();
  // Once it has stopped, the port is free again.
  EXPECT_EQ(second.start_server(port, ServerEntry, o), VEX_DETECT_OK);
  second.stop_server();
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
