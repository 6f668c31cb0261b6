// The client's receive side and statistics, driven through its tables and
// hand-made echoes, without the network.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "detect/detect_client.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "qos_stat_test_util.h"

namespace {

class DetectStatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { client_ = new DetectClient(nullptr); }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
  }
  void SetUp() override {
    DetectClient::clear_table(DetectTestAccess::records(*client_));
    DetectClient::clear_table(DetectTestAccess::backup_records(*client_));
    client_->set_level(0, 1200);
    // Ten seconds of history on the client's clock, so that send times taken
    // from "now - x" never reach 0.
    DetectTestAccess::age_clock(*client_, 10);
    DetectTestAccess::set_state(*client_, DetectState::kNew);
  }

  // Fills probes 0..count-1 of the main table: sent every 10 ms, received by
  // the server with the same gaps, echoed back after 2 * delay ms; probes in
  // `missed` never reached the server, those in `lost` reached it but their
  // echo did not come back.
  static void Fill(uint32_t count, uint32_t delay, const std::set<uint32_t>& missed,
                   const std::set<uint32_t>& lost = {}) {
    for (uint32_t i = 0; i < count; ++i) {
      PktTimeRecord& r = DetectTestAccess::records(*client_)[i];
      uint32_t send = 1000 + 10 * i;
      rec_set(r.valid_flag, 1);
      rec_set(r.client_send_time, send);
      if (missed.count(i)) continue;
      rec_set(r.server_recv_time, 50000 + 10 * i);
      if (lost.count(i)) continue;
      rec_set(r.client_recv_time, send + 2 * delay);
    }
  }

  static std::set<uint32_t> Range(uint32_t from, uint32_t to) {
    std::set<uint32_t> s;
    for (uint32_t i = from; i < to; ++i) s.insert(i);
    return s;
  }

  // An echo of `seq` as the server would send it for the probe recorded at
  // that seq, with `history` filled into its first records.
  static std::vector<uint8_t> Echo(uint32_t seq, uint32_t srv_time,
                                   const std::vector<std::pair<uint16_t, uint32_t>>& history = {}) {
    uint32_t send = rec_get(DetectTestAccess::records(*client_)[seq].client_send_time);
    std::vector<uint8_t> p = detect_test::MakeProbe(static_cast<uint16_t>(seq), 0, send, 1200);
    DetectPkt::set_pkt_flag(p.data(), PKT_FLAG_ECHO);
    DetectPkt::set_server_recv_time(p.data(), srv_time);
    for (size_t i = 0; i < history.size() && i < PKT_HISTORY_NUM; ++i) {
      DetectPkt::set_history_level(p.data(), static_cast<uint32_t>(i), 0);
      DetectPkt::set_history_seq(p.data(), static_cast<uint32_t>(i), history[i].first);
      DetectPkt::set_history_time(p.data(), static_cast<uint32_t>(i), history[i].second);
    }
    return p;
  }

  // Records probes 0..count-1 as sent 600 ms ago, 1 ms apart.
  static void SendNow(uint32_t count) {
    uint32_t now = client_->get_runtime_win();
    for (uint32_t i = 0; i < count; ++i) DetectClient::save_send_pkt_time(DetectTestAccess::records(*client_), i, now - 600 + i);
  }

  static DetectClient* client_;
};

DetectClient* DetectStatsTest::client_ = nullptr;

struct LevelCase {
  const char* name;
  std::set<uint32_t> missed;
  std::set<uint32_t> lost;
  QosStat want;
};

TEST_F(DetectStatsTest, LevelResults) {
  const uint32_t kCount = 543;  // a normal level at 54 probes per second, tail included
  std::set<uint32_t> all = Range(0, kCount);
  std::set<uint32_t> second2_but_one = Range(108, 162);
  second2_but_one.erase(113);
  const LevelCase cases[] = {
      {"every echo back", {}, {}, {10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"server unreachable", all, {}, {10000, 10000, 100, 100, 10000, 10000, 100, 100, 0, 0, 543, 543, 0, 0, 10, 10}},
      // 30 misses from 10 probes before the end of second 3: 10 in second 3
      // (18 %), 20 in second 4 (37 %).
      {"a run of 30 across a second boundary", Range(206, 236), {}, {10, 0, 5, 0, 10, 0, 37, 0, 0, 0, 30, 0, 0, 0, 2, 0}},
      // Second 2 has one probe that went and came back: no jitter sample, so
      // the second is invalid and enters no average; its open run of 48
      // misses ends in second 3.
      {"a one-probe second", second2_but_one, {}, {10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 48, 0, 0, 0, 1, 1}},
      // Echoes lost on the way back: 2 of 54 in second 5 (3 %), 7 in a row in
      // second 8 (12 %).
      {"echoes lost on the way back", {}, {280, 282, 440, 441, 442, 443, 444, 445, 446},
       {10, 0, 0, 1, 10, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    DetectClient::clear_table(DetectTestAccess::records(*client_));
    Fill(kCount, 10, c.missed, c.lost);
    QosStat r;
    std::memset(&r, 0, sizeof(r));
    DetectClient::qos_stat_level(r, DetectTestAccess::records(*client_), kCount);
    // The whole record: a field the case does not name must be 0.
    EXPECT_EQ(r, c.want) << c.name;
  }
}

TEST_F(DetectStatsTest, JitterGapLimitOf3000Ms) {
  struct Case {
    const char* name;
    uint32_t send_gap, srv_gap;
    int32_t verdict, jitter;
  };
  const Case cases[] = {
      {"3000 ms apart", 3000, 2990, 0, 10},
      {"3001 ms apart on the client", 3001, 2990, 1, 10},  // no sample: jitter = delay, invalid
      {"3001 ms apart on the server", 2995, 3001, 1, 10},
  };
  for (const auto& c : cases) {
    DetectClient::clear_table(DetectTestAccess::records(*client_));
    PktTimeRecord* r = DetectTestAccess::records(*client_);
    rec_set(r[0].valid_flag, 1);
    rec_set(r[0].client_send_time, 1000);
    rec_set(r[0].server_recv_time, 500);
    rec_set(r[0].client_recv_time, 1020);
    rec_set(r[1].valid_flag, 1);
    rec_set(r[1].client_send_time, 1000 + c.send_gap);
    rec_set(r[1].server_recv_time, 500 + c.srv_gap);
    rec_set(r[1].client_recv_time, 1020 + c.send_gap);
    QosStat second;
    std::memset(&second, 0, sizeof(second));
    EXPECT_EQ(DetectClient::qos_stat_second(second, r, 2), c.verdict) << c.name;
    EXPECT_EQ(second.avg_jitter, c.jitter) << c.name;
    EXPECT_EQ(second.avg_delay, 10) << c.name;
    EXPECT_EQ(second.srv_recv_num, 2) << c.name;
    EXPECT_EQ(second.cli_recv_num, 2) << c.name;
  }
}

TEST_F(DetectStatsTest, SecondStopsAtTheFirstProbeNeverSent) {
  Fill(20, 10, {});
  QosStat second;
  std::memset(&second, 0, sizeof(second));
  // 54 records asked for, 20 sent: the second is judged on those 20.
  EXPECT_EQ(DetectClient::qos_stat_second(second, DetectTestAccess::records(*client_), 54), 0);
  EXPECT_EQ(second.srv_recv_num, 20);
  EXPECT_EQ(second.avg_s_loss_rate, 0);
  // A second with no probe at all changes nothing but the counts.
  QosStat empty;
  std::memset(&empty, 0, sizeof(empty));
  empty.avg_delay = 77;
  EXPECT_EQ(DetectClient::qos_stat_second(empty, DetectTestAccess::records(*client_) + 100, 54), 1);
  EXPECT_EQ(empty.avg_delay, 77);
  EXPECT_EQ(empty.srv_recv_num, 0);
}

TEST_F(DetectStatsTest, HistoryTurnsSendLossIntoReceiveLoss) {
  const uint32_t kCount = 543;
  SendNow(kCount);
  // Every echo comes back except that of probe 20; each echo carries the
  // server's record of the eight probes before it.
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    std::vector<std::pair<uint16_t, uint32_t>> history;
    for (uint32_t back = 1; back <= 8 && back <= seq; ++back)
      history.push_back({static_cast<uint16_t>(seq - back), 7000 + seq - back});
    std::vector<uint8_t> echo = Echo(seq, 7000 + seq, history);
    if (seq != 20) DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
  }
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[20].server_recv_time), 7020u) << "learnt from a later echo's history";
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[20].client_recv_time), 0u);
  QosStat r;
  std::memset(&r, 0, sizeof(r));
  DetectClient::qos_stat_level(r, DetectTestAccess::records(*client_), kCount);
  EXPECT_EQ(r.avg_s_loss_rate, 0);
  EXPECT_EQ(r.max_s_loss_rate, 0);
  EXPECT_EQ(r.max_r_loss_rate, 1) << "1 of 54 in second 0";
  EXPECT_EQ(r.max_s_cont_loss_num, 0);
  EXPECT_EQ(r.max_r_cont_loss_num, 1);
  EXPECT_EQ(r.ttl_loss_s_seconds, 0);
  EXPECT_EQ(r.ttl_loss_r_seconds, 1);
  EXPECT_EQ(r.avg_jitter, 0);
}

TEST_F(DetectStatsTest, EchoesThatAreNotOfACurrentProbeAreDropped) {
  SendNow(10);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    size_t len;
  };
  const Case cases[] = {
      {"no echo flag", [](std::vector<uint8_t>& p) { DetectPkt::clear_pkt_flag(p.data(), PKT_FLAG_ECHO); }, 1200},
      {"other level", [](std::vector<uint8_t>& p) { DetectPkt::set_level(p.data(), 1); }, 1200},
      {"version 2", [](std::vector<uint8_t>& p) { DetectPkt::set_version(p.data(), 2); }, 1200},
      {"shorter than a header", [](std::vector<uint8_t>&) {}, 79},
      {"other send time", [](std::vector<uint8_t>& p) {
         DetectPkt::set_client_send_time(p.data(), DetectPkt::get_client_send_time(p.data()) + 1);
       }, 1200},
      {"never sent", [](std::vector<uint8_t>& p) { DetectPkt::set_seq(p.data(), 30); }, 1200},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> echo = Echo(5, 4444);
    c.spoil(echo);
    DetectTestAccess::process_recv_pkt(*client_, echo.data(), c.len);
    EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[5].client_recv_time), 0u) << c.name;
    EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[5].server_recv_time), 0u) << c.name;
    EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[30].valid_flag), 0u) << c.name;
  }

  // An echo that arrives before its probe left (send time in the future).
  uint32_t future = client_->get_runtime_win() + 5000;
  DetectClient::save_send_pkt_time(DetectTestAccess::records(*client_), 6, future);
  std::vector<uint8_t> early = Echo(6, 4444);
  DetectTestAccess::process_recv_pkt(*client_, early.data(), early.size());
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[6].client_recv_time), 0u);

  // An echo at client clock 0 of a probe sent at clock 0 (both kept as 1).
  DetectClient::save_send_pkt_time(DetectTestAccess::records(*client_), 8, 0);
  std::vector<uint8_t> at_zero = Echo(8, 4444);
  DetectClient::save_recv_pkt_time(at_zero.data(), DetectTestAccess::records(*client_), 0);
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[8].client_recv_time), 1u);
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[8].server_recv_time), 4444u);

  // A good echo is stored, with a server time of 0 kept as 1.
  std::vector<uint8_t> good = Echo(5, 0);
  DetectTestAccess::process_recv_pkt(*client_, good.data(), good.size());
  EXPECT_NE(rec_get(DetectTestAccess::records(*client_)[5].client_recv_time), 0u);
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[5].server_recv_time), 1u);
}

// A history record lends its time only to a probe of the echo's level and
// cycle that was sent in time for it, never over a time already known, and
// only when the echo that carries it is an echo of a probe sent.
TEST_F(DetectStatsTest, HistoryRecordsLendTheirTimeOnlyWhereTheyFit) {
  SendNow(10);  // sent 600 ms ago, 1 ms apart
  PktTimeRecord* t = DetectTestAccess::records(*client_);
  DetectClient::save_send_pkt_time(t, 40000, client_->get_runtime_win() - 5);
  rec_set(t[7].server_recv_time, 4300);
  struct Case {
    const char* name;
    uint16_t seq;
    uint32_t time;
    uint8_t level;
    uint32_t want;
  };
  // The echo of probe 5 is stamped 4444 on the server's clock.
  const Case cases[] = {
      {"a probe sent before the server's time", 3, 4000, 0, 4000},
      {"seq 40000, sent in this level", 40000, 4440, 0, 4440},
      {"seq 40000 cannot have reached the server 100 ms before it left", 40000, 4344, 0, 0},
      {"a server time after the echo's own", 4, 4500, 0, 0},
      {"another level's probe", 6, 4000, 1, 0},
      {"a time already known stays", 7, 4001, 0, 4300},
      {"never sent", 30, 4000, 0, 0},
      {"seq 0 is ignored", 0, 4000, 0, 0},
  };
  auto echo_with = [](const Case& c) {
    std::vector<uint8_t> echo = Echo(5, 4444);
    DetectPkt::set_history_level(echo.data(), 0, c.level);
    DetectPkt::set_history_seq(echo.data(), 0, c.seq);
    DetectPkt::set_history_time(echo.data(), 0, c.time);
    return echo;
  };
  for (const Case& c : cases) {
    // Refused first (another send time): it lends nothing.
    std::vector<uint8_t> refused = echo_with(c);
    DetectPkt::set_client_send_time(refused.data(), DetectPkt::get_client_send_time(refused.data()) + 7);
    DetectTestAccess::process_recv_pkt(*client_, refused.data(), refused.size());
    EXPECT_EQ(rec_get(t[c.seq].server_recv_time), c.seq == 7 ? 4300u : 0u) << c.name << ": refused echo";
    std::vector<uint8_t> echo = echo_with(c);
    DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
    EXPECT_EQ(rec_get(t[c.seq].server_recv_time), c.want) << c.name;
    rec_set(t[5].client_recv_time, 0);
    if (c.seq != 7) rec_set(t[c.seq].server_recv_time, 0);
  }
}

// The first echo of a probe is its own; copies are counted and change
// nothing, whenever they come.
TEST_F(DetectStatsTest, FirstEchoWinsAndDuplicatesAreCounted) {
  SendNow(10);
  PktTimeRecord* t = DetectTestAccess::records(*client_);
  std::vector<uint8_t> echo = Echo(4, 4000);
  const uint32_t first = client_->get_runtime_win();
  EXPECT_EQ(DetectClient::save_recv_pkt_time(echo.data(), t, first), DetectClient::EchoVerdict::kStored);
  DetectPkt::set_server_recv_time(echo.data(), 4500);
  EXPECT_EQ(DetectClient::save_recv_pkt_time(echo.data(), t, first + 500), DetectClient::EchoVerdict::kDuplicate);
  EXPECT_EQ(rec_get(t[4].client_recv_time), first);
  EXPECT_EQ(rec_get(t[4].server_recv_time), 4000u);
  DetectPkt::set_seq(echo.data(), 20);
  EXPECT_EQ(DetectClient::save_recv_pkt_time(echo.data(), t, first), DetectClient::EchoVerdict::kRefused);
}

TEST_F(DetectStatsTest, BackupEchoesGoToTheBackupTable) {
  uint32_t now = client_->get_runtime_win();
  DetectClient::save_send_pkt_time(DetectTestAccess::backup_records(*client_), 9, now - 10);
  std::vector<uint8_t> echo = detect_test::MakeProbe(9, 0, now - 10, 200);
  DetectPkt::set_pkt_flag(echo.data(), PKT_FLAG_ECHO | PKT_FLAG_BACKUP);
  DetectPkt::set_server_recv_time(echo.data(), 321);
  DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
  EXPECT_EQ(rec_get(DetectTestAccess::backup_records(*client_)[9].server_recv_time), 321u);
  EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[9].server_recv_time), 0u);
}

TEST_F(DetectStatsTest, HandshakeStatesFollowTheEchoedFlags) {
  SendNow(3);
  DetectTestAccess::set_state(*client_, DetectState::kStartSent);
  std::vector<uint8_t> echo = Echo(1, 100);
  DetectPkt::set_pkt_flag(echo.data(), PKT_FLAG_START);
  DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
  EXPECT_EQ(client_->detect_state(), DetectState::kStartAcked);
  EXPECT_TRUE(client_->header_flags() & PKT_FLAG_START_ACK);
  // END moves 3 to 4, and nothing else.
  DetectTestAccess::set_state(*client_, DetectState::kStartAcked);
  DetectPkt::set_pkt_flag(echo.data(), PKT_FLAG_END);
  DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
  EXPECT_EQ(client_->detect_state(), DetectState::kStartAcked);
  DetectTestAccess::set_state(*client_, DetectState::kEndSent);
  DetectTestAccess::process_recv_pkt(*client_, echo.data(), echo.size());
  EXPECT_EQ(client_->detect_state(), DetectState::kEndAcked);
}

TEST_F(DetectStatsTest, SendTimeRecordsAndResends) {
  PktTimeRecord* t = DetectTestAccess::records(*client_);
  DetectClient::save_send_pkt_time(t, 7, 0);
  EXPECT_EQ(rec_get(t[7].client_send_time), 1u) << "a time of 0 is kept as 1";
  rec_set(t[7].server_recv_time, 5);
  rec_set(t[7].client_recv_time, 6);
  DetectClient::save_send_pkt_time(t, 7, 99);
  EXPECT_EQ(rec_get(t[7].server_recv_time), 0u) << "a new send forgets the old echo";
  EXPECT_EQ(rec_get(t[7].client_recv_time), 0u);
  EXPECT_EQ(rec_get(t[7].client_send_time), 99u);
  DetectClient::save_send_pkt_time(t, 55000, 5);  // beyond the table: not recorded, no crash
}

}  // namespace
