#include "sysusage/sys_usage.h"

#include <errno.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstring>

#include "platform/osad.h"
#if defined(_WIN32)
#include "platform/osad_sysinfo.h"
#endif

namespace {

#if !defined(_WIN32)
// Reads a /proc text into `buf`. /proc files report no size, so the file is
// read until its end or until the buffer is full; a full buffer is cut back to
// its last line feed so that no half line reaches the parser. The count kept,
// or -1 when the file cannot be opened.
long ReadProcText(const char* path, char* buf, size_t cap) {
  OSAD_FILE file = OSAD_Fopen(path, "rb");
  if (file == OSAD_INVALID_FILE) return -1;
  size_t got = 0;
  while (got < cap) {
    const size_t n = OSAD_Fread(file, buf + got, cap - got);
    if (n == 0) break;
    got += n;
  }
  OSAD_Fclose(file);
  if (got == cap) {
    while (got > 0 && buf[got - 1] != '\n') --got;
  }
  return static_cast<long>(got);
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
#endif

int64_t RealNowSec(void*) { return OSAD_Time64(); }
bool RealWaitSecond(void* ctx) { return static_cast<SysTimerEvent*>(ctx)->WaitTimeout(1000); }
bool RealReadCpu(void*, SysCpuTimes* out) { return SysGetSystemTimes(out); }
void RealSleepHalfSecond(void*) { OSAD_SleepMs(500); }
bool RealReadMem(void*, uint32_t* load) { return SysGetMemoryLoad(load); }

}  // namespace

#if defined(_WIN32)
// Windows reports the three times and the load itself.
bool SysGetSystemTimes(SysCpuTimes* out) {
  if (out == nullptr) return false;
  SysCpuTimes t{};
  if (OSAD_GetSystemTimes(&t.idle, &t.kernel, &t.user) != 0) return false;
  *out = t;
  return true;
}

bool SysGetMemoryLoad(uint32_t* load) {
  if (load == nullptr) return false;
  return OSAD_GetMemoryLoad(load) == 0;
}

// The event's handle is kept in the descriptor's place: Windows keeps handle
// values within 31 bits.
SysTimerEvent::SysTimerEvent() : m_fd(static_cast<int>(OSAD_TimerEventCreate())) {
  if (m_fd == 0) m_fd = -1;
}

SysTimerEvent::~SysTimerEvent() {
  if (m_fd >= 0) OSAD_TimerEventClose(m_fd);
}

bool SysTimerEvent::WaitTimeout(uint32_t ms) {
  if (m_fd < 0) return false;
  return OSAD_TimerEventWait(m_fd, ms) == 0;
}
#else
bool SysGetSystemTimes(SysCpuTimes* out) {
  if (out == nullptr) return false;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  // Only the first line is wanted; the file goes on with one line per
  // processor and long interrupt counts, which are left unread.
  char buf[4096];
  const long len = ReadProcText("/proc/stat", buf, sizeof(buf));
  if (len < 0) return false;
  return SysParseProcStat(buf, static_cast<size_t>(len), static_cast<uint64_t>(ticks), out);
}

bool SysGetMemoryLoad(uint32_t* load) {
  if (load == nullptr) return false;
  char buf[8192];
  const long len = ReadProcText("/proc/meminfo", buf, sizeof(buf));
  if (len < 0) return false;
  return SysParseMemInfo(buf, static_cast<size_t>(len), load);
}

SysTimerEvent::SysTimerEvent() : m_fd(eventfd(0, EFD_CLOEXEC)) {}

SysTimerEvent::~SysTimerEvent() {
  if (m_fd >= 0) close(m_fd);
}

bool SysTimerEvent::WaitTimeout(uint32_t ms) {
  if (m_fd < 0) return false;
  const int64_t deadline = MonotonicMs() + ms;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc == 0) continue;  // timed out; the loop head checks the deadline
    if (rc < 0 && errno == EINTR) continue;
    // An error, or the event became readable although nobody signals it: a
    // readable descriptor would end every later wait at once and turn the
    // measurement into a spin, so it counts as a failed wait.
    return false;
  }
}
#endif

SysUsageSources SysRealSources(SysTimerEvent* timer) {
  return SysUsageSources{timer, &RealNowSec, &RealWaitSecond, &RealReadCpu, &RealSleepHalfSecond,
                         &RealReadMem};
}

int32_t SysMeasureCpuUsage(uint32_t time_interval, uint64_t* usage, const SysUsageSources& src) {
  // There is nowhere to put the figure, so the window is not waited out.
  if (usage == nullptr) return 1;
  const int64_t t0 = src.now_sec(src.ctx);
  SysCpuTimes prev{};
  if (!src.read_cpu(src.ctx, &prev)) return 1;
  uint64_t sum = 0;
  uint32_t n = 0;
  // The test comes before each wait; a negative elapsed time (clock set back)
  // is below any window.
  while (src.now_sec(src.ctx) - t0 < static_cast<int64_t>(time_interval)) {
    if (!src.wait_second(src.ctx)) return 1;
    SysCpuTimes cur{};
    if (!src.read_cpu(src.ctx, &cur)) return 1;
    sum += SysCpuSamplePercent(prev, cur);
    ++n;
    prev = cur;
  }
  if (n == 0) return 1;
  *usage = sum / n;
  return 0;
}

int32_t SysMeasureMemoryUsage(uint32_t time_interval, uint64_t* usage, const SysUsageSources& src) {
  if (usage == nullptr) return 1;
  const int64_t t0 = src.now_sec(src.ctx);
  if (src.now_sec(src.ctx) - t0 >= static_cast<int64_t>(time_interval)) return 1;
  uint64_t sum = 0;
  uint64_t n = 0;
  // The test follows each sample; a negative elapsed time has not reached the
  // window.
  do {
    src.sleep_half_second(src.ctx);
    uint32_t load = 0;
    if (!src.read_mem(src.ctx, &load)) return 1;
    sum += load;
    ++n;
  } while (src.now_sec(src.ctx) - t0 < static_cast<int64_t>(time_interval));
  *usage = sum / n;
  return 0;
}
