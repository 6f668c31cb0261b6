// STAMP against the RFC's own layout: a sender written from RFC 8762 and
// 8972 against our reflector, and our sender against a reflector written
// from them, stateless and stateful, on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "detect/stamp_reflector.h"
#include "detect/stamp_sender.h"
#include "detect_test_util.h"
#include "stamp_rfc_peer.h"

namespace {

// The TTL a reflector on this system reports for a test packet that left
// with `sent`: Windows tells a program no TTL, and the field then says 0.
#if defined(_WIN32)
uint8_t SeenTtl(uint8_t) { return 0; }
#else
uint8_t SeenTtl(uint8_t sent) { return sent; }
#endif

using rfc_stamp::ParseReply;
using rfc_stamp::SenderPacket;

const std::string kKey = "stamp-test-key-0123456789abcdef";

class DetectStampReflectorTest : public ::testing::Test {
 protected:
  void Start(const std::string& key = "", DetectServerOptions o = DetectServerOptions()) {
    ASSERT_EQ(reflector_.start(0, o, key), VEX_DETECT_OK);
    port_ = reflector_.bound_port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { reflector_.stop(); }

  StampReflector reflector_;
  uint16_t port_ = 0;
};

TEST_F(DetectStampReflectorTest, UnauthenticatedReplyHasTheRfcLayout) {
  Start();
  rfc_stamp::Sender sender(33);
  const uint64_t ts = rfc_stamp::NtpNow();
  const uint64_t before = rfc_stamp::NtpNow();
  std::vector<uint8_t> r = sender.RoundTrip(port_, SenderPacket(7, ts, 0x8103, 0x1234));
  const uint64_t after = rfc_stamp::NtpNow();
  ASSERT_EQ(r.size(), 44u);
  rfc_stamp::Reply p = ParseReply(r, false);
  EXPECT_EQ(p.seq, 0u) << "stateful: the first reply of a session is numbered 0";
  EXPECT_EQ(p.ssid, 0x1234);
  EXPECT_EQ(p.s_seq, 7u);
  EXPECT_EQ(p.s_ts, ts);
  EXPECT_EQ(p.s_ee, 0x8103);
  EXPECT_EQ(p.ttl, SeenTtl(33)) << "the TTL the test packet arrived with";
  EXPECT_TRUE(p.mbz_zero);
  // Error estimate: Z (NTP) clear, a multiplier that is not 0.
  EXPECT_EQ(p.ee & 0x4000, 0);
  EXPECT_NE(p.ee & 0xFF, 0);
  // Receive before transmit, both at the wall clock's time (the reflector
  // sets its clock to the wall clock at its start).
  EXPECT_LE(p.rx_ts, p.ts);
  EXPECT_NEAR(rfc_stamp::NtpSeconds(p.rx_ts), rfc_stamp::NtpSeconds(before), 1.0);
  EXPECT_LT(rfc_stamp::NtpSeconds(p.ts), rfc_stamp::NtpSeconds(after) + 1.0);
}

TEST_F(DetectStampReflectorTest, StatefulNumbersCountWhatItReflectedPerSender) {
  Start();
  rfc_stamp::Sender a, b;
  // The sender's 3 and 4 are "lost": the reflector's own numbers run on.
  std::vector<uint32_t> seen;
  for (uint32_t s : {0u, 1u, 2u, 5u, 6u}) {
    std::vector<uint8_t> r = a.RoundTrip(port_, SenderPacket(s, rfc_stamp::NtpNow(), 1, 0));
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(ParseReply(r, false).s_seq, s);
    seen.push_back(ParseReply(r, false).seq);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  std::vector<uint8_t> other = b.RoundTrip(port_, SenderPacket(100, rfc_stamp::NtpNow(), 1, 0));
  ASSERT_EQ(other.size(), 44u);
  EXPECT_EQ(ParseReply(other, false).seq, 0u) << "another sender is another session";
}

TEST_F(DetectStampReflectorTest, AuthenticatedReplyHasTheRfcLayoutAndHmac) {
  Start(kKey);
  rfc_stamp::Sender sender(41);
  const uint64_t ts = rfc_stamp::NtpNow();
  std::vector<uint8_t> r = sender.RoundTrip(port_, SenderPacket(9, ts, 0x0001, 0xBEEF, kKey));
  ASSERT_EQ(r.size(), 112u);
  EXPECT_EQ(rfc_stamp::Hmac96(kKey, r.data()), std::vector<uint8_t>(r.begin() + 96, r.end()));
  rfc_stamp::Reply p = ParseReply(r, true);
  EXPECT_EQ(p.s_seq, 9u);
  EXPECT_EQ(p.s_ts, ts);
  EXPECT_EQ(p.s_ee, 0x0001);
  EXPECT_EQ(p.ssid, 0xBEEF);
  EXPECT_EQ(p.ttl, SeenTtl(41));
  EXPECT_TRUE(p.mbz_zero);
  EXPECT_LE(p.rx_ts, p.ts);
}

TEST_F(DetectStampReflectorTest, NoReplyToWhatItMustNotAnswerAndEachIsCounted) {
  Start(kKey);
  rfc_stamp::Sender sender;
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  };
  std::vector<uint8_t> good = SenderPacket(1, rfc_stamp::NtpNow(), 1, 0, kKey);
  std::vector<uint8_t> flipped = good;
  flipped[5] ^= 1;  // an MBZ octet the HMAC covers
  const Case cases[] = {
      {"wrong key", SenderPacket(1, rfc_stamp::NtpNow(), 1, 0, "another-key-of-this-deployment")},
      {"changed after signing", flipped},
      {"unauthenticated format", SenderPacket(1, rfc_stamp::NtpNow(), 1, 0)},
      {"111 octets", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_TRUE(sender.RoundTrip(port_, c.pkt, 300).empty()) << c.what;
  StampReflectorCounts n = reflector_.counts();
  EXPECT_EQ(n.bad_hmac, 2u);
  EXPECT_EQ(n.short_packets, 3u) << "an empty datagram, 44 and 111 octets";
  EXPECT_EQ(n.reflected, 0u);
  EXPECT_EQ(sender.RoundTrip(port_, good).size(), 112u) << "the right key still gets its reply";
}

TEST_F(DetectStampReflectorTest, ShortUnauthenticatedPacketsGetNoReply) {
  Start();
  rfc_stamp::Sender sender;
  std::vector<uint8_t> p = SenderPacket(1, 1, 1, 0);
  for (size_t len : {size_t{0}, size_t{1}, size_t{43}}) {
    EXPECT_TRUE(sender.RoundTrip(port_, std::vector<uint8_t>(p.begin(), p.begin() + len), 300).empty()) << len;
  }
  EXPECT_EQ(reflector_.counts().short_packets, 3u);
}

TEST_F(DetectStampReflectorTest, TlvsComeBackWithTheFlagsOfRfc8972) {
  Start();
  rfc_stamp::Sender sender;
  // Extra Padding (type 1, 6 octets), an unknown type 200 (4 octets), then a
  // TLV claiming 40 octets of which 2 follow, then nothing.
  std::vector<uint8_t> tlvs = {0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 200, 0, 4, 9, 9, 9, 9, 0, 7, 0, 40, 0xAA, 0xBB};
  std::vector<uint8_t> r = sender.RoundTrip(port_, SenderPacket(3, 5, 1, 0, "", tlvs));
  ASSERT_EQ(r.size(), 44u + tlvs.size()) << "the reply is as long as the test packet";
  std::vector<uint8_t> want = tlvs;
  want[10] = 0x80;  // U: the reflector does not know type 200
  want[18] = 0x40;  // M: its length runs past the packet
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 44, r.end()), want);
  // Octets too few for a TLV header are padding, copied as they are.
  std::vector<uint8_t> pad = {0x11, 0x22, 0x33};
  r = sender.RoundTrip(port_, SenderPacket(4, 5, 1, 0, "", pad));
  ASSERT_EQ(r.size(), 47u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 44, r.end()), pad);
}

TEST_F(DetectStampReflectorTest, SameAdmissionAsTheEchoServer) {
  DetectServerOptions o;
  ASSERT_TRUE(detect_parse_allow("10.0.0.0/8", &o.allow));
  Start("", o);
  rfc_stamp::Sender sender;
  EXPECT_TRUE(sender.RoundTrip(port_, SenderPacket(1, 1, 1, 0), 300).empty());
  EXPECT_EQ(reflector_.counts().not_allowed, 1u);
  reflector_.stop();

  DetectServerOptions capped;
  capped.source_pps = 5;  // one second's burst: 5
  Start("", capped);
  int replies = 0;
  for (uint32_t s = 0; s < 20; ++s) sender.Send(port_, SenderPacket(s, 1, 1, 0));
  while (!sender.Recv(300).empty()) ++replies;
  EXPECT_GE(replies, 5);
  EXPECT_LE(replies, 7);
  EXPECT_GE(reflector_.counts().capped, 13u);

  DetectServerOptions one;
  one.max_clients = 1;
  reflector_.stop();
  Start("", one);
  rfc_stamp::Sender first, second;
  EXPECT_FALSE(first.RoundTrip(port_, SenderPacket(1, 1, 1, 0)).empty());
  EXPECT_TRUE(second.RoundTrip(port_, SenderPacket(1, 1, 1, 0), 300).empty());
  EXPECT_EQ(reflector_.counts().table_full, 1u);
}

// Our sender against the RFC's reflector, at a tenth of real time: one
// cycle of level 1 with 1200-octet packets (55 a second).
class DetectStampSenderTest : public ::testing::Test {
 protected:
  static void Keep(void* ctx, const StampResult& r) {
    auto* self = static_cast<DetectStampSenderTest*>(ctx);
    std::lock_guard<std::mutex> g(self->lock_);
    self->results_.push_back(r);
  }
  StampResult RunOne(uint16_t port, const std::string& key = "") {
    detect_test::ScopedTimeScale fast(10);
    EXPECT_EQ(sender_.start("127.0.0.1", port, 0, 0, 1200, 1, key, Keep, this), VEX_DETECT_OK);
    EXPECT_TRUE(detect_test::WaitFor([&] { return sender_.finished(); }, 10000));
    sender_.stop();
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_EQ(results_.size(), 1u);
    return results_.empty() ? StampResult() : results_.back();
  }

  StampSender sender_;
  std::mutex lock_;
  std::vector<StampResult> results_;
};

TEST_F(DetectStampSenderTest, StatefulReflectorTellsLossOnTheWayOutFromLossOnTheWayBack) {
  // Every 10th test packet never reaches it; every 25th reply is lost.
  rfc_stamp::Reflector refl(true, "", 1, [](uint32_t s) { return s % 10 == 3; },
                            [](uint32_t s) { return s % 25 == 7; });
  StampResult r = RunOne(refl.port());
  EXPECT_EQ(r.sent, 550u);
  EXPECT_TRUE(r.stateful);
  ASSERT_TRUE(r.directions_known);
  EXPECT_EQ(r.lost_out, 55u);
  // Seqs 7, 32, ... 532 that reached it (none is 3 mod 10): 22 replies lost.
  EXPECT_EQ(r.lost_back, 22u);
  EXPECT_EQ(r.lost_unplaced, 0u);
  EXPECT_EQ(r.received, 550u - 55u - 22u);
  EXPECT_EQ(r.rt_lost, 77u);
  EXPECT_FALSE(r.one_way) << "the reflector's clock says it is not synchronised";
  // The same figures in the record our own protocol's results use.
  EXPECT_EQ(r.record.probes_sent, 550u);
  EXPECT_EQ(r.record.echoes, 473u);
  EXPECT_EQ(r.record.lost_out, 55u);
  EXPECT_EQ(r.record.lost_back, 22u);
  EXPECT_EQ(r.record.lost_unknown, 0u);
  EXPECT_NEAR(r.record.loss_out_pct, 10.0, 1e-9);
  EXPECT_NEAR(r.record.loss_back_pct, 100.0 * 22 / 495, 1e-9);
  EXPECT_EQ(r.record.stat.avg_s_loss_rate, 10);
  EXPECT_EQ(r.record.lost_run_out, 1u);
}

TEST_F(DetectStampSenderTest, StatelessReflectorGivesTheRoundTripsLossAlone) {
  rfc_stamp::Reflector refl(false, "", 1, [](uint32_t s) { return s % 10 == 3; });
  StampResult r = RunOne(refl.port());
  EXPECT_EQ(r.sent, 550u);
  EXPECT_EQ(r.rt_lost, 55u);
  EXPECT_FALSE(r.stateful);
  EXPECT_FALSE(r.directions_known);
  EXPECT_GT(r.rtt_median_us, 0u);
  EXPECT_EQ(r.record.lost_unknown, 55u) << "a direction is never guessed";
  EXPECT_EQ(r.record.lost_out + r.record.lost_back, 0u);
}

TEST_F(DetectStampSenderTest, AuthenticatedRunAgainstTheRfcReflector) {
  rfc_stamp::Reflector refl(true, kKey);
  StampResult r = RunOne(refl.port(), kKey);
  EXPECT_EQ(r.received, 550u);
  EXPECT_EQ(r.refused, 0u);
}

TEST_F(DetectStampSenderTest, RepliesWithAnotherKeyAreRefused) {
  // The reflector answers with its key; the sender checks with its own.
  rfc_stamp::Reflector refl(true, "");
  // An unauthenticated reflector answers 112-octet packets of a keyed
  // sender (it reads them as unauthenticated), with no valid HMAC.
  StampResult r = RunOne(refl.port(), kKey);
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(r.refused, 550u);
}

TEST_F(DetectStampSenderTest, OurSenderAgainstOurReflectorInBothModes) {
  for (const std::string& key : {std::string(), kKey}) {
    StampReflector refl;
    ASSERT_EQ(refl.start(0, DetectServerOptions(), key), VEX_DETECT_OK);
    {
      std::lock_guard<std::mutex> g(lock_);
      results_.clear();
    }
    StampResult r = RunOne(refl.bound_port(), key);
    EXPECT_EQ(r.received, 550u) << (key.empty() ? "unauthenticated" : "authenticated");
    EXPECT_EQ(r.ttl, SeenTtl(64));
    refl.stop();
  }
}

}  // namespace
