// The client's figures over a path that delays every datagram and loses
// chosen probes and echoes: a relay between client and server does both.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_server.h"
#include "detect_test_util.h"

namespace {

using namespace detect_test;

std::set<uint32_t> Range(uint32_t from, uint32_t to) {
  std::set<uint32_t> s;
  for (uint32_t i = from; i < to; ++i) s.insert(i);
  return s;
}

// Drops a probe (or echo) of the even cycles when its seq is in `seqs`.
Relay::Filter DropSeqs(std::set<uint32_t> seqs) {
  return [seqs](const uint8_t* p, size_t len) {
    if (len < PKT_HEADER_LEN || DetectPkt::pkt_flag_is_set(p, PKT_FLAG_BACKUP)) return false;
    return seqs.count(DetectPkt::get_seq(p)) != 0;
  };
}

TEST(DetectImpairTest, DelayAndLossInEachDirectionAreMeasured) {
  constexpr uint32_t kScale = 10;
  constexpr int kDelayMs = 4;  // each way, real milliseconds
  // Probes lost on the way out: a run of 12 across seconds 1 and 2, and
  // three single ones. Echoes lost on the way back: a run of 5 and three
  // single ones, none within 8 probes of the cycle's end so that a later
  // echo's history still tells that the server got them.
  std::set<uint32_t> out = Range(100, 112);
  out.insert({300, 400, 450});
  std::set<uint32_t> back = Range(200, 205);
  back.insert({250, 350, 500});

  ClearReports();
  ScopedTimeScale fast(kScale);
  auto server = std::make_unique<DetectServer>();
  ASSERT_EQ(server->start_server(0, ServerEntry), VEX_DETECT_OK);
  Relay relay(server->bound_port(), kDelayMs, DropSeqs(out), DropSeqs(back));
  auto client = std::make_unique<DetectClient>(kRecordReport[0]);
  // Level 1 with 1200-byte probes: 55 probes a second.
  ASSERT_EQ(client->start_client("127.0.0.1", relay.front_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0,
                                 1200),
            0);
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> g(g_report_lock);
        return !g_reports[0].empty();
      },
      30000));
  client->stop_client();
  server->stop_server();

  // What the injected losses must give, second by second.
  const int32_t per = 55;
  int32_t sum_s = 0, sum_r = 0, max_s = 0, max_r = 0, secs_s = 0, secs_r = 0;
  for (int32_t s = 0; s < 10; ++s) {
    int32_t d_out = 0, d_back = 0;
    for (int32_t i = s * per; i < (s + 1) * per; ++i) {
      d_out += out.count(static_cast<uint32_t>(i)) ? 1 : 0;
      d_back += back.count(static_cast<uint32_t>(i)) ? 1 : 0;
    }
    int32_t srv = per - d_out;
    int32_t s_loss = d_out * 100 / per;
    int32_t r_loss = d_back * 100 / srv;
    sum_s += s_loss;
    sum_r += r_loss;
    max_s = std::max(max_s, s_loss);
    max_r = std::max(max_r, r_loss);
    secs_s += d_out > 0 ? 1 : 0;
    secs_r += d_back > 0 ? 1 : 0;
  }

  std::lock_guard<std::mutex> g(g_report_lock);
  const QosStat& r = g_reports[0][0];
  EXPECT_GE(r.avg_delay, static_cast<int32_t>(kDelayMs * kScale));
  // Half the round trip, not all of it: below the two delays a whole round
  // trip would show, whatever a loaded machine adds on top.
  EXPECT_LT(r.avg_delay, static_cast<int32_t>(2 * kDelayMs * kScale)) << "one way is half the round trip";
  EXPECT_NEAR(r.avg_s_loss_rate, sum_s / 10, 1);
  EXPECT_NEAR(r.avg_r_loss_rate, sum_r / 10, 1);
  EXPECT_NEAR(r.max_s_loss_rate, max_s, 1);
  EXPECT_NEAR(r.max_r_loss_rate, max_r, 1);
  EXPECT_EQ(r.max_s_cont_loss_num, 12);
  EXPECT_EQ(r.max_r_cont_loss_num, 5);
  EXPECT_EQ(r.ttl_loss_s_seconds, secs_s);
  EXPECT_EQ(r.ttl_loss_r_seconds, secs_r);
}

}  // namespace
