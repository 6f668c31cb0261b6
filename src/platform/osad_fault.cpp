#include <cerrno>
#include <mutex>

#include "platform/osad_fault_state.h"

namespace osad_fault {

std::atomic<bool> g_armed{false};

namespace {

struct Plan {
  int skip = 0;
  int times = 0;
  int err = 0;
  int failed = 0;
};

std::mutex g_lock;
Plan g_plans[kOpCount];
std::atomic<int64_t> g_wall_offset{0};
std::atomic<int64_t> g_mono_offset{0};
constexpr int64_t kRealWallClock = INT64_MIN;
std::atomic<int64_t> g_scripted_wall_ms{kRealWallClock};
std::atomic<LocalTimeFn> g_local_time{nullptr};
std::atomic<uint32_t> g_pid{0};
std::atomic<uint32_t> g_tid{0};

void Arm() { g_armed.store(true, std::memory_order_relaxed); }

}  // namespace

bool ShouldFail(Op op) {
  std::lock_guard<std::mutex> lock(g_lock);
  Plan& p = g_plans[op];
  if (p.times <= 0) return false;
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  --p.times;
  ++p.failed;
  errno = p.err;
  return true;
}

void FailNext(Op op, int times, int err, int skip) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_plans[op].times = times;
  g_plans[op].err = err;
  g_plans[op].skip = skip;
  Arm();
}

int FailedCount(Op op) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_plans[op].failed;
}

void SetWallClockOffsetSec(int64_t seconds) { g_wall_offset.store(seconds); }
void SetMonotonicOffsetMs(int64_t ms) { g_mono_offset.store(ms); }
void SetWallClockMs(int64_t ms) { g_scripted_wall_ms.store(ms); }
void SetLocalTime(LocalTimeFn fn) { g_local_time.store(fn); }
void SetPid(uint32_t pid) { g_pid.store(pid); }
void SetTid(uint32_t tid) { g_tid.store(tid); }

void Reset() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (Plan& p : g_plans) p = Plan{};
  }
  g_armed.store(false, std::memory_order_relaxed);
  g_wall_offset.store(0);
  g_mono_offset.store(0);
  g_scripted_wall_ms.store(kRealWallClock);
  g_local_time.store(nullptr);
  g_pid.store(0);
  g_tid.store(0);
}

int64_t WallOffsetSec() { return g_wall_offset.load(std::memory_order_relaxed); }
bool ScriptedWallMs(int64_t* ms) {
  const int64_t v = g_scripted_wall_ms.load(std::memory_order_relaxed);
  if (v == kRealWallClock) return false;
  *ms = v;
  return true;
}
int64_t MonotonicOffsetMs() { return g_mono_offset.load(std::memory_order_relaxed); }
LocalTimeFn LocalTimeOverride() { return g_local_time.load(std::memory_order_relaxed); }
uint32_t PidOverride() { return g_pid.load(std::memory_order_relaxed); }
uint32_t TidOverride() { return g_tid.load(std::memory_order_relaxed); }

}  // namespace osad_fault
