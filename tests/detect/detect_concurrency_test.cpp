// Races of the detection: starts and stops in quick succession, concurrent
// first initialisation, and notifications while their service is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "detect/detect_interface.h"
#include "detect_test_util.h"
#include "service/cmpt_notify.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_detect.h"
#include "vex/vex_service.h"

namespace {

using namespace detect_test;

int32_t Ignore(int32_t, int32_t, int32_t, const QosStat*) { return 0; }
int32_t IgnoreToo(int32_t, int32_t, int32_t, const QosStat*) { return 1; }

std::atomic<int> g_send_alive{0};
std::atomic<int> g_recv_alive{0};
std::atomic<int> g_send_started{0};
std::atomic<int> g_recv_started{0};

void* CountingSend(void* arg) {
  g_send_started.fetch_add(1);
  g_send_alive.fetch_add(1);
  static_cast<DetectClient*>(arg)->client_send_thread_continue();
  g_send_alive.fetch_sub(1);
  return nullptr;
}

void* CountingRecv(void* arg) {
  g_recv_started.fetch_add(1);
  g_recv_alive.fetch_add(1);
  static_cast<DetectClient*>(arg)->client_recv_thread();
  g_recv_alive.fetch_sub(1);
  return nullptr;
}

// First in this program, so that it really is the first initialisation.
TEST(DetectConcurrencyTest, ConcurrentFirstInitCreatesOneClientAndOneServer) {
  ASSERT_EQ(g_detect_client.load(), nullptr);
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<DetectClient*> clients(kThreads);
  std::vector<DetectServer*> servers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_EQ(vex_detect_init(i % 2 ? Ignore : IgnoreToo), VEX_DETECT_OK);
      servers[i] = g_detect_server.load();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  threads.clear();
  // The client comes with the first start, once, whichever thread starts.
  EXPECT_EQ(g_detect_client.load(), nullptr);
  UdpSocket silent;
  go.store(false);
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (vex_detect_start_client_continue("127.0.0.1", silent.port(), 0, 1, 200) == VEX_DETECT_OK) ++started;
      clients[i] = g_detect_client.load();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  vex_detect_stop_client();
  EXPECT_EQ(started.load(), 1);
  ASSERT_NE(clients[0], nullptr);
  ASSERT_NE(servers[0], nullptr);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(clients[i], clients[0]);
    EXPECT_EQ(servers[i], servers[0]);
  }
  EXPECT_TRUE(clients[0]->callback() == Ignore || clients[0]->callback() == IgnoreToo);
}

TEST(DetectConcurrencyTest, StopThenStartAThousandTimesLeavesOnePairOfThreads) {
  DetectServer server;
  ASSERT_EQ(server.start_server(0, ServerEntry), VEX_DETECT_OK);
  uint16_t port = server.bound_port();
  auto client = std::make_unique<DetectClient>(Ignore);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(client->start_client("127.0.0.1", port, 0, CountingSend, CountingRecv, 5, 200), VEX_DETECT_OK) << i;
    client->stop_client();
  }
  ASSERT_EQ(client->start_client("127.0.0.1", port, 0, CountingSend, CountingRecv, 5, 200), VEX_DETECT_OK);
  ASSERT_TRUE(WaitFor([] { return g_send_started.load() == 1001 && g_recv_started.load() == 1001; }, 5000));
  EXPECT_EQ(g_send_alive.load(), 1);
  EXPECT_EQ(g_recv_alive.load(), 1);
  client->stop_client();
  EXPECT_EQ(g_send_alive.load(), 0);
  EXPECT_EQ(g_recv_alive.load(), 0);
  server.stop_server();
}

TEST(DetectConcurrencyTest, StartsAndStopsFromSeveralThreads) {
  DetectServer server;
  ASSERT_EQ(server.start_server(0, ServerEntry), VEX_DETECT_OK);
  uint16_t port = server.bound_port();
  auto client = std::make_unique<DetectClient>(Ignore);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t == 0) {
          client->stop_client();
        } else {
          int32_t rc = client->start_client("127.0.0.1", port, 0, CountingSend, CountingRecv, t, 200);
          EXPECT_TRUE(rc == VEX_DETECT_OK || rc == VEX_DETECT_ALREADY_STARTED) << rc;
          if (rc == VEX_DETECT_OK) started.fetch_add(1);
          (void)client->progress();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  client->stop_client();
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(g_send_alive.load(), 0);
  EXPECT_EQ(g_recv_alive.load(), 0);
  // The server's own start and stop, raced the same way.
  std::vector<std::thread> srv;
  for (int t = 0; t < 2; ++t) {
    srv.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t == 0) {
          server.stop_server();
        } else {
          int32_t rc = server.start_server(0, ServerEntry);
          EXPECT_TRUE(rc == VEX_DETECT_OK || rc == VEX_DETECT_ALREADY_STARTED) << rc;
        }
      }
    });
  }
  for (auto& th : srv) th.join();
  server.stop_server();
}

TEST(DetectConcurrencyTest, NotificationWhileItsServiceIsDestroyed) {
  QosStat stat{};
  for (int iter = 0; iter < 100; ++iter) {
    auto* service = new vexCmptService();
    CmptSetNotifyService(service);
    std::atomic<bool> keep_going{true};
    std::atomic<int> sent{0};
    std::thread detector([&] {
      while (keep_going.load()) {
        CmptDetectEventDispatch(2, 1, 5, &stat);
        sent.fetch_add(1);
      }
    });
    while (sent.load() < iter % 7) std::this_thread::yield();
    delete service;  // clears the receiver first
    // The race is only tried if notifications go on after the destruction:
    // they must find no receiver (a use of the freed service is what the
    // sanitizer builds catch) and still return 0.
    const int at_delete = sent.load();
    ASSERT_TRUE(WaitFor([&] { return sent.load() >= at_delete + 10; }, 5000));
    keep_going.store(false);
    detector.join();
    EXPECT_EQ(CmptDetectEventDispatch(2, 1, 5, &stat), 0);
    EXPECT_GE(sent.load(), iter % 7 + 10);
  }
}

TEST(DetectConcurrencyTest, NotificationWhileTheWorkerDestroysTheService) {
  QosStat stat{};
  for (int iter = 0; iter < 20; ++iter) {
    CmptServiceResetForTest();
    ASSERT_EQ(ServiceStartup(), 0);
    ProcessRecvMsg(R"({"cmd":11})");
    std::atomic<bool> keep_going{true};
    std::thread detector([&] {
      while (keep_going.load()) CmptDetectEventDispatch(2, 1, 5, &stat);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ServiceShutDown();
    ASSERT_TRUE(WaitFor([] { return g_cmpt_service.load() == nullptr; }, 5000));
    keep_going.store(false);
    detector.join();
  }
  CmptServiceResetForTest();
}

}  // namespace
