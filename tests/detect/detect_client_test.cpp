// The probing client against our own server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "detect/detect_client.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "platform/osad_fault.h"
#include "vex/vex_detect.h"

namespace {

using namespace detect_test;

// Runs play ten times faster than real time in most tests here; one test
// keeps real time to show the real pacing.
constexpr uint32_t kScale = 10;

struct Result {
  int32_t event, level, total;
  QosStat stat;
  uint32_t probes_sent;
  uint8_t header_flags;
  uint32_t clock_ms;  // the client's clock during the callback
};

// What the callbacks saw; the callback is a plain function, so it finds the
// recorder and the client through these.
std::mutex g_lock;
std::vector<Result> g_results;
DetectClient* g_client = nullptr;
bool g_stop_in_callback = false;

int32_t Record(int32_t event, int32_t level, int32_t total, const QosStat* stat) {
  Result r{event, level, total, *stat, 0, 0, 0};
  if (g_client != nullptr) {
    r.probes_sent = g_client->progress().probes_sent;
    r.header_flags = g_client->header_flags();
    r.clock_ms = g_client->get_runtime_win();
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_results.push_back(r);
  }
  if (g_stop_in_callback && g_client != nullptr) g_client->stop_client();
  return 0;
}

size_t ResultCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_results.size();
}

class DetectClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_results.clear();
    }
    g_stop_in_callback = false;
    osad_fault::SetTimeScale(kScale);
    server_ = std::make_unique<DetectServer>();
    ASSERT_EQ(server_->start_server(0, ServerEntry), VEX_DETECT_OK);
    server_port_ = server_->bound_port();
    client_ = std::make_unique<DetectClient>(Record);
    g_client = client_.get();
  }
  void TearDown() override {
    client_->stop_client();
    server_->stop_server();
    g_client = nullptr;
    osad_fault::Reset();
  }

  int32_t StartNormal(uint16_t port) {
    return client_->start_client("127.0.0.1", port, 0, ClientSendEntry, ClientRecvEntry, 0, 1200);
  }
  int32_t StartContinue(uint16_t port, int level, uint32_t len, int32_t clt_port = 0) {
    return client_->start_client("127.0.0.1", port, clt_port, ClientSendContinueEntry, ClientRecvEntry, level, len);
  }

  std::unique_ptr<DetectServer> server_;
  std::unique_ptr<DetectClient> client_;
  uint16_t server_port_ = 0;
};

TEST_F(DetectClientTest, NormalRunGivesFiveLevelsWithoutLoss) {
#if defined(_WIN32)
  // Measured with Wine 8: a loop of 200-byte sends on loopback manages about
  // 7500 a second; with client, relay and server sharing the Wine server the
  // probes of the upper levels (sent ten times faster here by the scaled
  // clock) overflow the relay's socket.
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine makes every socket call a round trip to its server process (about "
                    "130 us), too slow for the relay to carry levels 4 and 5 without loss";
  }
#endif
  Relay relay(server_port_, 0);
  ASSERT_EQ(StartNormal(relay.front_port()), VEX_DETECT_OK);
  EXPECT_EQ(StartNormal(relay.front_port()), VEX_DETECT_ALREADY_STARTED);
  // The live progress the host shows.
  ASSERT_TRUE(WaitFor([&] { return client_->progress().probes_sent > 100; }, 5000));
  DetectProgress p = client_->progress();
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.current_level, 1u);
  EXPECT_EQ(p.total_level, 5u);

  ASSERT_TRUE(WaitFor([] { return ResultCount() >= 5; }, 60000)) << ResultCount() << " results";
  ASSERT_TRUE(WaitFor([&] { return !client_->running(); }, 5000)) << "the run stops by itself";
  std::lock_guard<std::mutex> g(g_lock);
  ASSERT_EQ(g_results.size(), 5u);
  uint32_t sent_before = 0;
  for (int L = 0; L < 5; ++L) {
    const Result& r = g_results[L];
    uint32_t pps = detect_pps(static_cast<uint8_t>(L), 1200, false);
    EXPECT_EQ(r.event, 2);
    EXPECT_EQ(r.level, L + 1);
    EXPECT_EQ(r.total, 5);
    EXPECT_EQ(r.probes_sent - sent_before, 10 * pps + 3) << "level " << L + 1;
    sent_before = r.probes_sent;
    Relay::LevelCount c = relay.level_count(static_cast<uint8_t>(L));
    EXPECT_EQ(c.probes, 10 * pps + 3) << "level " << L + 1;
    EXPECT_EQ(c.min_len, 1200u);
    EXPECT_EQ(c.max_len, 1200u);
    EXPECT_EQ(c.flags_or & (0x01 | 0x02 | 0x04 | PKT_FLAG_ECHO | PKT_FLAG_BACKUP), 0) << "level " << L + 1;
    EXPECT_TRUE(c.flags_or & PKT_FLAG_START);
    if (L >= 1) {
      EXPECT_TRUE(c.flags_or & PKT_FLAG_START_ACK) << "level " << L + 1;
      EXPECT_TRUE(c.flags_or & PKT_FLAG_END) << "level " << L + 1;
    }
    EXPECT_EQ(r.stat.avg_s_loss_rate, 0) << "level " << L + 1;
    EXPECT_EQ(r.stat.avg_r_loss_rate, 0) << "level " << L + 1;
    EXPECT_EQ(r.stat.max_s_cont_loss_num, 0) << "level " << L + 1;
    EXPECT_EQ(r.stat.max_r_cont_loss_num, 0) << "level " << L + 1;
    EXPECT_EQ(r.stat.ttl_loss_s_seconds, 0) << "level " << L + 1;
    EXPECT_EQ(r.stat.ttl_loss_r_seconds, 0) << "level " << L + 1;
    // Echoes came back, so the figures are measured ones, not the "no echo"
    // value. How small they are depends on the load of the machine (the
    // scaled clock multiplies every real millisecond), so no bound on them.
    EXPECT_LT(r.stat.avg_delay, DETECT_WORST_MS) << "level " << L + 1;
    EXPECT_LT(r.stat.avg_jitter, DETECT_WORST_MS) << "level " << L + 1;
  }
  EXPECT_EQ(relay.level_count(5).probes, 0u);
  EXPECT_EQ(client_->detect_state(), DetectState::kStopped);
}

// The fastest level in real time. Only what no load on the machine can
// change is checked: the counts, the flags, and that the first result comes
// no earlier than eleven seconds of the detection clock after the start
// (every second lasts at least its 1000 ms, to within the clock's truncation).
TEST_F(DetectClientTest, ContinuousLevel6InRealTime) {
  osad_fault::SetTimeScale(1);
  uint32_t start = client_->get_runtime_win();
  ASSERT_EQ(StartContinue(server_port_, 5, 200), VEX_DETECT_OK);
  ASSERT_TRUE(WaitFor([] { return ResultCount() >= 1; }, 60000));
  client_->stop_client();
  std::lock_guard<std::mutex> g(g_lock);
  const Result& r = g_results[0];
  EXPECT_GE(DetectBase::time_diff(start, r.clock_ms), 11u * 999u);
  EXPECT_EQ(r.level, 6);
  EXPECT_EQ(r.total, 6);
  // Ten seconds of 5243 probes, plus second 0 of the next cycle.
  EXPECT_EQ(r.probes_sent, 11u * 5243u);
  EXPECT_TRUE(r.header_flags & PKT_FLAG_BACKUP) << "odd cycles use the backup table";
  // The fixture's server on loopback loses nothing, in either direction:
  // whole percent rates of 0 (a loaded machine, Wine above all, may drop a
  // burst of six in a second of 5,243, which still rounds down to 0).
  EXPECT_EQ(r.stat.avg_s_loss_rate, 0);
  EXPECT_EQ(r.stat.avg_r_loss_rate, 0);
  EXPECT_EQ(r.stat.max_s_loss_rate, 0);
  EXPECT_EQ(r.stat.max_r_loss_rate, 0);
}

// The burst seconds of the fastest level, as a plain receiver sees them:
// every probe of the second, in seq order, each of the probe length and laid
// out as a single send would lay it out.
TEST_F(DetectClientTest, BurstSecondPutsEveryProbeOnTheWireInOrder) {
  osad_fault::SetTimeScale(1);
  UdpSocket sink;
  ASSERT_EQ(StartContinue(sink.port(), 5, 200), VEX_DETECT_OK);
  const uint32_t pps = detect_pps(5, 200, true);
  std::vector<uint8_t> buf(2048);
  uint32_t last_time = 0;
  bool started = false;
  for (uint32_t k = 0; k < pps; ++k) {
    int n = sink.Recv(buf.data(), buf.size(), 2000);
    ASSERT_EQ(n, 200) << "probe " << k;
    const uint8_t* p = buf.data();
    ASSERT_EQ(DetectPkt::get_seq(p), k) << "probes leave in seq order";
    EXPECT_EQ(DetectPkt::get_magic(p), PKT_MAGIC);
    EXPECT_EQ(DetectPkt::get_version(p), PKT_VERSION);
    // The start sets PKT_FLAG_START once its threads run, so on a busy
    // machine the first probes may leave before it; from the first probe
    // that carries it on, every probe does, and no other flag is set.
    const uint8_t flags = DetectPkt::get_flags(p);
    if (started) {
      EXPECT_EQ(flags, PKT_FLAG_START) << "probe " << k;
    } else {
      EXPECT_TRUE(flags == 0 || flags == PKT_FLAG_START) << "probe " << k;
      started = flags == PKT_FLAG_START;
    }
    EXPECT_EQ(DetectPkt::get_level(p), 5);
    EXPECT_EQ(p[7], 0xFF);
    uint32_t t = DetectPkt::get_client_send_time(p);
    EXPECT_GE(t, last_time) << "probe " << k;
    last_time = t;
    EXPECT_EQ(rec_get(DetectTestAccess::records(*client_)[k].client_send_time), t) << "probe " << k;
    for (int i = 12; i < 200; ++i) ASSERT_EQ(p[i], 0xFF) << "probe " << k << " offset " << i;
  }
  EXPECT_TRUE(started) << "the start flag reached the wire within the first second";
  client_->stop_client();
}

TEST_F(DetectClientTest, ContinuousCyclesAlternateTablesAndKeepLossSeconds) {
  // Nobody answers: every cycle counts ten loss seconds more.
  UdpSocket silent;
  ASSERT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_OK);
  ASSERT_TRUE(WaitFor([] { return ResultCount() >= 2; }, 30000));
  client_->stop_client();
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_EQ(g_results[0].stat.ttl_loss_s_seconds, 10);
  EXPECT_EQ(g_results[1].stat.ttl_loss_s_seconds, 20);
  EXPECT_EQ(g_results[1].stat.ttl_loss_r_seconds, 20);
  EXPECT_EQ(g_results[0].stat.max_s_cont_loss_num, 550);
  EXPECT_EQ(g_results[0].stat.avg_delay, 10000);
  EXPECT_TRUE(g_results[0].header_flags & PKT_FLAG_BACKUP);
  EXPECT_FALSE(g_results[1].header_flags & PKT_FLAG_BACKUP);
  EXPECT_EQ(g_results[1].level, 1);
}

TEST_F(DetectClientTest, StartRefusals) {
  // A running run keeps its level and length when a start is refused.
  UdpSocket silent;
  ASSERT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_OK);
  EXPECT_EQ(StartContinue(silent.port(), 3, 500), VEX_DETECT_ALREADY_STARTED);
  EXPECT_EQ(client_->level(), 0);
  EXPECT_EQ(client_->pkt_len(), 1200u);
  client_->set_level(4, 300);
  EXPECT_EQ(client_->level(), 0);
  client_->stop_client();
  EXPECT_EQ(DetectTestAccess::socket(*client_), -1);

  uint16_t first = 0;
  {
    auto taken = TakeThreePorts(&first);
    ASSERT_NE(first, 0);
    EXPECT_EQ(StartContinue(silent.port(), 0, 1200, first), VEX_DETECT_BIND_FAILED);
    EXPECT_EQ(DetectTestAccess::socket(*client_), -1);
    EXPECT_FALSE(client_->running());
    // With two of them free again... the third one is taken: the client moves up.
    taken.pop_back();
    ASSERT_EQ(StartContinue(silent.port(), 0, 1200, first), VEX_DETECT_OK);
    EXPECT_EQ(client_->bound_port(), first + 2);
    client_->stop_client();
  }

  EXPECT_EQ(client_->start_client("no address", silent.port(), 0, ClientSendContinueEntry, ClientRecvEntry), VEX_DETECT_CONNECT_FAILED);
  EXPECT_EQ(DetectTestAccess::socket(*client_), -1);

  osad_fault::FailNext(osad_fault::kThread);  // the receive thread
  EXPECT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_THREAD_FAILED);
  EXPECT_FALSE(client_->running());
  EXPECT_EQ(DetectTestAccess::socket(*client_), -1);
  osad_fault::FailNext(osad_fault::kThread, 1, 5, 1);  // the send thread
  EXPECT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_THREAD_FAILED);
  EXPECT_FALSE(client_->running());
  EXPECT_EQ(DetectTestAccess::socket(*client_), -1);
  osad_fault::FailNext(osad_fault::kBind, 3);
  EXPECT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_BIND_FAILED);
  EXPECT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_OK) << "a start after failures works";
  client_->stop_client();

  DetectTestAccess::set_inited(*client_, 0);
  EXPECT_EQ(StartContinue(silent.port(), 0, 1200), VEX_DETECT_NOT_INIT);
  DetectTestAccess::set_inited(*client_, 1);
  EXPECT_EQ(ResultCount(), 0u);
}

TEST_F(DetectClientTest, StopDuringALevelGivesNoResultAndARestartWorks) {
  ASSERT_EQ(StartNormal(server_port_), VEX_DETECT_OK);
  ASSERT_TRUE(WaitFor([&] { return client_->progress().probes_sent > 60; }, 5000));
  auto before = std::chrono::steady_clock::now();
  client_->stop_client();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << "a stop is prompt";
  EXPECT_FALSE(client_->running());
  EXPECT_EQ(DetectTestAccess::socket(*client_), -1);
  uint32_t sent = client_->progress().probes_sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_->progress().probes_sent, sent) << "nothing is sent after the stop";
  EXPECT_EQ(ResultCount(), 0u);
  // The handshake state stays 5 for good; the start flag stays in the header.
  EXPECT_EQ(client_->detect_state(), DetectState::kStopped);
  ASSERT_EQ(StartNormal(server_port_), VEX_DETECT_OK);
  EXPECT_EQ(client_->detect_state(), DetectState::kStopped);
  EXPECT_TRUE(client_->header_flags() & PKT_FLAG_START);
  ASSERT_TRUE(WaitFor([&] { return client_->progress().probes_sent > 10; }, 5000));
}

TEST_F(DetectClientTest, StopFromTheCallbackEndsTheRun) {
  g_stop_in_callback = true;
  ASSERT_EQ(StartNormal(server_port_), VEX_DETECT_OK);
  ASSERT_TRUE(WaitFor([] { return ResultCount() >= 1; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return !client_->running(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ResultCount(), 1u);
  // The next start reaps the ended run's threads and socket, also after a
  // set_level that joined the threads first.
  g_stop_in_callback = false;
  client_->set_level(0, 1200);
  ASSERT_EQ(client_->start_client("127.0.0.1", server_port_, 0, ClientSendEntry, ClientRecvEntry), VEX_DETECT_OK);
}

TEST_F(DetectClientTest, WithoutCallbackNothingIsSent) {
  // On the heap: the object is bigger than some threads' stacks.
  auto owned = std::make_unique<DetectClient>(nullptr);
  DetectClient& quiet = *owned;
  ASSERT_EQ(quiet.start_client("127.0.0.1", server_port_, 0, ClientSendEntry, ClientRecvEntry, 0, 1200), VEX_DETECT_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(quiet.progress().probes_sent, 0u);
  EXPECT_TRUE(quiet.running()) << "the run stays until a stop";
  quiet.stop_client();
  EXPECT_FALSE(quiet.running());
}

// The record of each result, read whole from another thread while the run
// goes on: a silent path gives ten seconds without echo a cycle, an
// answering one none, every cycle asks for and sends ten seconds of probes,
// and the record's QosStat is the one its callback got.
class DetectResultRecordConcurrencyTest : public DetectClientTest {};

TEST_F(DetectResultRecordConcurrencyTest, RecordOfEachCycleReadWhileTheRunGoesOn) {
  struct Row {
    bool answered;
    uint32_t silent;
  };
  for (const Row row : {Row{false, 10}, Row{true, 0}}) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_results.clear();
    }
    UdpSocket silent;
    ASSERT_EQ(StartContinue(row.answered ? server_port_ : silent.port(), 0, 1200), VEX_DETECT_OK);
    const uint32_t asked = 10 * detect_pps(0, 1200, true);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> seen{0}, wrong{0};
    std::thread reader([&] {
      while (!done.load()) {
        DetectResult f;
        if (!client_->result(0, &f)) continue;
        seen.store(f.index);
        // Sending may run late under load: the probes are all sent, the time
        // only bounded below.
        if (f.silent_seconds != row.silent || f.probes_asked != asked || f.probes_sent != asked ||
            f.span_ms < 9900 || f.lost_out + f.lost_back + f.lost_unknown + f.echoes != f.probes_sent)
          wrong.fetch_add(1);
        std::lock_guard<std::mutex> g(g_lock);
        if (f.index <= g_results.size() && std::memcmp(&f.stat, &g_results[f.index - 1].stat, sizeof(QosStat)) != 0)
          wrong.fetch_add(1);
      }
    });
    ASSERT_TRUE(WaitFor([] { return ResultCount() >= 2; }, 30000));
    client_->stop_client();
    done.store(true);
    reader.join();
    EXPECT_GE(seen.load(), 2u) << row.answered;
    EXPECT_EQ(wrong.load(), 0u) << row.answered;
    EXPECT_EQ(client_->progress().echoes_received > 0, row.answered);
  }
}

}  // namespace
