// The readers of the running system, the timer, and the exports' own checks.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "clock_margin.h"
#include "platform/osad_fault.h"
#include "sysusage/sys_usage.h"
#include "vex/vex_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int64_t ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class UsageRealTest : public ::testing::Test {
 protected:
  void TearDown() override { osad_fault::Reset(); }
};

TEST_F(UsageRealTest, ReadsTheSystemsCounters) {
  SysCpuTimes a{}, b{};
  ASSERT_TRUE(SysGetSystemTimes(&a));
  EXPECT_GE(a.kernel, a.idle);  // kernel time includes idle time
  EXPECT_GT(a.kernel + a.user, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(SysGetSystemTimes(&b));
  EXPECT_GE(b.kernel + b.user, a.kernel + a.user);
  EXPECT_LE(SysCpuSamplePercent(a, b), 100u);

  uint32_t load = 1000;
  ASSERT_TRUE(SysGetMemoryLoad(&load));
  EXPECT_GT(load, 0u);
  EXPECT_LE(load, 100u);
}

TEST_F(UsageRealTest, UnreadableFileFails) {
  SysCpuTimes t{1, 2, 3};
  osad_fault::FailNext(osad_fault::kOpen);
  EXPECT_FALSE(SysGetSystemTimes(&t));
  EXPECT_EQ(t.kernel, 2u);
  uint32_t load = 77;
  osad_fault::FailNext(osad_fault::kOpen);
  EXPECT_FALSE(SysGetMemoryLoad(&load));
  EXPECT_EQ(load, 77u);

  // Through the exports: the processor figure fails before any wait, the
  // memory figure at its first sample.
  uint64_t usage = 55;
  osad_fault::FailNext(osad_fault::kOpen);
  const auto start = Clock::now();
  EXPECT_EQ(vex_cmpt_get_cpu_usage(5, &usage), VEX_USAGE_FAILED);
  EXPECT_LT(MsSince(start), 500);
  osad_fault::FailNext(osad_fault::kOpen);
  EXPECT_EQ(vex_cmpt_get_meomory_usage(5, &usage), VEX_USAGE_FAILED);
  EXPECT_EQ(usage, 55u);
}

TEST_F(UsageRealTest, TimerWaitSleepsInsteadOfSpinning) {
  SysTimerEvent timer;
  ASSERT_TRUE(timer.Valid());
  const auto start = Clock::now();
  const int64_t cpu_before = ThreadCpuMs();
  ASSERT_TRUE(timer.WaitTimeout(300));
  const int64_t cpu_used = ThreadCpuMs() - cpu_before;
  const int64_t waited = MsSince(start);
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 3000);
  // A spinning wait would burn about as much processor time as it waited.
  EXPECT_LT(cpu_used, 100);
  EXPECT_TRUE(timer.WaitTimeout(0));
}

// A timer on a stop event waits its time while the event is clear, ends as a
// failed wait once it is signalled (also when it was signalled first), and
// waits again after a reset.
TEST_F(UsageRealTest, StopEventEndsTheWait) {
  OSAD_Event* stop = OSAD_EventCreate();
  ASSERT_NE(stop, nullptr);
  {
    SysTimerEvent timer(stop);
    ASSERT_TRUE(timer.Valid());
    EXPECT_TRUE(timer.WaitTimeout(20));
    std::thread signaller([stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      OSAD_EventSet(stop);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(timer.WaitTimeout(60000));
    EXPECT_LT(MsSince(start), 5000);
    signaller.join();
    EXPECT_FALSE(timer.WaitTimeout(60000));  // stays signalled
    uint64_t usage = 7;
    EXPECT_EQ(SysCpuUsage(4294967295u, &usage, stop), VEX_USAGE_FAILED);
    EXPECT_EQ(SysMemoryUsage(4294967295u, &usage, stop), VEX_USAGE_FAILED);
    EXPECT_EQ(usage, 7u);
    ASSERT_EQ(OSAD_EventReset(stop), 0);
    EXPECT_TRUE(timer.WaitTimeout(20));
  }
  OSAD_EventDestroy(stop);  // the timer borrowed it
}

TEST_F(UsageRealTest, WindowZeroAndNullPlaceFailAtOnce) {
  const auto start = Clock::now();
  uint64_t usage = 99;
  EXPECT_EQ(vex_cmpt_get_cpu_usage(0, &usage), VEX_USAGE_FAILED);
  EXPECT_EQ(vex_cmpt_get_meomory_usage(0, &usage), VEX_USAGE_FAILED);
  EXPECT_EQ(usage, 99u);
  EXPECT_EQ(vex_cmpt_get_cpu_usage(3, nullptr), VEX_USAGE_FAILED);
  EXPECT_EQ(vex_cmpt_get_meomory_usage(3, nullptr), VEX_USAGE_FAILED);
  EXPECT_LT(MsSince(start), 500);
}

// The real sources, counting the samples they give.
struct Counted {
  SysUsageSources real;
  int cpu_samples = -1;  // the first reading is the baseline, not a sample
  int mem_samples = 0;
};

SysUsageSources CountingSources(Counted* c) {
  SysUsageSources s = c->real;
  s.ctx = c;
  s.wait_second = [](void* ctx) { auto* c = static_cast<Counted*>(ctx); return c->real.wait_second(c->real.ctx); };
  s.read_cpu = [](void* ctx, SysCpuTimes* out) {
    auto* c = static_cast<Counted*>(ctx);
    ++c->cpu_samples;
    return c->real.read_cpu(c->real.ctx, out);
  };
  s.sleep_half_second = [](void* ctx) { auto* c = static_cast<Counted*>(ctx); return c->real.sleep_half_second(c->real.ctx); };
  s.read_mem = [](void* ctx, uint32_t* load) {
    auto* c = static_cast<Counted*>(ctx);
    ++c->mem_samples;
    return c->real.read_mem(c->real.ctx, load);
  };
  return s;
}

TEST_F(UsageRealTest, WindowOfOneSecondOnTheRealClock) {
  // Both measurements at once, on two threads, to keep the test at one second.
  SysTimerEvent timer;
  Counted cpu{SysRealSources(&timer)};
  Counted mem{SysRealSources(nullptr)};
  uint64_t cpu_usage = 1000, mem_usage = 1000;
  int32_t cpu_rc = -1, mem_rc = -1;
  int64_t cpu_ms = 0, mem_ms = 0;
  AwayFromSecondChange();
  const auto start = Clock::now();
  std::thread t([&] {
    mem_rc = SysMeasureMemoryUsage(1, &mem_usage, CountingSources(&mem));
    mem_ms = MsSince(start);
  });
  cpu_rc = SysMeasureCpuUsage(1, &cpu_usage, CountingSources(&cpu));
  cpu_ms = MsSince(start);
  t.join();

  ASSERT_EQ(cpu_rc, VEX_USAGE_OK);
  EXPECT_EQ(cpu.cpu_samples, 1);
  EXPECT_LE(cpu_usage, 100u);
  EXPECT_GE(cpu_ms, 1000);
  EXPECT_LT(cpu_ms, 2500);

  ASSERT_EQ(mem_rc, VEX_USAGE_OK);
  // Half-second samples until the whole second changes: one when the window
  // starts in the second half of a second, two otherwise.
  EXPECT_GE(mem.mem_samples, 1);
  EXPECT_LE(mem.mem_samples, 2);
  EXPECT_GT(mem_usage, 0u);
  EXPECT_LE(mem_usage, 100u);
  EXPECT_GE(mem_ms, 500);
  EXPECT_LT(mem_ms, 2500);
}

// Both functions keep everything in locals, so several threads may measure at
// once.
TEST(UsageConcurrencyTest, SeveralThreadsMeasureAtOnce) {
  constexpr int kThreads = 3;
  std::vector<uint64_t> cpu(kThreads, 1000), mem(kThreads, 1000);
  std::vector<int32_t> cpu_rc(kThreads, -1), mem_rc(kThreads, -1);
  std::vector<std::thread> threads;
  AwayFromSecondChange();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { cpu_rc[i] = vex_cmpt_get_cpu_usage(1, &cpu[i]); });
    threads.emplace_back([&, i] { mem_rc[i] = vex_cmpt_get_meomory_usage(1, &mem[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(cpu_rc[i], VEX_USAGE_OK);
    EXPECT_LE(cpu[i], 100u);
    EXPECT_EQ(mem_rc[i], VEX_USAGE_OK);
    EXPECT_LE(mem[i], 100u);
  }
}

}  // namespace
