// The two measurement loops over a scripted clock and scripted readings, so
// that sample counts, averages and failure paths are exact and take no time.
#include "sysusage/sys_usage.h"

#include "platform/osad_fault.h"
#include "vex/vex_usage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A scripted system. The wall clock (the adapter's, scripted through its fault
// seam) advances only when the loops wait or sleep, by the nominal time plus a
// little overhead, as a real wait would.
struct FakeSystem {
  int64_t ms = 1000000;  // wall clock in milliseconds; its seconds are what the loops see
  int64_t overhead_ms = 2;

  std::vector<SysCpuTimes> cpu;  // readings in order; the last repeats
  size_t cpu_reads = 0;
  int cpu_fail_at = -1;  // index of the reading that fails

  std::vector<uint32_t> mem;
  size_t mem_reads = 0;
  int mem_fail_at = -1;

  int waits = 0;  // timer waits and sleeps together
  int wait_fail_at = -1;
  int jump_after_wait = -1;  // after this wait the clock jumps by jump_ms
  int64_t jump_ms = 0;

  FakeSystem() { Publish(); }
  ~FakeSystem() { osad_fault::Reset(); }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  void SetMs(int64_t value) {
    ms = value;
    Publish();
  }
  void Publish() const { osad_fault::SetWallClockMs(ms); }
  void StartAtFraction(int64_t fraction_ms) { SetMs(1000000 + fraction_ms); }

  static FakeSystem& Of(void* ctx) { return *static_cast<FakeSystem*>(ctx); }

  void Advance(int64_t nominal) {
    int64_t next = ms + nominal + overhead_ms;
    if (waits == jump_after_wait) next += jump_ms;
    SetMs(next);
    ++waits;
  }

  SysUsageSources Sources() {
    SysUsageSources s{};
    s.ctx = this;
    s.wait_second = [](void* ctx) -> bool {
      FakeSystem& f = Of(ctx);
      if (f.waits == f.wait_fail_at) return false;
      f.Advance(1000);
      return true;
    };
    s.read_cpu = [](void* ctx, SysCpuTimes* out) -> bool {
      FakeSystem& f = Of(ctx);
      const size_t i = f.cpu_reads++;
      if (static_cast<int>(i) == f.cpu_fail_at || f.cpu.empty()) return false;
      *out = f.cpu[i < f.cpu.size() ? i : f.cpu.size() - 1];
      return true;
    };
    s.sleep_half_second = [](void* ctx) -> bool {
      Of(ctx).Advance(500);
      return true;
    };
    s.read_mem = [](void* ctx, uint32_t* load) -> bool {
      FakeSystem& f = Of(ctx);
      const size_t i = f.mem_reads++;
      if (static_cast<int>(i) == f.mem_fail_at || f.mem.empty()) return false;
      *load = f.mem[i < f.mem.size() ? i : f.mem.size() - 1];
      return true;
    };
    return s;
  }
};

// Readings whose successive samples are the given percentages: each step adds
// 100 units of total time, `busy` of them busy.
std::vector<SysCpuTimes> ReadingsFor(const std::vector<uint64_t>& samples) {
  std::vector<SysCpuTimes> r{{1000, 3000, 500}};
  for (uint64_t busy : samples) {
    SysCpuTimes t = r.back();
    t.idle += 100 - busy;
    t.kernel += 100 - busy + busy / 2;
    t.user += busy - busy / 2;
    r.push_back(t);
  }
  return r;
}

constexpr uint64_t kUntouched = 4242;

TEST(CpuMeasureTest, OneSamplePerSecondOfTheWindow) {
  struct Case {
    uint32_t interval;
    int64_t start_fraction_ms;
    size_t samples;
  };
  // A start just before the second changes loses one sample: the overhead of
  // the waits carries the clock past the window one wait early.
  for (const Case& c : {Case{1, 0, 1}, Case{1, 999, 1}, Case{3, 0, 3}, Case{3, 500, 3},
                        Case{3, 997, 2}}) {
    FakeSystem f;
    f.StartAtFraction(c.start_fraction_ms);
    f.cpu = ReadingsFor({50, 50, 50, 50});
    uint64_t usage = kUntouched;
    EXPECT_EQ(SysMeasureCpuUsage(c.interval, &usage, f.Sources()), VEX_USAGE_OK);
    EXPECT_EQ(f.waits, static_cast<int>(c.samples)) << c.interval << "/" << c.start_fraction_ms;
    EXPECT_EQ(f.cpu_reads, c.samples + 1);
    EXPECT_EQ(usage, 50u);
  }
}

TEST(CpuMeasureTest, AverageOfTruncatedSamplesIsTruncated) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t average;
  };
  for (const Case& c : {Case{{33, 34}, 33}, Case{{100, 0, 0}, 33}, Case{{99, 100}, 99},
                        Case{{0, 0, 0, 0}, 0}, Case{{100, 100, 100}, 100}}) {
    FakeSystem f;
    f.cpu = ReadingsFor(c.samples);
    uint64_t usage = kUntouched;
    ASSERT_EQ(SysMeasureCpuUsage(static_cast<uint32_t>(c.samples.size()), &usage, f.Sources()), VEX_USAGE_OK);
    EXPECT_EQ(f.waits, static_cast<int>(c.samples.size()));
    EXPECT_EQ(usage, c.average);
  }
}

TEST(CpuMeasureTest, CountersThatDoNotMoveGiveZero) {
  FakeSystem f;
  f.cpu = {{500, 900, 300}};  // every reading the same: total difference 0
  uint64_t usage = kUntouched;
  ASSERT_EQ(SysMeasureCpuUsage(2, &usage, f.Sources()), VEX_USAGE_OK);
  EXPECT_EQ(usage, 0u);
}

TEST(CpuMeasureTest, FailuresLeaveTheResultUntouched) {
  struct Case {
    const char* what;
    uint32_t interval;
    int cpu_fail_at;
    int wait_fail_at;
    int waits;  // waits made before giving up
  };
  for (const Case& c : {Case{"window 0", 0, -1, -1, 0}, Case{"first reading", 3, 0, -1, 0},
                        Case{"later reading", 3, 2, -1, 2}, Case{"first wait", 3, -1, 0, 0},
                        Case{"later wait", 3, -1, 1, 1}}) {
    FakeSystem f;
    f.cpu = ReadingsFor({10, 20, 30});
    f.cpu_fail_at = c.cpu_fail_at;
    f.wait_fail_at = c.wait_fail_at;
    uint64_t usage = kUntouched;
    EXPECT_EQ(SysMeasureCpuUsage(c.interval, &usage, f.Sources()), VEX_USAGE_FAILED) << c.what;
    EXPECT_EQ(usage, kUntouched) << c.what;
    EXPECT_EQ(f.waits, c.waits) << c.what;
  }
}

TEST(CpuMeasureTest, NullResultPlaceFailsWithoutMeasuring) {
  FakeSystem f;
  f.cpu = ReadingsFor({10});
  EXPECT_EQ(SysMeasureCpuUsage(1, nullptr, f.Sources()), VEX_USAGE_FAILED);
  EXPECT_EQ(f.cpu_reads, 0u);
  EXPECT_EQ(f.waits, 0);
}

TEST(CpuMeasureTest, ClockSetBackLengthensTheWindow) {
  FakeSystem f;
  f.cpu = ReadingsFor({40, 40, 40, 40, 40, 40});
  f.jump_after_wait = 0;  // after the first wait the clock goes back 3 seconds
  f.jump_ms = -3000;
  uint64_t usage = kUntouched;
  ASSERT_EQ(SysMeasureCpuUsage(2, &usage, f.Sources()), VEX_USAGE_OK);
  // Elapsed after each wait: -2, -1, 0, 1, 2.
  EXPECT_EQ(f.waits, 5);
  EXPECT_EQ(usage, 40u);
}

TEST(CpuMeasureTest, WindowAlreadyPassedGivesNoSample) {
  FakeSystem f;
  f.cpu = ReadingsFor({10});
  // The clock is read once before the first reading and again at the first
  // test; a jump between them past the window leaves no sample.
  SysUsageSources s = f.Sources();
  s.read_cpu = [](void* ctx, SysCpuTimes* out) -> bool {
    FakeSystem& fs = FakeSystem::Of(ctx);
    fs.SetMs(fs.ms + 5000);
    *out = fs.cpu[0];
    return true;
  };
  uint64_t usage = kUntouched;
  EXPECT_EQ(SysMeasureCpuUsage(2, &usage, s), VEX_USAGE_FAILED);
  EXPECT_EQ(usage, kUntouched);
  EXPECT_EQ(f.waits, 0);
}

TEST(MemoryMeasureTest, AboutTwoSamplesPerSecond) {
  struct Case {
    uint32_t interval;
    int64_t start_fraction_ms;
    int samples;
  };
  // The test follows each sample, so a window of N seconds takes 2N samples
  // when it starts early in a second and 2N - 1 when it starts in its second
  // half.
  for (const Case& c : {Case{1, 0, 2}, Case{1, 400, 2}, Case{1, 600, 1}, Case{2, 100, 4},
                        Case{2, 700, 3}}) {
    FakeSystem f;
    f.StartAtFraction(c.start_fraction_ms);
    f.mem = {60};
    uint64_t usage = kUntouched;
    EXPECT_EQ(SysMeasureMemoryUsage(c.interval, &usage, f.Sources()), VEX_USAGE_OK);
    EXPECT_EQ(f.waits, c.samples) << c.interval << "/" << c.start_fraction_ms;
    EXPECT_EQ(static_cast<int>(f.mem_reads), c.samples);
    EXPECT_EQ(usage, 60u);
  }
}

TEST(MemoryMeasureTest, AverageIsTruncated) {
  FakeSystem f;
  f.mem = {40, 41, 41, 41};  // 163 / 4 = 40.75
  uint64_t usage = kUntouched;
  ASSERT_EQ(SysMeasureMemoryUsage(2, &usage, f.Sources()), VEX_USAGE_OK);
  ASSERT_EQ(f.mem_reads, 4u);
  EXPECT_EQ(usage, 40u);
}

TEST(MemoryMeasureTest, FailuresLeaveTheResultUntouched) {
  struct Case {
    const char* what;
    uint32_t interval;
    int mem_fail_at;
    int sleeps;
  };
  for (const Case& c : {Case{"window 0", 0, -1, 0}, Case{"first reading", 2, 0, 1},
                        Case{"later reading", 2, 2, 3}}) {
    FakeSystem f;
    f.mem = {50};
    f.mem_fail_at = c.mem_fail_at;
    uint64_t usage = kUntouched;
    EXPECT_EQ(SysMeasureMemoryUsage(c.interval, &usage, f.Sources()), VEX_USAGE_FAILED) << c.what;
    EXPECT_EQ(usage, kUntouched) << c.what;
    EXPECT_EQ(f.waits, c.sleeps) << c.what;
  }
  FakeSystem f;
  f.mem = {50};
  EXPECT_EQ(SysMeasureMemoryUsage(1, nullptr, f.Sources()), VEX_USAGE_FAILED);
  EXPECT_EQ(f.waits, 0);
}

TEST(MemoryMeasureTest, ClockSetBackLengthensTheWindow) {
  FakeSystem f;
  f.StartAtFraction(0);
  f.mem = {20};
  f.jump_after_wait = 0;
  f.jump_ms = -2000;
  uint64_t usage = kUntouched;
  ASSERT_EQ(SysMeasureMemoryUsage(1, &usage, f.Sources()), VEX_USAGE_OK);
  // Clock after each sleep (ms past the start): 502-2000, then +502 each
  // time until it is a whole second past the start: 6 samples.
  EXPECT_EQ(f.waits, 6);
}

}  // namespace
