// Commands 9 and 10 through the message service.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "clock_margin.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "service/service_test_access.h"
#include "vex/vex_service.h"
#include "vex/vex_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

class UsageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { CmptServiceResetForTest(); }
  void TearDown() override { CmptServiceResetForTest(); }

  // The one reply a command run on this thread left, parsed.
  static Json::Value Run(const std::string& text) {
    ProcessRecvMsg(text.c_str());
    Json::Value reply = Next();
    char* extra = nullptr;
    EXPECT_FALSE(SendMsgExport(&extra)) << "more than one reply: " << extra;
    std::free(extra);
    return reply;
  }

  static Json::Value Next() {
    char* out = nullptr;
    if (!SendMsgExport(&out)) {
      ADD_FAILURE() << "no reply";
      return Json::Value();
    }
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(out, v)) << out;
    std::free(out);
    return v;
  }
};

TEST_F(UsageCommandTest, NoWindowIsAnsweredWithResultOne) {
  struct Case {
    const char* text;
    const char* description;
    const char* member;
    uint32_t rsp;
  };
  for (const Case& c : {
           Case{R"({"cmd":9,"param":{"time_interval":0}})", "vex_cmpt_get_cpu_usage", "cpu_usage", 9},
           Case{R"({"cmd":9,"param":{}})", "vex_cmpt_get_cpu_usage", "cpu_usage", 9},
           Case{R"({"cmd":9})", "vex_cmpt_get_cpu_usage", "cpu_usage", 9},
           Case{R"({"cmd":10,"param":{"time_interval":0}})", "vex_cmpt_get_meomory_usage", "memory_usage", 10},
           Case{R"({"cmd":10,"description":"d","sno":3,"param":{}})", "vex_cmpt_get_meomory_usage",
                "memory_usage", 10},
           Case{R"({"cmd":65546,"param":{"time_interval":0.5}})", "vex_cmpt_get_meomory_usage",
                "memory_usage", 65546},
       }) {
    const auto start = Clock::now();
    Json::Value r = Run(c.text);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << c.text;
    EXPECT_EQ(r["description"].asString(), c.description) << c.text;
    EXPECT_EQ(r["rsp"].asUInt(), c.rsp) << c.text;
    EXPECT_EQ(r["result"].asInt(), VEX_USAGE_FAILED) << c.text;
    ASSERT_TRUE(r["param"].isObject()) << c.text;
    EXPECT_EQ(r["param"].getMemberNames().size(), 1u) << c.text;
    EXPECT_TRUE(r["param"][c.member].isUInt64()) << c.text;
    EXPECT_EQ(r["param"][c.member].asUInt64(), 0u) << c.text;
    EXPECT_FALSE(r.isMember("sno")) << c.text;
    EXPECT_FALSE(r.isMember("reason")) << c.text;
  }
}

TEST_F(UsageCommandTest, WrongTypesGetTheErrorReply) {
  struct Case {
    const char* text;
    const char* description;
    uint32_t rsp;
    const char* reason_end;
  };
  for (const Case& c : {
           Case{R"({"cmd":9,"description":"x","param":{"time_interval":"1"}})", "x", 9,
                "Value is not convertible to UInt."},
           Case{R"({"cmd":10,"description":"y","param":{"time_interval":-1}})", "y", 10, ""},
           Case{R"({"cmd":9,"description":"z","param":[1]})", "z", 9, ""},
       }) {
    testing::internal::CaptureStdout();
    Json::Value r = Run(c.text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("some parameter of ", 0), 0u) << out;
    EXPECT_EQ(r["description"].asString(), c.description) << c.text;
    EXPECT_EQ(r["rsp"].asUInt(), c.rsp) << c.text;
    EXPECT_EQ(r["result"].asInt(), VEX_USAGE_FAILED) << c.text;
    EXPECT_FALSE(r.isMember("param")) << c.text;
    const std::string reason = r["reason"].asString();
    EXPECT_EQ(reason.rfind("some param is not correct! ", 0), 0u) << reason;
    const std::string end = c.reason_end;
    ASSERT_GE(reason.size(), end.size());
    EXPECT_EQ(reason.substr(reason.size() - end.size()), end) << reason;
  }
}

TEST_F(UsageCommandTest, OneSecondWindowIsMeasured) {
  // Both commands at once on two host threads, so the test takes one second.
  // The reply's description is the export's name whatever the request says,
  // and a handler-built reply carries no "sno".
  AwayFromSecondChange();
  std::thread mem([] {
    ProcessRecvMsg(R"({"cmd":10,"description":"m","sno":8,"param":{"time_interval":1}})");
  });
  const auto start = Clock::now();
  ProcessRecvMsg(R"({"cmd":9,"description":"x","sno":7,"param":{"time_interval":1}})");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  mem.join();

  bool seen_cpu = false, seen_mem = false;
  for (int i = 0; i < 2; ++i) {
    Json::Value r = Next();
    const bool cpu = r["rsp"].asUInt() == 9;
    (cpu ? seen_cpu : seen_mem) = true;
    EXPECT_EQ(r["description"].asString(), cpu ? "vex_cmpt_get_cpu_usage" : "vex_cmpt_get_meomory_usage");
    EXPECT_EQ(r["result"].asInt(), VEX_USAGE_OK);
    EXPECT_FALSE(r.isMember("sno"));
    const Json::Value& v = r["param"][cpu ? "cpu_usage" : "memory_usage"];
    ASSERT_TRUE(v.isUInt64());
    EXPECT_LE(v.asUInt64(), 100u);
  }
  EXPECT_TRUE(seen_cpu && seen_mem);
}

// A measuring command holds the worker for its whole window: a command posted
// behind it is answered only when the window is over.
TEST_F(UsageCommandTest, WindowHoldsTheWorker) {
  ASSERT_EQ(ServiceStartup(), 0);
  // Start just after the seconds clock changed, so that a window of 2 takes
  // two whole samples rather than possibly one.
  JustAfterSecondChange();

  const std::string cpu = R"({"cmd":9,"param":{"time_interval":2}})";
  const std::string mem = R"({"cmd":10,"param":{"time_interval":0}})";
  const auto start = Clock::now();
  RecvMsgImport(cpu.data(), static_cast<uint32_t>(cpu.size()));
  RecvMsgImport(mem.data(), static_cast<uint32_t>(mem.size()));

  Clock::duration arrival[2] = {};
  Json::Value replies[2];
  int got = 0;
  const auto deadline = start + std::chrono::seconds(6);
  while (got < 2 && Clock::now() < deadline) {
    char* out = nullptr;
    if (SendMsgExport(&out)) {
      arrival[got] = Clock::now() - start;
      Json::Reader reader;
      EXPECT_TRUE(reader.parse(out, replies[got]));
      std::free(out);
      ++got;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(got, 2);
  EXPECT_EQ(replies[0]["rsp"].asUInt(), 9u);
  EXPECT_EQ(replies[0]["result"].asInt(), VEX_USAGE_OK);
  EXPECT_EQ(replies[1]["rsp"].asUInt(), 10u);
  EXPECT_EQ(replies[1]["result"].asInt(), VEX_USAGE_FAILED);
  EXPECT_GE(arrival[1], std::chrono::milliseconds(1950));
  EXPECT_LT(arrival[1], std::chrono::milliseconds(4000));
  // Once the window is over the next command follows within a few passes.
  EXPECT_LT(arrival[1] - arrival[0], std::chrono::milliseconds(500));
}

// Polls `done` until it holds or `timeout_ms` passed.
template <typename Pred>
bool WaitFor(Pred done, int timeout_ms = 3000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A window of 136 years is accepted, but shutting the service down ends it:
// on the worker, and on host threads inside ProcessRecvMsg or SyncCmdCall,
// whose entry points the object's destruction waits for. The interrupted
// command is answered as a failed sample. (The stop event is level-triggered,
// so a shutdown that comes before the wait has begun ends it as well.)
using UsageShutdownConcurrencyTest = UsageCommandTest;

TEST_F(UsageShutdownConcurrencyTest, ShutdownEndsALongWindowAtOnce) {
  enum class Path { kWorker, kProcessRecvMsg, kSyncCmdCall };
  struct Case {
    const char* name;
    Path path;
    uint32_t cmd;
    const char* member;
  };
  for (const Case& c : {
           Case{"CpuOnWorker", Path::kWorker, 9, "cpu_usage"},
           Case{"MemoryOnWorker", Path::kWorker, 10, "memory_usage"},
           Case{"CpuInProcessRecvMsg", Path::kProcessRecvMsg, 9, "cpu_usage"},
           Case{"MemoryInSyncCmdCall", Path::kSyncCmdCall, 10, "memory_usage"},
       }) {
    SCOPED_TRACE(c.name);
    CmptServiceResetForTest();
    const std::string text =
        R"({"cmd":)" + std::to_string(c.cmd) + R"(,"param":{"time_interval":4294967295}})";
    std::atomic<bool> returned{false};
    std::string reply;
    std::thread host;
    if (c.path == Path::kWorker) {
      ASSERT_EQ(ServiceStartup(), 0);
      RecvMsgImport(text.data(), static_cast<uint32_t>(text.size()));
      // Popped: the worker is inside the command.
      ASSERT_TRUE(WaitFor([] { return ServiceTestAccess::Queue(*g_cmpt_service.load()).in().Count() == 0; }));
    } else {
      if (c.path == Path::kProcessRecvMsg) ProcessRecvMsg("{}");  // the object, without a worker
      host = std::thread([&] {
        if (c.path == Path::kProcessRecvMsg) {
          ProcessRecvMsg(text.c_str());
          char* out = nullptr;
          if (SendMsgExport(&out)) reply = out;
          std::free(out);
        } else {
          Json::Value req;
          Json::Reader reader;
          reader.parse(text, req);
          char* out = SyncCmdCall(&req);
          if (out != nullptr) reply = out;
          std::free(out);
        }
        returned = true;
      });
      // SyncCmdCall creates the object itself and starts a worker, which
      // destroys the object at the shutdown; it sets the sync mode once it
      // holds the object, so that is what to wait for.
      if (c.path == Path::kSyncCmdCall) {
        ASSERT_TRUE(WaitFor([] {
          vexCmptService* s = g_cmpt_service.load();
          return s != nullptr && ServiceTestAccess::SyncMode(*s).load();
        }));
      }
    }
    ServiceShutDown();
    if (c.path != Path::kWorker) {
      EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
      host.join();
      Json::Value r;
      Json::Reader reader;
      ASSERT_TRUE(reader.parse(reply, r)) << reply;
      EXPECT_EQ(r["rsp"].asUInt(), c.cmd);
      EXPECT_EQ(r["result"].asInt(), VEX_USAGE_FAILED);
      EXPECT_EQ(r["param"][c.member].asUInt64(), 0u);
    }
    // Without a worker nothing destroys the object; with one, it is gone
    // once the interrupted pass is over.
    if (c.path != Path::kProcessRecvMsg) {
      EXPECT_TRUE(WaitFor([] { return g_cmpt_service.load() == nullptr; }));
    }
  }
}

// A shutdown before the worker was started must not cut short the windows of
// the worker that a later start brings.
TEST_F(UsageCommandTest, StartAfterShutdownMeasuresAgain) {
  ProcessRecvMsg("{}");
  ServiceShutDown();
  ASSERT_EQ(ServiceStartup(), 0);
  AwayFromSecondChange();
  ProcessRecvMsg(R"({"cmd":10,"param":{"time_interval":1}})");
  Json::Value r = Next();
  EXPECT_EQ(r["result"].asInt(), VEX_USAGE_OK);
}

}  // namespace
