// Both address families and the DSCP class: address texts, a client and the
// server over ::1 and 127.0.0.1, and the class that a receiver reads off the
// probes and echoes (IP_RECVTOS, IPV6_RECVTCLASS).
#include <gtest/gtest.h>

#include <cstring>

#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_interface.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "platform/osad_fault.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_detect.h"
#include "vex/vex_service.h"

namespace {

using namespace detect_test;

// ------------------------------------------------------------ address texts

struct Addr6Case {
  const char* text;
  bool is_v6;
  uint8_t last_byte;  // of the 16 address bytes, when it is one
};

TEST(DetectAddressText, IPv6LiteralsAndWhatIsNoneOfThem) {
  const Addr6Case cases[] = {
      {"::1", true, 1},        {"fd00::2", true, 2},      {"::ffff:10.0.0.7", true, 7},
      {"127.0.0.1", false, 0}, {"no address", false, 0},  {"", false, 0},
      {"[::1]", false, 0},     {"::1 ", false, 0},        {"localhost", false, 0},
  };
  for (const Addr6Case& c : cases) {
    uint8_t a[16] = {0};
    uint32_t scope = 99;
    EXPECT_EQ(OSAD_InetAddr6(c.text, a, &scope) == 0, c.is_v6) << c.text;
    if (c.is_v6) {
      EXPECT_EQ(a[15], c.last_byte) << c.text;
      EXPECT_EQ(scope, 0u) << c.text;
    }
  }
  uint8_t a[16];
  EXPECT_EQ(OSAD_InetAddr6(nullptr, a, nullptr), -1);
#if !defined(_WIN32)
  // A zone names an interface; the loopback's is always there.
  uint32_t scope = 0;
  ASSERT_EQ(OSAD_InetAddr6("fe80::1%lo", a, &scope), 0);
  EXPECT_NE(scope, 0u);
#endif
  // The IPv4 conversion is untouched: a text that is no address is the
  // all-ones address, as ever.
  EXPECT_EQ(OSAD_InetAddr("no address"), 0xFFFFFFFFu);
  EXPECT_EQ(OSAD_InetAddr("::1"), 0xFFFFFFFFu);
}

TEST(DetectAddressText, SocketAddressesReadAsTheirUsualForms) {
  sockaddr_in v4 = detect_ipv4_addr(htonl(0x7F000001u), 20000);
  uint8_t one[16] = {0};
  one[15] = 1;
  sockaddr_in6 v6 = detect_ipv6_addr(one, 0, 20000);
  uint8_t mapped_bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  sockaddr_in6 mapped = detect_ipv6_addr(mapped_bytes, 0, 5);
  struct Case {
    const sockaddr* addr;
    int len;
    const char* text;
    bool reads_as_ipv4;
  } cases[] = {
      {reinterpret_cast<sockaddr*>(&v4), static_cast<int>(sizeof(v4)), "127.0.0.1:20000", true},
      {reinterpret_cast<sockaddr*>(&v6), static_cast<int>(sizeof(v6)), "[::1]:20000", false},
      {reinterpret_cast<sockaddr*>(&mapped), static_cast<int>(sizeof(mapped)), "10.1.2.3:5", true},
      // Too short a record for its family is no address.
      {reinterpret_cast<sockaddr*>(&v6), static_cast<int>(sizeof(v4)), "", false},
  };
  for (const Case& c : cases) {
    char text[64];
    EXPECT_EQ(OSAD_SockAddrText(c.addr, c.len, text, sizeof(text)) == 0, c.text[0] != '\0') << c.text;
    EXPECT_STREQ(text, c.text);
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(OSAD_SockAddrIPv4(c.addr, c.len, &ip, &port) == 0, c.reads_as_ipv4) << c.text;
  }
  char small[8];
  EXPECT_EQ(OSAD_SockAddrText(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), small, sizeof(small)), -1);
  EXPECT_STREQ(small, "");
}

// Whether this machine can bind ::1 at all.
bool Ipv6Loopback() {
  int sock = OSAD_Socket(AF_INET6, SOCK_DGRAM, 17);
  if (sock == -1) return false;
  sockaddr_in6 a = detect_ipv6_addr(nullptr, 0, 0);
  a.sin6_addr = in6addr_loopback;
  const bool ok = OSAD_Bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  OSAD_CloseSocket(sock);
  return ok;
}

int32_t Ignore(int32_t, int32_t, int32_t, const QosStat*) { return 0; }

#if !defined(_WIN32)
// ------------------------------------------------------------ class receiver

// A socket on 127.0.0.1 or ::1 that reports the traffic class of each
// datagram it receives.
class ClassSocket {
 public:
  explicit ClassSocket(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (family == AF_INET) {
      sockaddr_in a = Loopback(0);
      ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on)) == 0;
    }
  }
  ~ClassSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in a4 = Loopback(port);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    const sockaddr* to = family_ == AF_INET ? reinterpret_cast<sockaddr*>(&a4) : reinterpret_cast<sockaddr*>(&a6);
    socklen_t len = family_ == AF_INET ? sizeof(a4) : sizeof(a6);
    return sendto(fd_, bytes.data(), bytes.size(), 0, to, len) == static_cast<ssize_t>(bytes.size());
  }
  // One datagram within `timeout_ms`: its length (-1 for none), its class
  // byte (-1 when the system gave none) and the family it came from.
  int Recv(std::vector<uint8_t>* bytes, int* tclass, int* from_family, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    bytes->assign(2048, 0);
    sockaddr_storage from{};
    iovec iov{bytes->data(), bytes->size()};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) return -1;
    bytes->resize(static_cast<size_t>(n));
    *tclass = -1;
    *from_family = from.ss_family;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
        *tclass = c->cmsg_len >= CMSG_LEN(sizeof(int)) ? *reinterpret_cast<int*>(CMSG_DATA(c))
                                                       : *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
      }
    }
    return static_cast<int>(n);
  }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
};


// ------------------------------------------------------------ client marks

struct MarkCase {
  int family;
  int32_t dscp;
  int expected_class;
};

// "IPv6_Dscp46", "IPv4_NoDscp": the family and class a case asks for.
std::string MarkText(const MarkCase& c) {
  std::string name = c.family == AF_INET ? "IPv4_" : "IPv6_";
  return name + (c.dscp == DETECT_NO_DSCP ? std::string("NoDscp") : "Dscp" + std::to_string(c.dscp));
}
void PrintTo(const MarkCase& c, std::ostream* os) { *os << MarkText(c); }
std::string MarkName(const ::testing::TestParamInfo<MarkCase>& info) { return MarkText(info.param); }

class DetectClientMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(DetectClientMarkTest, ProbesCarryTheClassAsked) {
  const MarkCase& c = GetParam();
  if (c.family == AF_INET6 && !Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ClassSocket receiver(c.family);
  ASSERT_TRUE(receiver.ok());
  // On the heap: the object is bigger than some threads' stacks.
  auto owned = std::make_unique<DetectClient>(Ignore);
  DetectClient& client = *owned;
  const char* ip = c.family == AF_INET ? "127.0.0.1" : "::1";
  ASSERT_EQ(client.start_client(ip, receiver.port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 200, c.dscp),
            VEX_DETECT_OK);
  std::vector<uint8_t> probe;
  int tclass = -2, from = 0;
  ASSERT_EQ(receiver.Recv(&probe, &tclass, &from, 5000), 200);
  client.stop_client();
  EXPECT_EQ(from, c.family);
  EXPECT_EQ(tclass, c.expected_class);
  EXPECT_TRUE(DetectPkt::pkt_is_valid(probe.data(), probe.size()));
}

const MarkCase kClientMarks[] = {
    {AF_INET, 46, 46 << 2},          {AF_INET6, 46, 46 << 2}, {AF_INET, 34, 34 << 2},
    {AF_INET6, 63, 63 << 2},         {AF_INET, 0, 0},         {AF_INET, DETECT_NO_DSCP, 0},
    {AF_INET6, DETECT_NO_DSCP, 0},
};
INSTANTIATE_TEST_SUITE_P(Families, DetectClientMarkTest, ::testing::ValuesIn(kClientMarks), MarkName);

// ------------------------------------------------------------ server echoes

class DetectServerMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(DetectServerMarkTest, EchoesGoBackInTheSendersFamilyAndClass) {
  const MarkCase& c = GetParam();
  if (c.family == AF_INET6 && !Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto owned = std::make_unique<DetectServer>();
  DetectServer& server = *owned;
  DetectServerOptions options;
  options.dscp = c.dscp;
  ASSERT_EQ(server.start_server(0, ServerEntry, options), VEX_DETECT_OK);
  ClassSocket sender(c.family);
  ASSERT_TRUE(sender.ok());
  // One server socket answers both families; a sender of the other family
  // is answered as well.
  ClassSocket other(c.family == AF_INET ? AF_INET6 : AF_INET);
  std::vector<uint8_t> probe = MakeProbe(7, 0, 1234);
  ASSERT_TRUE(sender.SendTo(server.bound_port(), probe));
  std::vector<uint8_t> echo;
  int tclass = -2, from = 0;
  ASSERT_EQ(sender.Recv(&echo, &tclass, &from, 5000), 200);
  EXPECT_EQ(from, c.family);
  EXPECT_EQ(tclass, c.expected_class);
  EXPECT_TRUE(DetectPkt::pkt_flag_is_set(echo.data(), PKT_FLAG_ECHO));
  EXPECT_EQ(DetectPkt::get_seq(echo.data()), 7);
  if (other.ok()) {
    ASSERT_TRUE(other.SendTo(server.bound_port(), MakeProbe(8, 0, 1235)));
    ASSERT_EQ(other.Recv(&echo, &tclass, &from, 5000), 200);
    EXPECT_NE(from, c.family);
    EXPECT_EQ(tclass, c.expected_class);
    // A client of its own, with a history of its own.
    EXPECT_EQ(DetectPkt::get_history_seq(echo.data(), 0), 0xFFFF);
  }
  server.stop_server();
}

const MarkCase kServerMarks[] = {
    {AF_INET, 40, 40 << 2}, {AF_INET6, 40, 40 << 2}, {AF_INET, DETECT_NO_DSCP, 0}, {AF_INET6, DETECT_NO_DSCP, 0}};
INSTANTIATE_TEST_SUITE_P(Families, DetectServerMarkTest, ::testing::ValuesIn(kServerMarks), MarkName);
#endif  // !_WIN32

// ------------------------------------------------------------ IPv6 runs

// A continuous cycle over ::1 against our own server: figures without loss,
// and microsecond delays that whole milliseconds would show as 0.
TEST(DetectIpv6Run, CycleOverIpv6LoopbackHasMicrosecondDelays) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ClearReports();
  ScopedTimeScale fast(10);
  auto owned_server = std::make_unique<DetectServer>();
  DetectServer& server = *owned_server;
  ASSERT_EQ(server.start_server(0, ServerEntry), VEX_DETECT_OK);
  auto owned = std::make_unique<DetectClient>(kRecordReport[0]);
  DetectClient& client = *owned;
  ASSERT_EQ(client.start_client("::1", server.bound_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 1200),
            VEX_DETECT_OK);
  EXPECT_EQ(OSAD_SockFamily(DetectTestAccess::socket(client)), AF_INET6);
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> g(g_report_lock);
        return !g_reports[0].empty();
      },
      30000));
  client.stop_client();
  server.stop_server();
  std::lock_guard<std::mutex> g(g_report_lock);
  EXPECT_EQ(g_reports[0][0].avg_s_loss_rate, 0);
  EXPECT_EQ(g_reports[0][0].avg_r_loss_rate, 0);
  EXPECT_LT(g_reports[0][0].avg_delay, DETECT_WORST_MS);
  DetectResult d;
  ASSERT_TRUE(client.result(1, &d));
  EXPECT_EQ(d.index, 1u);
  EXPECT_EQ(0, std::memcmp(&d.stat, &g_reports[0][0], sizeof(QosStat))) << "the record holds what the callback got";
  // Level 1 with 1200-byte probes: 55 a second, ten seconds; a loaded
  // machine may lose the odd one.
  EXPECT_GT(d.delay_samples, 500u);
  EXPECT_LE(d.delay_samples, 550u);
  EXPECT_LE(d.delay_min_us, d.delay_median_us);
  EXPECT_LE(d.delay_median_us, d.delay_p95_us);
  EXPECT_LE(d.delay_min_us, d.delay_mean_us);
  EXPECT_GT(d.delay_p95_us, 0u);
  EXPECT_FALSE(client.result(2, &d));
}

// The client's first socket is an IPv4 one; each start takes the family of
// its address, and the IPv4 ways of failing stay as they were.
TEST(DetectIpv6Run, EachStartTakesTheFamilyOfItsAddress) {
  auto owned = std::make_unique<DetectClient>(Ignore);
  DetectClient& client = *owned;
  EXPECT_EQ(OSAD_SockFamily(DetectTestAccess::socket(client)), AF_INET);
  UdpSocket silent;
  if (Ipv6Loopback()) {
    ASSERT_EQ(client.start_client("::1", silent.port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 200),
              VEX_DETECT_OK);
    EXPECT_EQ(OSAD_SockFamily(DetectTestAccess::socket(client)), AF_INET6);
    client.stop_client();
  }
  ASSERT_EQ(client.start_client("127.0.0.1", silent.port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 200),
            VEX_DETECT_OK);
  EXPECT_EQ(OSAD_SockFamily(DetectTestAccess::socket(client)), AF_INET);
  client.stop_client();
  // Neither family's address: converted the IPv4 way and refused there.
  EXPECT_EQ(client.start_client("[::1]", silent.port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 200),
            VEX_DETECT_CONNECT_FAILED);
  EXPECT_EQ(DetectTestAccess::socket(client), -1);
  // A class out of range never reaches a socket.
  EXPECT_EQ(detect_set_next_client_dscp(64), VEX_DETECT_INVALID_PARAM);
  EXPECT_EQ(detect_set_next_client_dscp(-2), VEX_DETECT_INVALID_PARAM);
}

// An IPv4-mapped server address reaches an IPv4 server from the client's
// IPv6 socket, on every system (Windows makes IPv6 sockets IPv6-only unless
// told otherwise).
TEST(DetectIpv6Run, MappedServerAddressReachesTheServer) {
  DetectServer server;
  ASSERT_EQ(server.start_server(0, ServerEntry), VEX_DETECT_OK);
  auto owned = std::make_unique<DetectClient>(Ignore);
  DetectClient& client = *owned;
  ASSERT_EQ(client.start_client("::ffff:127.0.0.1", server.bound_port(), 0, ClientSendContinueEntry,
                                ClientRecvEntry, 0, 200),
            VEX_DETECT_OK);
  EXPECT_EQ(OSAD_SockFamily(DetectTestAccess::socket(client)), AF_INET6);
  EXPECT_TRUE(WaitFor([&] { return client.progress().echoes_received > 10; }, 5000));
  client.stop_client();
  server.stop_server();
}

// ------------------------------------------------------------ microseconds

// Ten seconds of two probes each (count 23: 20 probes and 3 tail probes),
// written straight into the tables.
class DelayUsTest : public ::testing::Test {
 protected:
  DelayUsTest() : records_(DETECT_MAX_SEQ), us_(DETECT_MAX_SEQ), scratch_(DETECT_MAX_SEQ) {
    for (uint32_t i = 0; i < DETECT_MAX_SEQ; ++i) {
      rec_set(records_[i].valid_flag, 0);
      rec_set(records_[i].client_send_time, 0);
      rec_set(records_[i].server_recv_time, 0);
      rec_set(records_[i].client_recv_time, 0);
      rec_set(us_[i].send_us, 0);
      rec_set(us_[i].recv_us, 0);
    }
  }
  // Probe `seq` sent at `send_us` and back `rtt_us` later (0: no echo).
  void Probe(uint32_t seq, uint32_t send_us, uint32_t rtt_us) {
    rec_set(records_[seq].valid_flag, 1);
    rec_set(records_[seq].client_send_time, send_us / 1000 + 1);
    rec_set(us_[seq].send_us, send_us);
    if (rtt_us == 0) return;
    rec_set(records_[seq].server_recv_time, 5);
    rec_set(records_[seq].client_recv_time, (send_us + rtt_us) / 1000 + 1);
    rec_set(us_[seq].recv_us, send_us + rtt_us);
  }
  DetectDelayUs Evaluate(uint32_t count) {
    DetectDelayUs d{};
    DetectClient::delay_us_level(d, records_.data(), us_.data(), count, scratch_.data());
    return d;
  }
  std::vector<PktTimeRecord> records_;
  std::vector<PktTimeUs> us_;
  std::vector<uint32_t> scratch_;
};

// One counter reading gives both clocks: the milliseconds are the
// microseconds truncated (until the microseconds wrap, after 71 minutes);
// without a counter frequency both read all ones.
TEST(DetectMicrosecondClock, AgreesWithTheMillisecondClock) {
  auto server = std::make_unique<DetectServer>();
  DetectTestAccess::age_clock(*server, 1234);  // 20 minutes and 34 s old
  uint32_t us = 0;
  const uint32_t ms = server->get_runtime_win(&us);
  EXPECT_GE(ms, 1234000u);
  EXPECT_EQ(ms, us / 1000);
  DetectTestAccess::zero_frequency(*server);
  EXPECT_EQ(server->get_runtime_win(&us), 0xFFFFFFFFu);
  EXPECT_EQ(us, 0xFFFFFFFFu);
}

TEST_F(DelayUsTest, FiguresOverTheLevelsSecondsOnly) {
  // Round trips 200, 400, ... 4000 us: one-way delays 100 to 2000 us.
  for (uint32_t i = 0; i < 20; ++i) Probe(i, 1000000 + i * 10000, (i + 1) * 200);
  // Tail probes with huge round trips enter no figure.
  for (uint32_t i = 20; i < 23; ++i) Probe(i, 2000000 + i * 10000, 900000);
  DetectDelayUs d = Evaluate(23);
  EXPECT_EQ(d.samples, 20u);
  EXPECT_EQ(d.min_us, 100u);
  EXPECT_EQ(d.mean_us, 1050u);
  EXPECT_EQ(d.median_us, 1000u);  // rank 10 of 20
  EXPECT_EQ(d.p95_us, 1900u);     // rank 19 of 20
  EXPECT_EQ(d.max_second_us, 1950u);  // the last second: 1900 and 2000
}

// The round trips per doubling bucket: a value on a bound is in that
// bucket (Prometheus's "le"), the tail probes are left out as in every
// figure, and one beyond the last bound lands in the overflow bucket.
TEST_F(DelayUsTest, RoundTripsPerBucket) {
  const struct {
    uint32_t rtt_us;
    uint32_t bucket;
  } kCases[] = {{1, 0}, {50, 0}, {51, 1}, {100, 1}, {101, 2}, {400, 3}, {26214400, 19}, {26214401, 20},
                {0xFFFFFFFFu, 20}};
  for (const auto& c : kCases) EXPECT_EQ(detect_rtt_bucket(c.rtt_us), c.bucket) << c.rtt_us;
  const uint32_t rtts[10] = {50, 50, 51, 100, 101, 400, 400, 400, 3000000, 0};
  uint64_t sum = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    Probe(i, 1000000 + i * 100000, rtts[i]);
    sum += rtts[i];
  }
  for (uint32_t i = 10; i < 13; ++i) Probe(i, 3000000 + i * 10000, 60);  // tail
  DetectDelayUs d = Evaluate(13);
  const uint32_t want[DETECT_RTT_BOUNDS + 1] = {2, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i <= DETECT_RTT_BOUNDS; ++i) EXPECT_EQ(d.rtt_counts[i], want[i]) << "bucket " << i;
  EXPECT_EQ(d.rtt_sum_us, sum);
  EXPECT_EQ(d.samples, 9u);
}

TEST_F(DelayUsTest, LostEchoesWrapsAndEmptyLevels) {
  EXPECT_EQ(Evaluate(30).samples, 0u) << "nothing sent";
  for (uint32_t i = 0; i < 10; ++i) Probe(i, 5000 + i * 1000, 0);  // no echo at all
  DetectDelayUs d = Evaluate(10);
  EXPECT_EQ(d.samples, 0u);
  EXPECT_EQ(d.mean_us, 0u);
  EXPECT_EQ(d.p95_us, 0u);
  // The microsecond clock wraps between sending and return: still 256 us.
  Probe(3, 0xFFFFFF00u, 0x200);
  // A millisecond record without its echo time is no sample, whatever the
  // microsecond table says.
  Probe(4, 8000, 600);
  rec_set(records_[4].client_recv_time, 0);
  d = Evaluate(10);
  EXPECT_EQ(d.samples, 1u);
  EXPECT_EQ(d.min_us, 256u);
  EXPECT_EQ(d.median_us, 256u);
  EXPECT_EQ(d.p95_us, 256u);
}

// ------------------------------------------------------------ commands

Json::Value RunCommand(const std::string& text) {
  ProcessRecvMsg(text.c_str());
  Json::Value last;
  char* out = nullptr;
  while (SendMsgExport(&out)) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    std::string s(out);
    std::free(out);
    Json::Value v;
    if (r->parse(s.data(), s.data() + s.size(), &v, &errs) && v.isMember("rsp")) last = v;
  }
  return last;
}

#if defined(_WIN32)
// Windows marks nothing from a socket: a start asked for a class is refused
// (26) and leaves no socket; without one it goes ahead.
TEST(DetectMarkCommands, WindowsRefusesAClass) {
  EXPECT_EQ(OSAD_DscpSupported(), 0);
  CmptServiceResetForTest();
  ASSERT_EQ(RunCommand(R"({"cmd":11})")["result"].asInt(), 0);
  UdpSocket silent;
  const std::string target =
      R"("str_server_ip":"127.0.0.1","server_port":)" + std::to_string(silent.port()) + R"(,"client_port":0)";
  EXPECT_EQ(RunCommand(R"({"cmd":13,"param":{)" + target + R"(,"dscp":46}})")["result"].asInt(), 26);
  EXPECT_FALSE(g_detect_client.load()->running());
  EXPECT_EQ(DetectTestAccess::socket(*g_detect_client.load()), -1);
  EXPECT_EQ(RunCommand(R"({"cmd":13,"param":{)" + target + "}}")["result"].asInt(), 0);
  vex_detect_stop_client();
  EXPECT_EQ(RunCommand(R"({"cmd":14,"param":{"dscp":46}})")["result"].asInt(), 26);
  EXPECT_FALSE(g_detect_server.load()->running());
  EXPECT_EQ(RunCommand(R"({"cmd":14,"param":{}})")["result"].asInt(), 0);
  vex_detect_stop_server();
  CmptServiceResetForTest();
}
#else
// "dscp" of commands 13, 14 and 17: a class that marks, nothing without
// it, 26 out of range, the error reply for what is no integer.
TEST(DetectMarkCommands, DscpMember) {
  CmptServiceResetForTest();
  ASSERT_EQ(RunCommand(R"({"cmd":11})")["result"].asInt(), 0);
  ClassSocket receiver(AF_INET);
  ASSERT_TRUE(receiver.ok());
  const std::string target =
      R"("str_server_ip":"127.0.0.1","server_port":)" + std::to_string(receiver.port()) + R"(,"client_port":0)";
  struct Case {
    int cmd;
    const char* dscp;  // the member's text, or null for none
    int result;        // -1: the error reply
    int expected_class;
  } cases[] = {
      {13, "46", 0, 46 << 2},  {17, "34", 0, 34 << 2}, {13, nullptr, 0, 0},      {17, "64", 26, -1},
      {13, "-1", 26, -1},      {17, "\"ef\"", -1, -1}, {13, "[46]", -1, -1},     {17, "0", 0, 0},
  };
  for (const Case& c : cases) {
    std::string text = "{\"cmd\":" + std::to_string(c.cmd) + ",\"param\":{" + target;
    if (c.cmd == 17) text += R"(,"level":1,"pkt_len":200)";
    if (c.dscp != nullptr) text += std::string(",\"dscp\":") + c.dscp;
    text += "}}";
    Json::Value reply = RunCommand(text);
    if (c.result < 0) {
      EXPECT_EQ(reply["result"].asInt(), 1) << text;
      EXPECT_TRUE(reply.isMember("reason")) << text;
    } else {
      EXPECT_EQ(reply["result"].asInt(), c.result) << text;
    }
    if (c.expected_class >= 0) {
      std::vector<uint8_t> probe;
      int tclass = -2, from = 0;
      ASSERT_GT(receiver.Recv(&probe, &tclass, &from, 5000), 0) << text;
      EXPECT_EQ(tclass, c.expected_class) << text;
    }
    vex_detect_stop_client();
    // Drop what the run sent before the stop.
    std::vector<uint8_t> rest;
    int tclass = 0, from = 0;
    while (receiver.Recv(&rest, &tclass, &from, 50) > 0) {
    }
  }
  // The server's class, and a refused one that leaves the server stopped.
  EXPECT_EQ(RunCommand(R"({"cmd":14,"param":{"dscp":99}})")["result"].asInt(), 26);
  EXPECT_FALSE(g_detect_server.load()->running());
  ASSERT_EQ(RunCommand(R"({"cmd":14,"param":{"dscp":46}})")["result"].asInt(), 0);
  ASSERT_TRUE(receiver.SendTo(g_detect_server.load()->bound_port(), MakeProbe(1, 0, 99)));
  std::vector<uint8_t> echo;
  int tclass = -2, from = 0;
  ASSERT_EQ(receiver.Recv(&echo, &tclass, &from, 5000), 200);
  EXPECT_EQ(tclass, 46 << 2);
  vex_detect_stop_server();
  CmptServiceResetForTest();
}
#endif

}  // namespace
