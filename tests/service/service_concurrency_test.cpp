#include <atomic>
#include <thread>
#include <vector>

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

TEST_F(ServiceConcurrencyTest, EntryPointsRacingShutdownNeverTouchADestroyedObject) {
  for (int round = 0; round < 20; ++round) {
    CmptServiceResetForTest();
    ASSERT_EQ(ServiceStartup(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      while (!stop) Post(R"({"cmd":1})");
    });
    threads.emplace_back([&] {
      while (!stop) Post(R"({"cmd":2})");
    });
    threads.emplace_back([&] {
      while (!stop) {
        char* t = nullptr;
        if (SendMsgExport(&t)) std::free(t);
      }
    });
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&] {
        while (!stop) ProcessRecvMsg(R"({"cmd":3})");
      });
      threads.emplace_back([&] {
        Json::Value req;
        req["cmd"] = 4;
        while (!stop) std::free(SyncCmdCall(&req));
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + round));
    ServiceShutDown();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : threads) t.join();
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

}  // namespace
}  // namespace service_test
