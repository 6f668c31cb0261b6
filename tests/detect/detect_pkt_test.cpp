#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "detect/detect_client.h"
#include "detect/detect_pkt.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "platform/osad_fault.h"

namespace {

using detect_test::MakeProbe;

struct ValidityCase {
  const char* name;
  uint16_t magic;
  uint8_t version;
  uint16_t seq;
  size_t len;
  bool valid;
};

TEST(DetectPktTest, BaseValidity) {
  const ValidityCase cases[] = {
      {"last seq of the tables", PKT_MAGIC, 1, 54999, 200, true},
      {"first seq", PKT_MAGIC, 1, 0, 1200, true},
      {"seq at the table size", PKT_MAGIC, 1, 55000, 200, false},
      {"seq of an unfilled record", PKT_MAGIC, 1, 0xFFFF, 200, false},
      {"version 2", PKT_MAGIC, 2, 5, 200, false},
      {"other magic", 0x7080, 1, 5, 200, false},
      {"header only", PKT_MAGIC, 1, 5, 80, true},
      {"shorter than the header", PKT_MAGIC, 1, 5, 79, false},
      {"three bytes", PKT_MAGIC, 1, 5, 3, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p = MakeProbe(c.seq, 0, 1, 200);
    p[0] = static_cast<uint8_t>(c.magic);
    p[1] = static_cast<uint8_t>(c.magic >> 8);
    p[2] = c.version;
    EXPECT_EQ(DetectPkt::pkt_is_valid(p.data(), c.len), c.valid) << c.name;
  }
  EXPECT_FALSE(DetectPkt::pkt_is_valid(nullptr, 200));
}

TEST(DetectPktTest, FieldsAreLittleEndianAtTheirOffsets) {
  uint8_t b[PKT_MAX_LEN];
  std::memset(b, 0, sizeof(b));
  DetectPkt::set_magic(b);
  DetectPkt::set_version(b, 1);
  DetectPkt::set_seq(b, 0x1234);
  DetectPkt::set_level(b, 5);
  DetectPkt::set_client_send_time(b, 0xA1B2C3D4u);
  DetectPkt::set_server_recv_time(b, 0x01020304u);
  DetectPkt::set_history_level(b, 7, 3);
  DetectPkt::set_history_seq(b, 7, 0xBEEF);
  DetectPkt::set_history_time(b, 7, 0x11223344u);
  const uint8_t want[] = {0x70, 0x80, 0x01, 0x00, 0x34, 0x12, 0x05, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof(want)));
  const uint8_t* h7 = b + 16 + 8 * 7;
  EXPECT_EQ(h7[0], 3);
  EXPECT_EQ(h7[1], 0);  // left as it was
  EXPECT_EQ(h7[2], 0xEF);
  EXPECT_EQ(h7[3], 0xBE);
  EXPECT_EQ(h7[4], 0x44);
  EXPECT_EQ(h7[7], 0x11);
  EXPECT_EQ(DetectPkt::get_history_seq(b, 7), 0xBEEF);
  EXPECT_EQ(DetectPkt::get_history_time(b, 7), 0x11223344u);
  EXPECT_EQ(DetectPkt::get_client_send_time(b), 0xA1B2C3D4u);

  DetectPkt::set_pkt_flag(b, PKT_FLAG_ECHO | PKT_FLAG_BACKUP);
  EXPECT_EQ(b[3], 0x18);
  EXPECT_TRUE(DetectPkt::pkt_flag_is_set(b, PKT_FLAG_BACKUP));
  EXPECT_TRUE(DetectPkt::pkt_flag_is_set(b, PKT_FLAG_BACKUP | PKT_FLAG_END));
  DetectPkt::clear_pkt_flag(b, PKT_FLAG_BACKUP);
  EXPECT_EQ(b[3], 0x10);
  EXPECT_FALSE(DetectPkt::pkt_flag_is_set(b, PKT_FLAG_BACKUP | PKT_FLAG_END));
}

TEST(DetectPktTest, FreshClientHeaderAndAProbeOnItsWayOut) {
  auto c = std::make_unique<DetectClient>(nullptr);
  uint8_t h[PKT_MAX_LEN];
  c->copy_header(h, sizeof(h));
  EXPECT_EQ(h[0], 0x70);
  EXPECT_EQ(h[1], 0x80);
  EXPECT_EQ(h[2], 0x01);
  EXPECT_EQ(h[3], 0x00) << "flags 0 before the first start";
  for (size_t i = 4; i < sizeof(h); ++i) ASSERT_EQ(h[i], 0xFF) << "offset " << i;

  // A sent probe writes seq and send time and keeps the rest 0xFF.
  c->set_level(3, 1200);
  DetectTestAccess::send_buf(*c, 0x0102);
  c->copy_header(h, sizeof(h));
  EXPECT_EQ(DetectPkt::get_seq(h), 0x0102);
  EXPECT_EQ(DetectPkt::get_level(h), 3);
  uint32_t t = DetectPkt::get_client_send_time(h);
  EXPECT_NE(t, 0u);
  EXPECT_EQ(rec_get(DetectTestAccess::records(*c)[0x0102].client_send_time), t) << "header and record carry one time";
  EXPECT_EQ(rec_get(DetectTestAccess::records(*c)[0x0102].valid_flag), 1u);
  for (size_t i = 12; i < sizeof(h); ++i) ASSERT_EQ(h[i], 0xFF) << "offset " << i;
}

TEST(DetectPktTest, ClockCountsMillisecondsAndWrapsSafely) {
  DetectBase base;
  uint32_t a = base.get_runtime_win();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint32_t b = base.get_runtime_win();
  EXPECT_GE(DetectBase::time_diff(a, b), 29u);
  EXPECT_LT(DetectBase::time_diff(a, b), 2000u);

  // Move the clock to just below 2^32 ms of the object's life.
  osad_fault::SetMonotonicOffsetMs(static_cast<int64_t>(0xFFFFFFFFull) - 20 - b);
  uint32_t before = base.get_runtime_win();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  uint32_t after = base.get_runtime_win();
  osad_fault::Reset();
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, before) << "the reading wrapped";
  EXPECT_GE(DetectBase::time_diff(before, after), 39u);
  EXPECT_LT(DetectBase::time_diff(before, after), 2000u);

  DetectTestAccess::zero_frequency(base);
  EXPECT_EQ(base.get_runtime_win(), 0xFFFFFFFFu);
  EXPECT_EQ(base.get_runtime_win(), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// The adapter's time scale: the detection clock runs faster without a jump
// when the scale is set or taken back, and sleeps shrink by the same factor.
TEST(DetectPktTest, TimeScaleSpeedsTheClockWithoutJumps) {
  DetectBase base;
  uint32_t a = base.get_runtime_win();
  osad_fault::SetTimeScale(10);
  uint32_t b = base.get_runtime_win();
  auto real0 = std::chrono::steady_clock::now();
  OSAD_SleepMs(500);  // 50 ms of real time
  uint32_t c = base.get_runtime_win();
  auto real = std::chrono::steady_clock::now() - real0;
  osad_fault::SetTimeScale(1);
  uint32_t d = base.get_runtime_win();
  EXPECT_LT(DetectBase::time_diff(a, b), 50u) << "no jump when the scale is set";
  EXPECT_GE(DetectBase::time_diff(b, c), 500u);
  EXPECT_LT(real, std::chrono::milliseconds(400)) << "the sleep lasted a tenth";
  EXPECT_LT(DetectBase::time_diff(c, d), 1000u) << "no jump back to real time";
  EXPECT_GE(d, c);
}

}  // namespace
