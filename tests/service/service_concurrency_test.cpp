#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "service/cmpt_notify.h"
#include "service_fixture.h"

namespace service_test {
namespace {

TEST(MsgRingConcurrencyTest, ProducersNeverLoseOrReorderTheirTexts) {
  MsgRing ring;
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (int i = 0; i < kEach; ++i) {
        std::string s = std::to_string(p) + ":" + std::to_string(i);
        while (!ring.Push(s.data(), static_cast<uint32_t>(s.size()))) std::this_thread::yield();
      }
    });
  }
  int next[kProducers] = {};
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
    char* t = nullptr;
    if (!ring.Pop(&t)) {
      std::this_thread::yield();
      continue;
    }
    int p = 0, i = 0;
    ASSERT_EQ(std::sscanf(t, "%d:%d", &p, &i), 2);
    std::free(t);
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, kProducers * kEach);
}

using ServiceConcurrencyTest = ServiceFixture;

// Host threads that call every entry point without pause while the service
// shuts down, and what each call gave. One of them collects with
// SendMsgExport, which takes one caller at a time; the others post, run
// texts directly and call synchronously.
class ShutdownRace {
 public:
  explicit ShutdownRace(int threads) {
    for (int t = 0; t < threads; ++t) m_threads.emplace_back([this, t] { Call(t == 0 ? 2 : kOthers[t % 4]); });
  }
  ~ShutdownRace() { Stop(); }
  void Stop() {
    m_stop = true;
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }

  // Replies handed out by SyncCmdCall that were not its own request's, and
  // texts from SendMsgExport that were no reply to a command sent.
  std::atomic<int> wrong{0};
  std::atomic<int> sync_replies{0};
  std::atomic<int> sync_nulls{0};

 private:
  void Call(int kind) {
    Json::Value req;
    req["cmd"] = 4;
    while (!m_stop) {
      switch (kind) {
        case 0:
          ServiceFixture_Post(R"({"cmd":1})");
          break;
        case 1:
          ServiceFixture_Post(R"({"cmd":2})");
          break;
        case 2: {
          char* t = nullptr;
          if (SendMsgExport(&t)) {
            const uint32_t rsp = RspOf(t);
            if (rsp < 1 || rsp > 3) ++wrong;
            std::free(t);
          }
          break;
        }
        case 3:
          ProcessRecvMsg(R"({"cmd":3})");
          break;
        default: {
          char* t = SyncCmdCall(&req);
          if (t == nullptr) {
            ++sync_nulls;
            break;
          }
          ++sync_replies;
          if (RspOf(t) != 4 || std::strstr(t, "vex_digitmap_destroy_handle") == nullptr) ++wrong;
          std::free(t);
        }
      }
    }
  }
  static void ServiceFixture_Post(const std::string& text) {
    RecvMsgImport(text.data(), static_cast<uint32_t>(text.size()));
  }
  static uint32_t RspOf(const char* text) {
    Json::Value v;
    Json::Reader r;
    return r.parse(text, v, false) && v.isObject() ? v["rsp"].asUInt() : 0;
  }

  static constexpr int kOthers[4] = {0, 1, 3, 4};
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Waits, bounded, until the worker has ended `ends` times in all; the time it
// took, or nothing when it did not within `limit`.
std::optional<std::chrono::milliseconds> WaitForWorkerEnds(int ends, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (CmptWorkerEndsForTest() < ends) {
    if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(ServiceConcurrencyTest, EntryPointsRacingShutdownNeverTouchADestroyedObject) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CmptServiceResetForTest();
    ASSERT_EQ(ServiceStartup(), 0);
    const OSAD_PthreadId worker = g_cmpt_thread;
    // The object the worker is to destroy, as receiver of notifications: its
    // destructor forgets it.
    CmptSetNotifyService(g_cmpt_service.load());
    const int ends = CmptWorkerEndsForTest();
    ShutdownRace race(8);
    // The race is on once a call has gone through (bounded: a loaded or
    // sanitized run starts its threads late), then shutdown comes at a
    // different moment each round.
    const auto started = std::chrono::steady_clock::now();
    while (race.sync_replies.load() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    ServiceShutDown();
    EXPECT_TRUE(WaitForWorkerEnds(ends + 1, std::chrono::seconds(10)).has_value());
    race.Stop();

    EXPECT_EQ(race.wrong.load(), 0);
    EXPECT_GT(race.sync_replies.load(), 0);
    // The worker is gone for good, and so is its object: a detection event
    // finds no receiver, and a post finds no worker to run it.
    EXPECT_EQ(ServiceStartup(), 0);
    EXPECT_EQ(g_cmpt_thread, worker);
    CmptDetectEventDispatch(1, 2, 5, nullptr);
    Post(R"({"cmd":6})");
    for (const std::string& text : Collect(100, 50)) {
      EXPECT_EQ(text.find("notify"), std::string::npos) << text;
      EXPECT_NE(Parse(text)["rsp"].asUInt(), 6u);
    }
  }
}

// Shutdown waits only for the calls under way when it starts: later entries
// fail fast, so callers that enter without pause, however many, cannot hold
// it off.
TEST_F(ServiceConcurrencyTest, ShutdownEndsWithinABoundWhateverTheCallers) {
  for (int threads : {8, 16, 32}) {
    SCOPED_TRACE(threads);
    CmptServiceResetForTest();
    ASSERT_EQ(ServiceStartup(), 0);
    const int ends = CmptWorkerEndsForTest();
    ShutdownRace race(threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServiceShutDown();
    const auto took = WaitForWorkerEnds(ends + 1, std::chrono::seconds(5));
    race.Stop();
    EXPECT_TRUE(took.has_value()) << "still running 5 s after ServiceShutDown";
    if (!took.has_value()) continue;
    // A pass of the worker and the calls under way: far below a second,
    // though a loaded or instrumented machine may take longer.
    EXPECT_LT(took->count(), 2000);
  }
}

TEST_F(ServiceConcurrencyTest, ConcurrentStartsCreateOneObjectAndOneWorker) {
  for (int round = 0; round < 20; ++round) {
    CmptServiceResetForTest();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<int> results(6, -1);
    for (int k = 0; k < 6; ++k) {
      threads.emplace_back([&, k] {
        ready.fetch_add(1);
        while (ready.load() < 6) {
        }
        if (k % 2 == 0) {
          results[k] = ServiceStartup();
        } else {
          ProcessRecvMsg(R"({"cmd":5})");
          results[k] = 0;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    // Every direct command ran on the one object, so all three replies are
    // on its ring (a second object would have been lost, and leaked).
    EXPECT_EQ(Collect(3, 1000).size(), 3u);
  }
}

// Host threads calling SyncCmdCall at once each get the reply of their own
// request. Replies of other commands answered meanwhile (posted ones on the
// worker, direct ones through ProcessRecvMsg) wait on the synchronous ring for
// a SyncCmdCall that queues no reply of its own, none lost and none twice.
struct SyncTraffic {
  const char* name;
  int posted;  // other commands posted for the worker while the calls run
  int direct;  // other commands run through ProcessRecvMsg meanwhile
};

void PrintTo(const SyncTraffic& c, std::ostream* os) { *os << c.name; }

class SyncReplyConcurrencyTest : public ServiceFixture, public ::testing::WithParamInterface<SyncTraffic> {
 protected:
  static constexpr int kThreads = 16;
  static constexpr int kCalls = 200;
  static constexpr uint32_t kOtherBase = 1000000;

  void SetUp() override {
    ServiceFixture::SetUp();
    // Answers, then pauses before SyncCmdCall takes a reply, so that other
    // replies come in between.
    CmptCmdTable[7].handler = [](vexCmptService& s, const Json::Value& req) {
      s.PostResultRsp(7, req);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
  }

  static std::string Other(uint32_t n) { return R"({"cmd":2,"sno":)" + std::to_string(n) + "}"; }
};

TEST_P(SyncReplyConcurrencyTest, EachCallerGetsItsOwnReply) {
  const SyncTraffic traffic = GetParam();
  // Sync mode on before anything else runs, so every other reply goes to the
  // synchronous ring.
  ASSERT_EQ(Parse(Sync(R"({"cmd":7,"sno":0})"))["sno"].asUInt(), 0u);

  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, &missing, t] {
      const std::string description = "t" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        Json::Value req(Json::objectValue);
        req["cmd"] = 7;
        req["description"] = description;
        req["sno"] = static_cast<uint32_t>(t * kCalls + i + 1);
        char* text = SyncCmdCall(&req);
        if (text == nullptr) {
          ++missing;
          continue;
        }
        Json::Value v;
        Json::Reader r;
        if (!r.parse(text, v, false) || v["description"].asString() != description ||
            v["sno"].asUInt() != req["sno"].asUInt() || v["rsp"].asUInt() != 7u) {
          ++wrong;
        }
        std::free(text);
      }
    });
  }
  threads.emplace_back([&traffic] {
    for (int k = 0; k < traffic.posted; ++k) Post(Other(kOtherBase + static_cast<uint32_t>(k)));
  });
  threads.emplace_back([&traffic] {
    for (int k = 0; k < traffic.direct; ++k) {
      ProcessRecvMsg(Other(kOtherBase + static_cast<uint32_t>(traffic.posted + k)).c_str());
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kCalls << " calls";
  EXPECT_EQ(missing.load(), 0);

  // The other replies: a request that queues nothing takes the oldest one.
  const size_t others = static_cast<size_t>(traffic.posted + traffic.direct);
  std::set<uint32_t> seen;
  size_t taken = 0, not_other = 0, twice = 0;
  Json::Value none;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken < others && std::chrono::steady_clock::now() < deadline) {
    char* text = SyncCmdCall(&none);
    if (text == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ++taken;
    Json::Value v = Parse(text);
    std::free(text);
    if (v["rsp"].asUInt() != 2u) ++not_other;
    if (!seen.insert(v["sno"].asUInt()).second) ++twice;
  }
  EXPECT_EQ(not_other, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(taken, others);
  EXPECT_EQ(seen.size(), others);
  if (!seen.empty()) {
    EXPECT_EQ(*seen.begin(), kOtherBase);
    EXPECT_EQ(*seen.rbegin(), kOtherBase + others - 1);
  }
  EXPECT_EQ(SyncCmdCall(&none), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Traffic, SyncReplyConcurrencyTest,
                         ::testing::Values(SyncTraffic{"CallersOnly", 0, 0}, SyncTraffic{"WithPostedAndDirect", 100, 500}),
                         [](const ::testing::TestParamInfo<SyncTraffic>& info) { return std::string(info.param.name); });

// Replies are built in contexts that threads take and give back: the worker,
// host threads in SyncCmdCall and ProcessRecvMsg (with a command run from a
// handler among them) and a notifying thread all build at once, and every
// text that comes out is exactly the rendering of its own reply built afresh,
// none lost, none twice.
class ReplyContextConcurrencyTest : public ServiceFixture {
 protected:
  // What each reply is known by: its "rsp" and the number its request carried.
  using Key = std::pair<uint32_t, uint32_t>;

  static constexpr int kHostThreads = 6;  // even: SyncCmdCall, odd: ProcessRecvMsg
  static constexpr int kEach = 200;
  static constexpr int kWorkerPosts = 40;
  static constexpr int kNotifications = 300;
  static constexpr int kMaxOutstanding = 256;  // far below a ring's slots

  void SetUp() override {
    ServiceFixture::SetUp();
    CmptCmdTable[3].handler = &BuiltParamHandler;
    // Builds its param, runs command 3 on this thread in between, then
    // answers: the nested command shares the running one's context.
    CmptCmdTable[5].handler = [](vexCmptService& s, const Json::Value& req) {
      Json::Value out(Json::objectValue);
      const uint32_t n = req["param"]["n"].asUInt();
      out["n"] = n;
      s.ProcessMsg(Request(0, n).c_str());
      s.PostBuiltRsp(5, req, &out);
    };
  }

  // The request of kind `kind` carrying `n`.
  static std::string Request(int kind, uint32_t n) {
    const std::string id = std::to_string(n);
    switch (kind) {
      case 0:
        return R"({"cmd":3,"param":{"n":)" + id + R"(,"t":"t)" + id + R"("}})";
      case 1:
        return R"({"cmd":2,"description":"d)" + id + R"(","sno":)" + id + "}";
      case 2:
        return R"({"cmd":9,"param":{"time_interval":)" + id + "}}";
      default:
        return R"({"cmd":5,"param":{"n":)" + id + "}}";
    }
  }

  static std::string Built(uint32_t rsp, int result, const char* description, const Json::Value& param) {
    Json::Value v(Json::objectValue);
    v["description"] = description;
    v["rsp"] = rsp;
    v["result"] = result;
    v["param"] = param;
    return v.toStyledString();
  }

  // Records the replies that request kind `kind` with `n` gives.
  void Expect(int kind, uint32_t n) {
    Json::Value p(Json::objectValue);
    switch (kind) {
      case 3:
        p["n"] = n;
        expected_[{5, n}] = Built(5, 5, "vex_digitmap_match", p);
        [[fallthrough]];
      case 0: {
        Json::Value p3(Json::objectValue);
        p3["n"] = n;
        p3["inner"]["text"] = "t" + std::to_string(n);
        expected_[{3, n}] = Built(3, -3, "vex_digitmap_create_handle", p3);
        break;
      }
      case 1: {
        Json::Value v(Json::objectValue);
        v["description"] = "d" + std::to_string(n);
        v["rsp"] = 2u;
        v["result"] = 2;
        v["sno"] = n;
        expected_[{2, n}] = v.toStyledString();
        break;
      }
      default:
        p["time_interval"] = n;
        expected_[{9, n}] = Built(9, 0, "vex_cmpt_get_cpu_usage", p);
        break;
    }
  }

  static int RepliesOf(int kind) { return kind == 3 ? 2 : 1; }

  static Key KeyOf(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    if (!r.parse(text, v, false) || !v.isObject()) return {0, 0};
    const uint32_t rsp = v["rsp"].asUInt();
    if (rsp == 2) return {rsp, v["sno"].asUInt()};
    if (rsp == 9) return {rsp, v["param"]["time_interval"].asUInt()};
    return {rsp, v["param"]["n"].asUInt()};
  }

  void Received(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(std::move(text));
    outstanding_.fetch_sub(1);
  }

  // Waits, bounded, until fewer replies than the limit are on their way.
  void Throttle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (outstanding_.load() > kMaxOutstanding && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  std::map<Key, std::string> expected_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::atomic<int> outstanding_{0};
};

TEST_F(ReplyContextConcurrencyTest, EveryReplyBuiltAtOnceIsExactlyItsOwn) {
  // Numbers: host thread t sends t * kEach + i, the worker gets 10000 + i.
  for (int t = 0; t < kHostThreads; ++t) {
    for (int i = 0; i < kEach; ++i) Expect(i % 4, static_cast<uint32_t>(t * kEach + i));
  }
  for (int i = 0; i < kWorkerPosts; ++i) Expect(i % 4, static_cast<uint32_t>(10000 + i));
  Expect(1, 99999);

  // The first synchronous command turns every reply to the synchronous ring;
  // notifications stay on the asynchronous one.
  ++outstanding_;
  Json::Value req;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(Request(1, 99999), req, false));
  char* t0 = SyncCmdCall(&req);
  ASSERT_NE(t0, nullptr);
  Received(t0);
  std::free(t0);
  CmptSetNotifyService(g_cmpt_service.load());

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const uint32_t n = static_cast<uint32_t>(t * kEach + i);
        Throttle();
        outstanding_.fetch_add(RepliesOf(i % 4));
        const std::string text = Request(i % 4, n);
        if (t % 2 == 1) {
          ProcessRecvMsg(text.c_str());
          continue;
        }
        Json::Value r;
        Json::Reader rd;
        ASSERT_TRUE(rd.parse(text, r, false));
        if (char* reply = SyncCmdCall(&r)) {
          Received(reply);
          std::free(reply);
        }
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < kWorkerPosts; ++i) {
      Throttle();
      outstanding_.fetch_add(RepliesOf(i % 4));
      Post(Request(i % 4, static_cast<uint32_t>(10000 + i)));
    }
  });
  // The detection send thread's part: progress notifications.
  std::vector<std::string> notifications;
  threads.emplace_back([&notifications] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kNotifications; ++i) CmptDetectEventDispatch(1, i, kNotifications, nullptr);
    while (notifications.size() < static_cast<size_t>(kNotifications) && std::chrono::steady_clock::now() < deadline) {
      char* t = nullptr;
      if (SendMsgExport(&t)) {
        notifications.emplace_back(t);
        std::free(t);
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Takes what the synchronous commands leave on the ring.
  std::thread drain([this, &done] {
    Json::Value none;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      char* t = SyncCmdCall(&none);
      if (t != nullptr) {
        Received(t);
        std::free(t);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (done && got_.size() >= expected_.size()) break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  drain.join();

  std::set<Key> seen;
  for (const std::string& text : got_) {
    const Key key = KeyOf(text);
    SCOPED_TRACE(text);
    auto it = expected_.find(key);
    ASSERT_NE(it, expected_.end());
    EXPECT_TRUE(seen.insert(key).second) << "twice";
    EXPECT_EQ(text, it->second);
  }
  EXPECT_EQ(seen.size(), expected_.size());

  ASSERT_EQ(notifications.size(), static_cast<size_t>(kNotifications));
  for (int i = 0; i < kNotifications; ++i) {
    Json::Value param(Json::objectValue);
    param["current_level"] = static_cast<Json::UInt>(i);
    param["total_level"] = static_cast<Json::UInt>(kNotifications);
    Json::Value n(Json::objectValue);
    n["description"] = "CMPT_DETECT_E_EVT_PROGRESS";
    n["notify"] = 0x13001u;
    n["param"] = param;
    EXPECT_EQ(notifications[static_cast<size_t>(i)], n.toStyledString());
  }
}

}  // namespace
}  // namespace service_test
