#include <chrono>
#include <thread>

#include "service_fixture.h"

namespace service_test {
namespace {

using LifecycleTest = ServiceFixture;

bool WaitForObjectGone(int timeout_ms = 2000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (g_cmpt_service.load() != nullptr) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(LifecycleTest, IdleDropsPostsAndHasNothingToHandOut) {
  Post(R"({"cmd":1})");
  char* t = nullptr;
  EXPECT_FALSE(SendMsgExport(&t));
  EXPECT_EQ(g_cmpt_service.load(), nullptr);
  // A post before the start is gone for good, not waiting.
  ASSERT_EQ(ServiceStartup(), 0);
  EXPECT_TRUE(Collect(1, 100).empty());
}

TEST_F(LifecycleTest, ProcessRecvMsgCreatesObjectWithoutWorker) {
  ProcessRecvMsg(R"({"cmd":4})");
  EXPECT_NE(g_cmpt_service.load(), nullptr);
  EXPECT_EQ(g_cmpt_thread, 0u);
  ASSERT_EQ(Collect(1).size(), 1u);
  // Posted texts now wait for a worker...
  Post(R"({"cmd":5})");
  EXPECT_TRUE(Collect(1, 50).empty());
  // ...and run once it starts.
  ASSERT_EQ(ServiceStartup(), 0);
  auto r = Collect(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Parse(r[0])["rsp"].asUInt(), 5u);
  ProcessRecvMsg(nullptr);  // nothing
}

TEST_F(LifecycleTest, SecondStartupStartsNoSecondWorker) {
  ASSERT_EQ(ServiceStartup(), 0);
  OSAD_PthreadId first = g_cmpt_thread;
  vexCmptService* object = g_cmpt_service.load();
  EXPECT_EQ(ServiceStartup(), 0);
  EXPECT_EQ(g_cmpt_thread, first);
  EXPECT_EQ(g_cmpt_service.load(), object);
}

TEST_F(LifecycleTest, ShutdownRightAfterStartupStopsWorker) {
  ASSERT_EQ(ServiceStartup(), 0);
  ServiceShutDown();
  ASSERT_TRUE(WaitForObjectGone());
  char* t = nullptr;
  EXPECT_FALSE(SendMsgExport(&t));
}

TEST_F(LifecycleTest, EndedServiceCannotStartAgain) {
  ASSERT_EQ(ServiceStartup(), 0);
  Post(R"({"cmd":2})");
  ASSERT_EQ(Collect(1).size(), 1u);
  ServiceShutDown();
  ASSERT_TRUE(WaitForObjectGone());
  EXPECT_EQ(ServiceStartup(), 0);
  EXPECT_EQ(g_cmpt_service.load(), nullptr);
  Json::Value req;
  req["cmd"] = 2;
  EXPECT_EQ(SyncCmdCall(&req), nullptr);
  Post(R"({"cmd":2})");
  char* t = nullptr;
  EXPECT_FALSE(SendMsgExport(&t));
  // A direct run still creates an object, which no worker serves.
  ProcessRecvMsg(R"({"cmd":3})");
  EXPECT_NE(g_cmpt_service.load(), nullptr);
  EXPECT_EQ(Collect(1).size(), 1u);
}

TEST_F(LifecycleTest, FailedThreadCreationIsReportedAndRetried) {
  osad_fault::FailNext(osad_fault::kThread, 1, 11);
  EXPECT_EQ(ServiceStartup(), 11);
  EXPECT_NE(g_cmpt_service.load(), nullptr);  // the object stays
  EXPECT_EQ(ServiceStartup(), 0);             // the id stayed 0, so it tries again
  EXPECT_NE(g_cmpt_thread, 0u);
  Post(R"({"cmd":6})");
  EXPECT_EQ(Collect(1).size(), 1u);
}

TEST_F(LifecycleTest, SyncCmdCallOnFreshLibraryStartsServiceAndAnswers) {
  std::string reply = Sync(R"({"cmd":7,"sno":3})");
  EXPECT_NE(g_cmpt_thread, 0u);
  Json::Value v = Parse(reply);
  EXPECT_EQ(v["rsp"].asUInt(), 7u);
  EXPECT_EQ(v["sno"].asUInt(), 3u);
}

TEST_F(LifecycleTest, BacklogDrainsOneTextPerPass) {
  ASSERT_EQ(ServiceStartup(), 0);
  for (int i = 0; i < 40; ++i) Post(R"({"cmd":1})");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Collect(40, 5000).size(), 40u);
  // 40 passes of at least 5 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST_F(LifecycleTest, SendMsgExportLeavesOutPlaceOnEmptyRing) {
  ASSERT_EQ(ServiceStartup(), 0);
  char marker;
  char* out = &marker;
  EXPECT_FALSE(SendMsgExport(&out));
  EXPECT_EQ(out, &marker);
  EXPECT_FALSE(SendMsgExport(nullptr));
}

TEST_F(LifecycleTest, FullInboundRingRefusesThe1025thPost) {
  ProcessRecvMsg(R"({"cmd":1})");  // object without worker, so nothing drains
  Collect(1);
  for (int i = 0; i < 1025; ++i) Post(R"({"cmd":2})");
  EXPECT_EQ(ServiceTestAccess::Queue(*g_cmpt_service.load()).in().Count(), 1024u);
}

}  // namespace
}  // namespace service_test
