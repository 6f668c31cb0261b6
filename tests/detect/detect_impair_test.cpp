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

namespace {

using namespace detect_test;

// One cycle at level 1 (550 probes) through a relay that delays each way
// 4 ms; returns the client's first result and its record.
struct ImpairedCycle {
  QosStat stat{};
  DetectResult rec{};
};
ImpairedCycle RunCycle(Relay::Filter drop_out, Relay::Filter replay, int replay_ms, Relay::Forger forge) {
  constexpr uint32_t kScale = 10;
  ClearReports();
  ScopedTimeScale fast(kScale);
  auto server = std::make_unique<DetectServer>();
  ImpairedCycle out;
  if (server->start_server(0, ServerEntry) != VEX_DETECT_OK) return out;
  Relay relay(server->bound_port(), 4, std::move(drop_out));
  relay.set_replay(std::move(replay), replay_ms);
  relay.set_forge(std::move(forge));
  auto client = std::make_unique<DetectClient>(kRecordReport[0]);
  if (client->start_client("127.0.0.1", relay.front_port(), 0, ClientSendContinueEntry, ClientRecvEntry, 0, 1200) != 0)
    return out;
  WaitFor(
      [] {
        std::lock_guard<std::mutex> g(g_report_lock);
        return !g_reports[0].empty();
      },
      30000);
  client->stop_client();
  server->stop_server();
  std::lock_guard<std::mutex> g(g_report_lock);
  if (!g_reports[0].empty()) out.stat = g_reports[0][0];
  client->result(1, &out.rec);
  return out;
}

bool FirstCycle(const uint8_t* p, size_t len) {
  return len >= PKT_HEADER_LEN && !DetectPkt::pkt_flag_is_set(p, PKT_FLAG_BACKUP);
}

// Every tenth echo comes back again 500 ms (of the client's clock) later:
// the first arrival is the probe's, so the delays and the jitter stay those
// of the path, and the copies are counted.
TEST(DetectImpairTest, ReplayedEchoesChangeNoFigure) {
  const ImpairedCycle c = RunCycle(
      nullptr, [](const uint8_t* p, size_t len) { return FirstCycle(p, len) && DetectPkt::get_seq(p) % 10 == 0; },
      50, nullptr);
  ASSERT_EQ(c.rec.index, 1u);
  EXPECT_EQ(c.rec.duplicates, 55u);
  EXPECT_EQ(c.rec.echoes, 550u);
  EXPECT_LT(c.stat.avg_delay, 80) << "4 ms each way at a tenfold clock: about 40 ms, far below the replay's 500";
  EXPECT_LT(c.stat.max_delay, 120);
  EXPECT_LT(c.rec.delay_p95_us, 120000u);
  EXPECT_LT(c.stat.avg_jitter, 30);
}

// A forger at the server's address answers every tenth echo again with a
// wrong send time and a history that claims the server had the next probe,
// which in truth never reached it: the probe stays lost on the way out.
TEST(DetectImpairTest, ForgedEchoesLendNoHistory) {
  const ImpairedCycle c = RunCycle(
      [](const uint8_t* p, size_t len) { return FirstCycle(p, len) && DetectPkt::get_seq(p) % 10 == 1; }, nullptr, 0,
      [](std::vector<uint8_t>& e) {
        if (!FirstCycle(e.data(), e.size()) || DetectPkt::get_seq(e.data()) % 10 != 0) return false;
        const uint16_t next = static_cast<uint16_t>(DetectPkt::get_seq(e.data()) + 1);
        DetectPkt::set_client_send_time(e.data(), DetectPkt::get_client_send_time(e.data()) + 1);
        DetectPkt::set_history_level(e.data(), 0, 0);
        DetectPkt::set_history_seq(e.data(), 0, next);
        DetectPkt::set_history_time(e.data(), 0, DetectPkt::get_server_recv_time(e.data()));
        return true;
      });
  ASSERT_EQ(c.rec.index, 1u);
  // Probe 1 of each ten never arrives; the last one's fate rests on the
  // next cycle's first echoes.
  EXPECT_EQ(c.rec.lost_out + c.rec.lost_unknown, 55u);
  EXPECT_GE(c.rec.lost_out, 54u);
  EXPECT_EQ(c.rec.lost_back, 0u);
  EXPECT_EQ(c.stat.avg_r_loss_rate, 0) << "no loss on the way back in the library's figures either";
  EXPECT_LT(c.stat.avg_jitter, 30);
}

}  // namespace
