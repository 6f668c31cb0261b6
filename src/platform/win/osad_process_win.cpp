// Threads, sleeping and ids on Windows. Threads and mutexes are winpthreads
// (the posix thread model of MinGW-w64): the adapter's thread ids, join and
// detach, recursive mutexes and their static initialisers then mean on
// Windows exactly what they mean on Linux, with nothing translated by hand.
#include <windows.h>
#include <mmsystem.h>

#include <cerrno>
#include <new>

#include <pthread.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_logids.h"
#include "platform/osad_precise_sleep.h"

static_assert(sizeof(pthread_t) <= sizeof(OSAD_PthreadId), "thread id must fit");

namespace {

// The module (DLL or program) this code is linked into.
HMODULE ThisModule(bool add_reference) {
  HMODULE m = nullptr;
  DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (!add_reference) flags |= GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&ThisModule), &m)) return nullptr;
  return m;
}

struct Start {
  OSAD_ThreadEntry entry;
  void* arg;
  HMODULE pinned;  // the DLL, held for as long as the thread runs; or null
};

// Every thread the library starts holds a reference to the DLL it runs in
// and drops it as its very last act. A host's FreeLibrary therefore never
// unmaps code a library thread still runs, and the unload never has to wait
// for a thread under the loader lock (which deadlocks: the ending thread needs
// that lock to leave): whichever of host and thread lets go last unloads.
void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* rc = s.entry(s.arg);
  if (s.pinned != nullptr) FreeLibraryAndExitThread(s.pinned, 0);
  return rc;
}

}  // namespace

int OSAD_PthreadCreate(OSAD_PthreadId* id, const void* attr, OSAD_ThreadEntry entry, void* arg) {
  if (id == nullptr || attr != nullptr || entry == nullptr) return EINVAL;
  if (osad_fault::Fail(osad_fault::kThread)) return errno;
  Start* s = new (std::nothrow) Start{entry, arg, nullptr};
  if (s == nullptr) return ENOMEM;
  // Linked into a program rather than the DLL, there is nothing to pin.
  HMODULE self = ThisModule(false);
  if (self != nullptr && self != GetModuleHandleW(nullptr)) s->pinned = ThisModule(true);
  pthread_t t;
  int rc = pthread_create(&t, nullptr, &Trampoline, s);
  if (rc != 0) {
    if (s->pinned != nullptr) FreeLibrary(s->pinned);
    delete s;
    return rc;
  }
  *id = static_cast<OSAD_PthreadId>(t);
  return 0;
}

// MinGW-w64's thread runtime crashes at thread exit on this DLL's
// thread_local destructors, and its key destructors run from the same exit
// path: this port offers no release routines, so nothing is kept per thread.
bool OSAD_ThreadKeyCreate(OSAD_ThreadKey*, void (*)(void*)) { return false; }

int OSAD_ThreadKeySet(OSAD_ThreadKey, void*) { return ENOSYS; }

// winpthreads hands the name to an attached debugger.
int OSAD_PthreadSetName(const char* name) {
  return name != nullptr ? pthread_setname_np(pthread_self(), name) : EINVAL;
}

void OSAD_SleepMs(uint32_t ms) {
  // A test's time scale (osad_fault.h) shortens every sleep.
  const uint64_t ns = osad_fault::ScaleWaitNs(static_cast<uint64_t>(ms) * 1000000ull);
  Sleep(static_cast<DWORD>((ns + 999999ull) / 1000000ull));
}

uint32_t OSAD_GetPid(void) {
  uint32_t o = osad_fault::PidOverride();
  return o != 0 ? o : static_cast<uint32_t>(GetCurrentProcessId());
}

uint32_t OSAD_GetTid(void) {
  uint32_t o = osad_fault::TidOverride();
  return o != 0 ? o : static_cast<uint32_t>(GetCurrentThreadId());
}

// Both ids are read from the thread's own block without entering the kernel,
// so there is nothing to cache (and no thread_local to keep per thread).
uint32_t OSAD_GetPidCached(void) { return OSAD_GetPid(); }
uint32_t OSAD_GetTidCached(void) { return OSAD_GetTid(); }

void OSAD_PreciseSleepUs(uint32_t us) {
  if (us == 0) return;
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
  // A high-resolution timer (Windows 10 1803 and later) ends close to the
  // microsecond asked for; before that, Sleep ends on the timer tick.
  HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
  if (t != nullptr) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, 100 ns units
    if (SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
      return;
    }
    CloseHandle(t);
  }
  Sleep((us + 999) / 1000);
}

int OSAD_SetPreciseSleep(void) {
  // Sleep and timed waits end on the system timer's tick, 15.6 ms by
  // default. A 1 ms period is asked for once and kept for the life of the
  // process: the pacing sleeps 1 ms at a time. The setting is process-wide
  // on Windows (there is no per-thread slack).
  static const MMRESULT rc = timeBeginPeriod(1);
  return rc == TIMERR_NOERROR ? 0 : -1;
}
