// The echo server against a raw UDP socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>

#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "platform/osad_fault.h"

namespace {

using detect_test::MakeProbe;
using detect_test::ServerEntry;
using detect_test::UdpSocket;

// Fixture that gives each test a freshly started server, so its history begins empty, and one
// client socket. Tests send probes with RoundTrip, or through peer_ directly when several
// datagrams must be under way before the first echo is read.
class DetectServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so the real one has to be read back before anything
  // can be sent. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    server_ = std::make_unique<DetectServer>();
    ASSERT_EQ(server_->start_server(0, ServerEntry), VEX_DETECT_OK);
    port_ = server_->bound_port();
    ASSERT_NE(port_, 0);
  }
  // gtest calls this even after a fatal failure. Resetting the faults keeps one armed by a test
  // from reaching the next test.
  void TearDown() override {
    server_->stop_server();
    osad_fault::Reset();
  }

  // Sends one probe and returns its echo (empty after 2 s without one).
  std::vector<uint8_t> RoundTrip(const std::vector<uint8_t>& probe, size_t len = 0) {
    // Zero stands for the whole probe; a smaller len sends only its first bytes.
    if (len == 0) len = probe.size();
    EXPECT_TRUE(peer_.SendTo(port_, probe.data(), len));
    std::vector<uint8_t> echo(2048);
    int n = peer_.Recv(echo.data(), echo.size(), 2000);
    // Recv gives -1 on timeout, which becomes an empty vector, so callers check the size before
    // they read header fields.
    echo.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return echo;
  }

  std::unique_ptr<DetectServer> server_;
  // RoundTrip sends here, so a test that restarts the server must read the port again.
  uint16_t port_ = 0;
  UdpSocket peer_;
};

TEST_F(DetectServerTest, EchoKeepsLengthAndContentAndStampsIt) {
  std::vector<uint8_t> probe = MakeProbe(42, 3, 123456, 200);
  // MakeProbe fills everything with 0xFF. Distinct bytes after the 80-byte header make a shifted
  // or overwritten payload show up.
  for (size_t i = 80; i < probe.size(); ++i) probe[i] = static_cast<uint8_t>(i);
  DetectPkt::set_pkt_flag(probe.data(), PKT_FLAG_BACKUP | PKT_FLAG_START);
  std::vector<uint8_t> echo = RoundTrip(probe);
  ASSERT_EQ(echo.size(), 200u);
  EXPECT_EQ(DetectPkt::get_flags(echo.data()), PKT_FLAG_BACKUP | PKT_FLAG_START | PKT_FLAG_ECHO);
  EXPECT_EQ(DetectPkt::get_seq(echo.data()), 42);
  EXPECT_EQ(DetectPkt::get_level(echo.data()), 3);
  // MakeProbe sets no field at byte 7, so it still holds the 0xFF fill and must come back
  // unchanged.
  EXPECT_EQ(echo[7], 0xFF);
  EXPECT_EQ(DetectPkt::get_client_send_time(echo.data()), 123456u);
  EXPECT_NE(DetectPkt::get_server_recv_time(echo.data()), 0u);
  // 0xFFFFFFFF is what the probe's fill bytes would read as, so any other value proves the server
  // wrote its stamp.
  EXPECT_NE(DetectPkt::get_server_recv_time(echo.data()), 0xFFFFFFFFu);
  for (size_t i = 16; i < 80; ++i) EXPECT_EQ(echo[i], 0xFF) << "first echo: no history, offset " << i;
  for (size_t i = 80; i < 200; ++i) ASSERT_EQ(echo[i], probe[i]) << "offset " << i;

  std::vector<uint8_t> big = MakeProbe(43, 3, 1, 1200);
  EXPECT_EQ(RoundTrip(big).size(), 1200u);
}

TEST_F(DetectServerTest, HistoryRingFillsInTurnAndWraps) {
  std::vector<uint32_t> srv_times;
  for (uint16_t k = 0; k < 10; ++k) {
    std::vector<uint8_t> echo = RoundTrip(MakeProbe(static_cast<uint16_t>(100 + k), 2, 1));
    ASSERT_EQ(echo.size(), 200u) << "echo " << k;
    for (uint32_t slot = 0; slot < 8; ++slot) {
      uint16_t seq = DetectPkt::get_history_seq(echo.data(), slot);
      // Slot s holds probe s, then probe s + 8 once the ring wrapped.
      uint32_t expect_probe = slot + 8 < k ? slot + 8 : slot;
      // Echo k knows only probes 0 to k - 1, never itself. For k = 9, slot 0 expects probe 8 (seq
      // 108) because 0 + 8 < 9, while slot 1 still expects probe 1 (seq 101). For k = 3, slots 3
      // to 7 are unused and keep the 0xFFFF fill.
      if (expect_probe < k) {
        EXPECT_EQ(seq, 100 + expect_probe) << "echo " << k << " slot " << slot;
        EXPECT_EQ(DetectPkt::get_history_level(echo.data(), slot), 2);
        EXPECT_EQ(DetectPkt::history(echo.data(), slot)[1], 0xFF) << "byte 1 stays as the probe brought it";
        EXPECT_EQ(DetectPkt::get_history_time(echo.data(), slot), srv_times[expect_probe]);
      } else {
        EXPECT_EQ(seq, 0xFFFF) << "echo " << k << " slot " << slot;
      }
    }
    // Stored only after the slot checks, so srv_times[i] is the stamp from echo i, and the history
    // must repeat exactly that value.
    srv_times.push_back(DetectPkt::get_server_recv_time(echo.data()));
  }
}

// Probes that arrive together are echoed as if one at a time: in arrival
// order, each with the history of the probes before it.
TEST_F(DetectServerTest, BurstIsEchoedInOrderWithARunningHistory) {
  constexpr uint16_t kBurst = 40;
  // All 40 probes go out before any echo is read, so several can be waiting at the server at once.
  for (uint16_t k = 0; k < kBurst; ++k) {
    std::vector<uint8_t> p = MakeProbe(static_cast<uint16_t>(500 + k), 1, 1000u + k);
    ASSERT_TRUE(peer_.SendTo(port_, p.data(), p.size()));
  }
  std::vector<std::vector<uint8_t>> echoes;
  std::vector<uint8_t> buf(2048);
  for (uint16_t k = 0; k < kBurst; ++k) {
    int n = peer_.Recv(buf.data(), buf.size(), 2000);
    ASSERT_EQ(n, 200) << "echo " << k;
    // Each echo is copied because buf is reused, and the checks below compare an echo with earlier
    // ones.
    echoes.emplace_back(buf.begin(), buf.begin() + n);
  }
  for (uint16_t k = 0; k < kBurst; ++k) {
    const uint8_t* e = echoes[k].data();
    EXPECT_EQ(DetectPkt::get_seq(e), 500 + k);
    EXPECT_EQ(DetectPkt::get_client_send_time(e), 1000u + k);
    for (uint32_t slot = 0; slot < 8; ++slot) {
      // The latest probe before echo k that went into this slot.
      int before = static_cast<int>(k) - 1 - static_cast<int>((k - 1 - slot + 8 * kBurst) % 8);
      // Stepping back from probe k - 1 to the nearest one with index % 8 == slot gives the
      // expected entry. For k = 10 and slot 3, (9 - 3 + 320) % 8 = 6, so before = 3. For k = 0 and
      // slot 0, 319 % 8 = 7 gives -8: nothing was stored yet. Adding 8 * kBurst leaves the
      // remainder unchanged.
      uint16_t expect = before >= 0 ? static_cast<uint16_t>(500 + before) : 0xFFFF;
      EXPECT_EQ(DetectPkt::get_history_seq(e, slot), expect) << "echo " << k << " slot " << slot;
      if (before >= 0) {
        EXPECT_EQ(DetectPkt::get_history_time(e, slot), DetectPkt::get_server_recv_time(echoes[before].data()));
      }
    }
  }
}

// Four datagrams that must be ignored go out ahead of one valid probe. As the server answers in
// arrival order, a wrong answer to any of them would be read first, so no timeout has to be waited
// out.
TEST_F(DetectServerTest, NonProbesGetNoEchoAndStayOutOfTheHistory) {
  std::vector<uint8_t> v2 = MakeProbe(1, 0, 1);
  DetectPkt::set_version(v2.data(), 2);
  std::vector<uint8_t> far = MakeProbe(1, 0, 1);
  DetectPkt::set_seq(far.data(), 55000);
  std::vector<uint8_t> shortp = MakeProbe(2, 0, 1);
  std::vector<uint8_t> echoed = MakeProbe(3, 0, 1);
  DetectPkt::set_pkt_flag(echoed.data(), PKT_FLAG_ECHO);
  EXPECT_TRUE(peer_.SendTo(port_, echoed.data(), echoed.size()));
  EXPECT_TRUE(peer_.SendTo(port_, v2.data(), v2.size()));
  EXPECT_TRUE(peer_.SendTo(port_, far.data(), far.size()));
  // 79 bytes is one short of the 80-byte header.
  EXPECT_TRUE(peer_.SendTo(port_, shortp.data(), 79));
  std::vector<uint8_t> echo = RoundTrip(MakeProbe(7, 0, 1));
  ASSERT_EQ(echo.size(), 200u);
  EXPECT_EQ(DetectPkt::get_seq(echo.data()), 7) << "the first echo is the valid probe's";
  for (uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(DetectPkt::get_history_seq(echo.data(), slot), 0xFFFF);
}

TEST_F(DetectServerTest, SecondStartRefusedAndRunningServerUntouched) {
  // The echo itself is not needed; waiting for it ensures probe 1 has been handled before the
  // second start is tried.
  RoundTrip(MakeProbe(1, 0, 1));
  int fd = DetectTestAccess::socket(*server_);
  EXPECT_EQ(server_->start_server(0, ServerEntry), VEX_DETECT_ALREADY_STARTED);
  EXPECT_EQ(DetectTestAccess::socket(*server_), fd);
  std::vector<uint8_t> echo = RoundTrip(MakeProbe(2, 0, 1));
  ASSERT_EQ(echo.size(), 200u);
  EXPECT_EQ(DetectPkt::get_history_seq(echo.data(), 0), 1) << "history kept";
}

TEST_F(DetectServerTest, RestartBindsAFreshSocketWithAnEmptyHistory) {
  RoundTrip(MakeProbe(1, 0, 1));
  server_->stop_server();
  EXPECT_EQ(DetectTestAccess::socket(*server_), -1);
  server_->stop_server();  // a second stop is harmless
  EXPECT_EQ(DetectTestAccess::socket(*server_), -1);
  ASSERT_EQ(server_->start_server(0, ServerEntry), VEX_DETECT_OK);
  port_ = server_->bound_port();
  std::vector<uint8_t> echo = RoundTrip(MakeProbe(2, 0, 1));
  ASSERT_EQ(echo.size(), 200u);
  // Slot 0 would hold seq 1 if the history had survived the restart.
  EXPECT_EQ(DetectPkt::get_history_seq(echo.data(), 0), 0xFFFF);
}

TEST_F(DetectServerTest, StartFailures) {
  DetectServer other;
  // The port our server holds.
  EXPECT_EQ(other.start_server(port_, ServerEntry), VEX_DETECT_BIND_FAILED);
  EXPECT_EQ(DetectTestAccess::socket(other), -1);
  // Starting the same object again also shows that the failed bind did not leave it marked as
  // started.
  EXPECT_EQ(other.start_server(0, ServerEntry), VEX_DETECT_OK) << "another port right after works";
  other.stop_server();

  // Port 0 would normally bind, so the failure can only come from the injected fault. Each fault
  // hits one call: the next start gets past bind and fails at the thread instead.
  osad_fault::FailNext(osad_fault::kBind);
  EXPECT_EQ(other.start_server(0, ServerEntry), VEX_DETECT_BIND_FAILED);
  osad_fault::FailNext(osad_fault::kThread);
  EXPECT_EQ(other.start_server(0, ServerEntry), VEX_DETECT_THREAD_FAILED);
  EXPECT_FALSE(other.running());
  // A failed thread start must also give up the socket, or the next start could not begin afresh.
  EXPECT_EQ(DetectTestAccess::socket(other), -1);
  EXPECT_EQ(other.start_server(0, ServerEntry), VEX_DETECT_OK);
  other.stop_server();

  DetectTestAccess::set_inited(other, 0);
  EXPECT_EQ(other.start_server(0, ServerEntry), VEX_DETECT_NOT_INIT);
  DetectTestAccess::set_inited(other, 1);
}

// A probe forged with another server as its source: the first server echoes
// it there, and that server must not echo the echo back.
TEST(DetectServerPingPongTest, EchoBetweenTwoServersStopsAtOne) {
  DetectServer a;
  DetectServer b;
  ASSERT_EQ(a.start_server(0, ServerEntry), VEX_DETECT_OK);
  ASSERT_EQ(b.start_server(0, ServerEntry), VEX_DETECT_OK);
  // Sent from b's own bound socket, so a's echo goes to b.
  std::vector<uint8_t> forged = MakeProbe(11, 0, 1);
  sockaddr_in to = detect_test::Loopback(a.bound_port());
  ASSERT_EQ(sendto(DetectTestAccess::socket(b), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(forged.size()));
  auto echoes = [&] { return DetectTestAccess::echo_count(a) + DetectTestAccess::echo_count(b); };
  // Waiting for the first echo matters: without it, the zero expected for b could merely mean that
  // nothing had happened yet.
  ASSERT_TRUE(detect_test::WaitFor([&] { return echoes() >= 1; }, 2000));
  // A bouncing datagram makes thousands of round trips in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Server a answers the forged probe once; b receives that answer with the echo flag set and
  // stays silent.
  EXPECT_EQ(DetectTestAccess::echo_count(a), 1u);
  EXPECT_EQ(DetectTestAccess::echo_count(b), 0u);
  a.stop_server();
  b.stop_server();
}

// Calls handle_probe directly, without socket or thread, so the clock value can be chosen. It
// turns the buffer into the echo in place and returns the length to send, or 0 for no answer. A
// stamp of 0 is avoided because the client's records use 0 for a probe that has not arrived.
TEST(DetectServerUnitTest, HandleProbeStampsZeroAsOne) {
  DetectServer s;
  std::vector<uint8_t> p = MakeProbe(3, 1, 9);
  EXPECT_EQ(DetectTestAccess::handle_probe(s, p.data(), static_cast<int>(p.size()), 0), 200);
  EXPECT_EQ(DetectPkt::get_server_recv_time(p.data()), 1u);
  std::vector<uint8_t> q = MakeProbe(4, 1, 9);
  EXPECT_EQ(DetectTestAccess::handle_probe(s, q.data(), static_cast<int>(q.size()), 50), 200);
  EXPECT_EQ(DetectPkt::get_history_seq(q.data(), 0), 3);
  EXPECT_EQ(DetectPkt::get_history_time(q.data(), 0), 1u) << "the history keeps 1 as well";
  // The length argument decides, not the buffer, which still holds 200 bytes.
  EXPECT_EQ(DetectTestAccess::handle_probe(s, q.data(), 79, 50), 0);
  EXPECT_EQ(DetectTestAccess::handle_probe(s, q.data(), 0, 50), 0);
  // An echo (it now carries the flag) is not answered again.
  EXPECT_EQ(DetectTestAccess::handle_probe(s, q.data(), static_cast<int>(q.size()), 60), 0);
  std::vector<uint8_t> r = MakeProbe(5, 1, 9);
  EXPECT_EQ(DetectTestAccess::handle_probe(s, r.data(), static_cast<int>(r.size()), 70), 200);
  EXPECT_EQ(DetectPkt::get_history_seq(r.data(), 1), 4) << "the refused echo stays out of the history";
  // Only the first passes of p and q were recorded, in slots 0 and 1. Had a refused call been
  // recorded too, slot 2 would be taken; r's own entry is not in its own echo.
  EXPECT_EQ(DetectPkt::get_history_seq(r.data(), 2), 0xFFFF);
}

}  // namespace
