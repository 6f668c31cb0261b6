// The host's figures of a result from synthetic tables: probes sent, a
// server with its eight-record history in between, and chosen probes and
// echoes lost; the counts per direction must be those of the losses made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_loss_bursts.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"

namespace {

std::set<uint32_t> Range(uint32_t from, uint32_t to) {
  std::set<uint32_t> s;
  for (uint32_t i = from; i < to; ++i) s.insert(i);
  return s;
}

// One cycle's probes as a server with an eight-record history answers them.
struct Cycle {
  explicit Cycle(uint32_t n = 550, std::set<uint32_t> out = {}, std::set<uint32_t> back = {},
                 std::set<uint32_t> twice = {}, uint32_t late_seq = 0, uint32_t late_by = 0)
      : count(n), lost_out(out), lost_back(back), doubled(twice), late(late_seq), by(late_by) {}
  uint32_t count;
  std::set<uint32_t> lost_out, lost_back, doubled;
  // Probe `late` reaches the server after probe `late + by` (0: in order).
  uint32_t late, by;
};

class DetectResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<DetectClient>(nullptr);
    client_->set_level(0, 1200);
    DetectTestAccess::age_clock(*client_, 100);
    DetectTestAccess::clear_run_table(*client_, false);
    DetectTestAccess::clear_run_table(*client_, true);
    scratch_ = std::make_unique<DetectEvalScratch>();
  }

  // Sends the cycle's probes into the main (or backup) table, 2 ms apart and
  // ending now, and plays the server: each probe that arrives is echoed with
  // the history of the eight it had before, unless its echo is to be lost.
  // `start` is the send time of its first probe (0: the cycle ends now);
  // the server's clock runs 40 s ahead of the client's, 1 ms away.
  uint32_t Play(const Cycle& c, bool backup, uint32_t start = 0) {
    PktTimeRecord* t = backup ? DetectTestAccess::backup_records(*client_) : DetectTestAccess::records(*client_);
    const uint32_t base = start != 0 ? start : client_->get_runtime_win() - 2 * c.count - 2000;
    for (uint32_t i = 0; i < c.count; ++i) DetectClient::save_send_pkt_time(t, i, base + 2 * i);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < c.count; ++i) {
      if (c.by != 0 && i == c.late) continue;
      order.push_back(i);
      if (c.by != 0 && i == c.late + c.by) order.push_back(c.late);
    }
    for (uint32_t seq : order) {
      if (c.lost_out.count(seq)) continue;
      std::vector<uint8_t> echo = detect_test::MakeProbe(static_cast<uint16_t>(seq), 0, base + 2 * seq, 200);
      DetectPkt::set_pkt_flag(echo.data(), PKT_FLAG_ECHO | (backup ? PKT_FLAG_BACKUP : 0));
      const uint32_t srv = base + 40000 + 2 * seq + 1;
      DetectPkt::set_server_recv_time(echo.data(), srv);
      for (uint32_t k = 0; k < ring_.size(); ++k) {
        DetectPkt::set_history_level(echo.data(), k, 0);
        DetectPkt::set_history_seq(echo.data(), k, static_cast<uint16_t>(ring_[k].first));
        DetectPkt::set_history_time(echo.data(), k, ring_[k].second);
      }
      if (ring_.size() == PKT_HISTORY_NUM) ring_.erase(ring_.begin());
      ring_.push_back({seq, srv});
      if (c.lost_back.count(seq)) continue;
      for (int copy = 0; copy < (c.doubled.count(seq) ? 2 : 1); ++copy)
        DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
    }
    return base;
  }

  DetectResult Evaluate(bool backup, uint32_t count) {
    DetectResult r{};
    DetectClient::evaluate_result(r, DetectTestAccess::table_view(*client_, backup), count, *scratch_);
    return r;
  }

  std::unique_ptr<DetectClient> client_;
  std::unique_ptr<DetectEvalScratch> scratch_;
  std::vector<std::pair<uint32_t, uint32_t>> ring_;  // the server's history
};

struct CountCase {
  const char* name;
  Cycle cycle;
  uint32_t echoes, lost_out, lost_back, lost_unknown, duplicates;
  uint32_t run_out, run_back, run_unknown;
};

TEST_F(DetectResultTest, EachProbeIsCountedInOneDirectionOrUnknown) {
  const CountCase cases[] = {
      {"every echo back", Cycle(), 550, 0, 0, 0, 0, 0, 0, 0},
      {"single probes lost out", Cycle(550, {10, 100, 300}), 547, 3, 0, 0, 0, 1, 0, 0},
      {"single echoes lost back", Cycle(550, {}, {20, 200}), 548, 0, 2, 0, 0, 0, 1, 0},
      // The echo after a run of 30 lost out carries the eight before it:
      // the server had none of the 30.
      {"a run of 30 out, longer than the history", Cycle(550, Range(200, 230)), 520, 30, 0, 0, 0, 30, 0, 0},
      // Only the last eight of 20 lost echoes are in the next echo's history.
      {"a run of 20 back, longer than the history", Cycle(550, {}, Range(100, 120)), 530, 0, 8, 12, 0, 0, 8, 12},
      {"a run of 8 back, as long as the history", Cycle(550, {}, Range(100, 108)), 542, 0, 8, 0, 0, 0, 8, 0},
      {"both ways at once", Cycle(550, {50, 51}, {52, 53}), 546, 2, 2, 0, 0, 2, 2, 0},
      // Nothing after them in this cycle tells what became of the last ones.
      {"lost out at the cycle's end", Cycle(550, Range(545, 550)), 545, 0, 0, 5, 0, 0, 0, 5},
      // Nothing before seq 0 in its cycle, and no previous cycle here.
      {"the first probe lost out", Cycle(550, {0}), 549, 0, 0, 1, 0, 0, 0, 1},
      // Seq 0's record lends no time, but shows the server had nothing
      // between it and the next echo.
      {"the second probe lost out", Cycle(550, {1}), 549, 1, 0, 0, 0, 1, 0, 0},
      {"the first two probes lost out", Cycle(550, {0, 1}), 548, 0, 0, 2, 0, 0, 0, 2},
      {"lost back at the cycle's end", Cycle(550, {}, Range(540, 550)), 540, 0, 0, 10, 0, 0, 0, 10},
      // Probe 50 reaches the server after 53; its echo is lost, and the
      // echoes after it still show that the server had it.
      {"reordered, echo lost", Cycle(550, {}, {50}, {}, 50, 3), 549, 0, 1, 0, 0, 0, 1, 0},
      {"reordered, echo back", Cycle(550, {}, {}, {}, 50, 3), 550, 0, 0, 0, 0, 0, 0, 0},
      {"duplicated echoes", Cycle(550, {}, {}, {5, 6, 7}), 550, 0, 0, 0, 3, 0, 0, 0},
  };
  for (const CountCase& c : cases) {
    SetUp();
    ring_.clear();
    Play(c.cycle, false);
    const DetectResult r = Evaluate(false, c.cycle.count);
    EXPECT_EQ(r.probes_sent, c.cycle.count) << c.name;
    EXPECT_EQ(r.echoes, c.echoes) << c.name;
    EXPECT_EQ(r.lost_out, c.lost_out) << c.name;
    EXPECT_EQ(r.lost_back, c.lost_back) << c.name;
    EXPECT_EQ(r.lost_unknown, c.lost_unknown) << c.name;
    EXPECT_EQ(r.duplicates, c.duplicates) << c.name;
    EXPECT_EQ(r.lost_run_out, c.run_out) << c.name;
    EXPECT_EQ(r.lost_run_back, c.run_back) << c.name;
    EXPECT_EQ(r.lost_run_unknown, c.run_unknown) << c.name;
    EXPECT_DOUBLE_EQ(r.loss_out_pct, 100.0 * c.lost_out / c.cycle.count) << c.name;
    EXPECT_DOUBLE_EQ(r.loss_unknown_pct, 100.0 * c.lost_unknown / c.cycle.count) << c.name;
    const uint32_t had = c.cycle.count - c.lost_out - c.lost_unknown;
    EXPECT_DOUBLE_EQ(r.loss_back_pct, 100.0 * c.lost_back / had) << c.name;
  }
}

// The next cycle's first echoes carry the last probes of this one in their
// history, although they go to the other table: they still tell.
TEST_F(DetectResultTest, TheNextCyclesEchoesTellAboutTheLastProbes) {
  struct Case {
    const char* name;
    Cycle cycle;
    uint32_t lost_out, lost_back, lost_unknown;
  };
  const Case cases[] = {
      {"lost out at the end", Cycle(550, Range(545, 550)), 5, 0, 0},
      {"10 echoes lost back at the end", Cycle(550, {}, Range(540, 550)), 0, 8, 2},
  };
  // And the other way round: the next cycle's first probe lost out is
  // known lost by the history of this cycle's probes in its first echoes.
  {
    SetUp();
    ring_.clear();
    const uint32_t base = Play(Cycle(550), false);
    Play(Cycle(20, {0}), true, base + 2 * 550);
    const DetectResult n = Evaluate(true, 20);
    EXPECT_EQ(n.lost_out, 1u) << "the next cycle's seq 0";
    EXPECT_EQ(n.lost_unknown, 0u);
  }
  for (const Case& c : cases) {
    SetUp();
    ring_.clear();
    const uint32_t base = Play(c.cycle, false);
    Cycle next(20);
    Play(next, true, base + 2 * c.cycle.count);
    const DetectResult r = Evaluate(false, c.cycle.count);
    EXPECT_EQ(r.lost_out, c.lost_out) << c.name;
    EXPECT_EQ(r.lost_back, c.lost_back) << c.name;
    EXPECT_EQ(r.lost_unknown, c.lost_unknown) << c.name;
    const DetectResult n = Evaluate(true, next.count);
    EXPECT_EQ(n.echoes, next.count) << c.name << ": the next cycle itself";
  }
}

// A forged or replayed echo changes no time, and its history lends nothing.
TEST_F(DetectResultTest, ForgedEchoesLendNoHistory) {
  Cycle c(550, {30});
  const uint32_t base = Play(c, false);
  // A forger that does not know the send times claims the server had 30.
  std::vector<uint8_t> forged = detect_test::MakeProbe(31, 0, 12345, 200);
  DetectPkt::set_pkt_flag(forged.data(), PKT_FLAG_ECHO);
  DetectPkt::set_server_recv_time(forged.data(), base + 40000 + 2 * 31 + 1);
  DetectPkt::set_history_level(forged.data(), 0, 0);
  DetectPkt::set_history_seq(forged.data(), 0, 30);
  DetectPkt::set_history_time(forged.data(), 0, base + 40000 + 61);
  DetectTestAccess::process_recv_pkt(*client_, forged.data(), forged.size());
  const DetectResult r = Evaluate(false, c.count);
  EXPECT_EQ(r.lost_out, 1u);
  EXPECT_EQ(r.lost_back, 0u);
  EXPECT_EQ(r.duplicates, 0u);
}

TEST_F(DetectResultTest, DelayVariationFromTheTimes) {
  Cycle c(100);
  Play(c, false);
  PktTimeRecord* t = DetectTestAccess::records(*client_);
  // Server gaps of 2 ms against send gaps of 2 ms: no jitter; then make
  // every tenth probe reach the server 3 ms late.
  DetectResult r = Evaluate(false, c.count);
  EXPECT_EQ(r.jitter_samples, 99u);
  EXPECT_DOUBLE_EQ(r.jitter_out_ms, 0.0);
  for (uint32_t i = 5; i < c.count; i += 10) rec_set(t[i].server_recv_time, rec_get(t[i].server_recv_time) + 3);
  r = Evaluate(false, c.count);
  // Each late probe gives one sample of 3 ms; the pair after it, whose
  // server gap reads negative, gives none (as in the library's seconds):
  // 30 ms over 89 samples.
  EXPECT_EQ(r.jitter_samples, 89u);
  EXPECT_DOUBLE_EQ(r.jitter_out_ms, 30.0 / 89);
  EXPECT_EQ(r.late_out, 0u) << "3 ms is well inside the jitter buffer";
  rec_set(t[15].server_recv_time, rec_get(t[15].server_recv_time) + 100);
  EXPECT_EQ(Evaluate(false, c.count).late_out, 1u);
}

TEST(DetectLossBurstsTest, BurstsAndGapsWithGmin16) {
  struct Case {
    const char* name;
    std::set<uint32_t> lost;
    uint32_t n;
    uint32_t bursts;
    double burst_density, gap_density;
  };
  const Case cases[] = {
      {"no loss", {}, 100, 0, 0, 0},
      // A lone loss, 16 or more arrivals from any other, stays in its gap.
      {"lone losses", {10, 40, 70}, 100, 0, 0, 3.0},
      // Losses fewer than 16 arrivals apart are one burst from the first to
      // the last: 3 of 11 probes.
      {"losses close together", {20, 25, 30}, 100, 1, 300.0 / 11, 0},
      {"two bursts of 10", [] {
         std::set<uint32_t> s = Range(100, 110);
         for (uint32_t i = 300; i < 310; ++i) s.insert(i);
         return s;
       }(), 550, 2, 100, 0},
  };
  for (const Case& c : cases) {
    DetectLossBursts b(DETECT_BURST_GMIN);
    for (uint32_t i = 0; i < c.n; ++i) b.feed(c.lost.count(i) != 0);
    const DetectBurstFigures f = b.figures(2.0);
    EXPECT_EQ(f.bursts, c.bursts) << c.name;
    EXPECT_NEAR(f.burst_density_pct, c.burst_density, 1e-9) << c.name;
    EXPECT_NEAR(f.gap_density_pct, c.gap_density, 1e-9) << c.name;
  }
  // Two runs of 10 in 550: p = 2 / 529 (from an arrival to a loss), q = 2 /
  // 20 (from a loss to an arrival); BurstR = 1 / (p + q).
  DetectLossBursts b(DETECT_BURST_GMIN);
  for (uint32_t i = 0; i < 550; ++i) b.feed((i >= 100 && i < 110) || (i >= 300 && i < 310));
  const DetectBurstFigures f = b.figures(2.0);
  EXPECT_NEAR(f.burst_ratio, 1.0 / (2.0 / 529 + 2.0 / 20), 1e-9);
  EXPECT_DOUBLE_EQ(f.burst_duration_ms, 20.0);
  EXPECT_DOUBLE_EQ(f.gap_duration_ms, 2.0 * 530 / 3);
  // Random loss has a ratio of 1: every other probe lost gives p = q = 1,
  // BurstR 0.5, below 1 (losses spread more evenly than random).
  DetectLossBursts alt(DETECT_BURST_GMIN);
  for (uint32_t i = 0; i < 100; ++i) alt.feed(i % 2 == 1);
  EXPECT_DOUBLE_EQ(alt.figures(1.0).burst_ratio, 0.5);
}

}  // namespace

namespace {

// A cap at the server lets the same number through every second; random
// loss of the same rate does not.
TEST_F(DetectResultTest, ASteadyShareLostEverySecondLooksLikeACap) {
  struct Case {
    const char* name;
    std::set<uint32_t> out;
    bool steady;
  };
  std::set<uint32_t> capped, uneven;
  for (uint32_t s = 0; s < 10; ++s) {
    for (uint32_t k = 40; k < 55; ++k) capped.insert(s * 55 + k);  // 40 of 55 each second
    for (uint32_t k = 0; k < (s % 2 == 0 ? 5u : 25u); ++k) uneven.insert(s * 55 + 20 + k);
  }
  const Case cases[] = {
      {"capped at 40 a second", capped, true},
      {"the same share, unevenly", uneven, false},
      {"no loss", {}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    ring_.clear();
    Play(Cycle(550, c.out), false);
    EXPECT_EQ(Evaluate(false, 550).steady_loss, c.steady) << c.name;
  }
}

}  // namespace
