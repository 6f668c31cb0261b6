// The process and thread ids of the log prefix, read once and kept; the
// thread's number is the port's (OSAD_GetTid: linux/osad_tid_linux.cpp, or
// posix/osad_tid_plain.cpp).
#include "platform/osad_logids.h"

#include <atomic>

#include <pthread.h>
#include <unistd.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

namespace {

std::atomic<uint32_t> g_pid{0};
thread_local uint32_t t_tid = 0;

// A forked child has a process id of its own, and its one thread (the copy of
// the forking one) a thread id of its own where the system numbers threads.
void ForgetAfterFork() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}

void ForgetInChildren() {
  static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetAfterFork) == 0;
  (void)registered;
}

}  // namespace

uint32_t OSAD_GetPidCached(void) {
  if (uint32_t o = osad_fault::PidOverride()) return o;
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    ForgetInChildren();
    pid = static_cast<uint32_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t OSAD_GetTidCached(void) {
  if (uint32_t o = osad_fault::TidOverride()) return o;
  if (t_tid == 0) {
    ForgetInChildren();
    t_tid = OSAD_GetTid();
  }
  return t_tid;
}
