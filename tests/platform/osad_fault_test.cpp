// The fault seam's file, socket, directory and allocation kinds: each makes
// its adapter call fail once, and the callers above react as they promise.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "detect/detect_pkt.h"
#include "logging/cmpt_trace.h"
#include "platform/osad.h"
#include "platform/osad_fault.h"
#include "platform/osad_test_util.h"
#include "platform/pki_x509.h"
#include "vex/vex_detect.h"
#include "vex/vex_log.h"
#include "test_loopback.h"

namespace {

using vex_test::Loopback;

sockaddr* Addr(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

// A folder, a file in it and a loopback UDP socket with a datagram waiting,
// so that every call below returns at once when it is not made to fail.
class FaultSeamTest : public osadtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file = OSAD_Fopen(Path("f").c_str(), "w+");
    ASSERT_NE(file, OSAD_INVALID_FILE);
    sock = OSAD_Socket(2, 2, 17);
    ASSERT_GE(sock, 0);
    self = Loopback(0);
    ASSERT_EQ(OSAD_Bind(sock, Addr(&self), sizeof(self)), 0);
    socklen_t len = sizeof(self);
    ASSERT_EQ(getsockname(sock, Addr(&self), &len), 0);
    ASSERT_EQ(OSAD_Connect(sock, Addr(&self), sizeof(self)), 0);
  }
  void TearDown() override {
    OSAD_Fclose(file);
    OSAD_CloseSocket(sock);
    TempDirTest::TearDown();
  }

 public:
  // Queues one datagram on the socket, to itself.
  void Queue() { EXPECT_EQ(OSAD_Send(sock, "ping", 4, 0), 4); }
  const std::string& dir() const { return dir_; }

  OSAD_FILE file = OSAD_INVALID_FILE;
  int sock = -1;
  sockaddr_in self{};
};

// One adapter call under the seam; true when it failed.
struct FaultCase {
  const char* name;
  osad_fault::Op op;
  bool (*call)(FaultSeamTest& t);
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultSeamKindTest : public FaultSeamTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultSeamKindTest, FailsTheArmedCallOnceWithItsErrorNumber) {
  const FaultCase& c = GetParam();
  osad_fault::FailNext(c.op, 1, ENOSPC);
  errno = 0;
  EXPECT_TRUE(c.call(*this)) << "armed call did not fail";
  EXPECT_EQ(OSAD_GetLastErr(), ENOSPC);
  EXPECT_EQ(osad_fault::FailedCount(c.op), 1);
  EXPECT_FALSE(c.call(*this)) << "only one call was to fail";
  EXPECT_EQ(osad_fault::FailedCount(c.op), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultSeamKindTest,
    ::testing::Values(
        FaultCase{"Fwrite", osad_fault::kWrite,
                  [](FaultSeamTest& t) { return OSAD_Fwrite(t.file, "abc", 3) != 3; }},
        FaultCase{"Fprintf", osad_fault::kWrite,
                  [](FaultSeamTest& t) { return OSAD_Fprintf(t.file, "%s", "abc") != 3; }},
        FaultCase{"Fflush", osad_fault::kFlush,
                  [](FaultSeamTest& t) { return OSAD_Fflush(t.file) != 0; }},
        FaultCase{"Socket", osad_fault::kSocket,
                  [](FaultSeamTest&) {
                    int s = OSAD_Socket(2, 2, 17);
                    if (s >= 0) OSAD_CloseSocket(s);
                    return s < 0;
                  }},
        FaultCase{"Connect", osad_fault::kConnect,
                  [](FaultSeamTest& t) {
                    return OSAD_Connect(t.sock, Addr(&t.self), sizeof(t.self)) != 0;
                  }},
        FaultCase{"Recv", osad_fault::kRecv,
                  [](FaultSeamTest& t) {
                    t.Queue();
                    char buf[8];
                    return OSAD_Recv(t.sock, buf, sizeof(buf), 0) != 4;
                  }},
        FaultCase{"Recvfrom", osad_fault::kRecv,
                  [](FaultSeamTest& t) {
                    t.Queue();
                    char buf[8];
                    sockaddr_in from{};
                    int from_len = sizeof(from);
                    return OSAD_Recvfrom(t.sock, buf, sizeof(buf), 0, Addr(&from), &from_len) != 4;
                  }},
        FaultCase{"OpenDir", osad_fault::kOpenDir,
                  [](FaultSeamTest& t) {
                    OSAD_DIR d = OSAD_OpenDir(t.dir().c_str());
                    if (d != nullptr) OSAD_CloseDir(d);
                    return d == nullptr;
                  }},
        FaultCase{"Utf8ToLocale", osad_fault::kAlloc,
                  [](FaultSeamTest&) {
                    char* p = VEX_Utf8ToLocale("text");
                    OSAD_MemFreeD(p, __LINE__, __FILE__);
                    return p == nullptr;
                  }},
        FaultCase{"KrypMalloc", osad_fault::kAlloc,
                  [](FaultSeamTest&) {
                    void* p = kryp_malloc(16);
                    kryp_free(p);
                    return p == nullptr;
                  }},
        FaultCase{"KrypCalloc", osad_fault::kAlloc,
                  [](FaultSeamTest&) {
                    void* p = kryp_calloc(2, 8);
                    kryp_free(p);
                    return p == nullptr;
                  }},
        FaultCase{"KrypRealloc", osad_fault::kAlloc,
                  [](FaultSeamTest&) {
                    void* p = std::malloc(4);  // not through the seam
                    void* q = kryp_realloc(p, 64);
                    kryp_free(q != nullptr ? q : p);
                    return q == nullptr;
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(FaultSeamTest, FailedWriteWritesNothingAndFailedFlushKeepsTheBuffer) {
  osad_fault::FailNext(osad_fault::kWrite);
  EXPECT_EQ(OSAD_Fwrite(file, "lost", 4), 0u);
  EXPECT_EQ(OSAD_Fwrite(file, "kept", 4), 4u);
  osad_fault::FailNext(osad_fault::kFlush);
  EXPECT_NE(OSAD_Fflush(file), 0);
  EXPECT_EQ(OSAD_Fflush(file), 0);
  std::ifstream in(Path("f"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept");
}

// ---------------------------------------------------------------- the log writer

// Nothing is reported to a tracing caller: a record whose write fails is
// lost and the log goes on with the next one. A flush cannot lose one: the
// log hands each record straight to the system and has nothing to flush.
struct LogFaultCase {
  const char* name;
  osad_fault::Op op;
  bool record_lost;
  int failed;  // calls that met the armed fault
};

void PrintTo(const LogFaultCase& c, std::ostream* os) { *os << c.name; }

class FaultSeamLogTest : public osadtest::TempDirTest,
                         public ::testing::WithParamInterface<LogFaultCase> {
 protected:
  void TearDown() override {
    vex_cmpt_log_stop();
    TempDirTest::TearDown();
  }
};

TEST_P(FaultSeamLogTest, TracingGoesOnAfterAFailure) {
  const LogFaultCase& c = GetParam();
  ASSERT_EQ(vex_cmpt_log_start(3, 1024, 1, dir_.c_str()), VEX_LOG_OK);
  CMPT_TRACE(2, "FaultSeamLogTest", "before the fault");
  osad_fault::FailNext(c.op);
  CMPT_TRACE(2, "FaultSeamLogTest", "record that meets the fault");
  CMPT_TRACE(2, "FaultSeamLogTest", "after the fault");
  EXPECT_EQ(osad_fault::FailedCount(c.op), c.failed);
  vex_cmpt_log_stop();
  std::ifstream in(Path("vex_cmpt.log"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("before the fault"), std::string::npos);
  EXPECT_EQ(log.find("record that meets the fault") == std::string::npos, c.record_lost);
  EXPECT_NE(log.find("after the fault"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultSeamLogTest,
    ::testing::Values(LogFaultCase{"Write", osad_fault::kWrite, true, 1},
                      LogFaultCase{"Flush", osad_fault::kFlush, false, 0}),
    [](const ::testing::TestParamInfo<LogFaultCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- detection

// A UDP port on the loopback that nobody holds right now.
uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (s < 0 || bind(s, Addr(&a), sizeof(a)) != 0 || getsockname(s, Addr(&a), &len) != 0) {
    if (s >= 0) close(s);
    return 0;
  }
  close(s);
  return ntohs(a.sin_port);
}

class FaultSeamDetectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vex_detect_init(nullptr), VEX_DETECT_OK); }
  void TearDown() override {
    osad_fault::Reset();
    vex_detect_stop_client();
    vex_detect_stop_server();
  }
};

TEST_F(FaultSeamDetectTest, SocketThatCannotBeCreatedGives22AndALaterStartWorks) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // The first start may find the socket made with the server; a stop closes
  // it, so the next start has to create one.
  ASSERT_EQ(vex_detect_start_server(port), VEX_DETECT_OK);
  ASSERT_EQ(vex_detect_stop_server(), VEX_DETECT_OK);
  osad_fault::FailNext(osad_fault::kSocket);
  EXPECT_EQ(vex_detect_start_server(port), VEX_DETECT_SOCKET_FAILED);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kSocket), 1);
  EXPECT_EQ(vex_detect_start_server(port), VEX_DETECT_OK);
}

TEST_F(FaultSeamDetectTest, FailedConnectGives24AndThenAFailedSocketGives22) {
  uint16_t srv = FreePort();
  uint16_t clt = FreePort();
  ASSERT_NE(srv, 0);
  ASSERT_NE(clt, 0);
  osad_fault::FailNext(osad_fault::kConnect);
  EXPECT_EQ(vex_detect_start_client("127.0.0.1", srv, clt), VEX_DETECT_CONNECT_FAILED);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kConnect), 1);
  // The failed start closed its socket; the next one must make a new one.
  osad_fault::FailNext(osad_fault::kSocket);
  EXPECT_EQ(vex_detect_start_client("127.0.0.1", srv, clt), VEX_DETECT_SOCKET_FAILED);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kSocket), 1);
}

// A failed receive is passed over: the server goes on echoing.
TEST_F(FaultSeamDetectTest, ServerGoesOnEchoingAfterAFailedReceive) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(vex_detect_start_server(port), VEX_DETECT_OK);
  osad_fault::FailNext(osad_fault::kRecv);
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
#if defined(_WIN32)
  DWORD wait = 2000;  // Winsock takes the timeout in milliseconds
#else
  timeval wait{2, 0};  // bounded: an echo that does not come fails the test
#endif
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
  sockaddr_in server = Loopback(port);
  ASSERT_EQ(connect(peer, Addr(&server), sizeof(server)), 0);
  // Either the receive the server already waits in takes the first probe and
  // the one after it fails, or the first receive fails: two probes get two
  // echoes and the fault is spent either way.
  int echoes = 0;
  for (uint16_t seq = 1; seq <= 2; ++seq) {
    uint8_t probe[200] = {};
    DetectPkt::set_magic(probe);
    DetectPkt::set_version(probe, PKT_VERSION);
    DetectPkt::set_seq(probe, seq);
    ASSERT_EQ(send(peer, probe, sizeof(probe), 0), static_cast<ssize_t>(sizeof(probe)));
    uint8_t echo[2048];
    ssize_t n = recv(peer, echo, sizeof(echo), 0);
    if (n == static_cast<ssize_t>(sizeof(probe)) && DetectPkt::get_seq(echo) == seq) ++echoes;
  }
  close(peer);
  EXPECT_EQ(echoes, 2);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kRecv), 1);
}

}  // namespace
