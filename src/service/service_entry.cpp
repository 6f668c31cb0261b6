// The six service entry points and the worker thread.
#include "service/service_entry.h"

#include <cstdlib>

#include "platform/osad_lock.h"
#include "service/cmpt_service.h"
#include "service/service_locks.h"
#include "vex/vex_service.h"

std::atomic<vexCmptService*> g_cmpt_service{nullptr};
OSAD_PthreadId g_cmpt_thread = 0;

// Serialises creating the object and starting and joining the worker, so two
// host threads starting at once create one object and one worker. The
// service's outermost lock: the worker's join happens under it, and nothing
// the worker runs takes it.
OSAD_Mutex g_create_lock = OSAD_MUTEX_INITIALIZER;

namespace {

// The worker's stop flag: set by ServiceShutDown, read by the worker once per
// pass.
std::atomic<bool> g_cmpt_stop{false};

bool g_worker_joinable VEX_GUARDED_BY(g_create_lock) = false;
// Set once g_cmpt_thread is, so that a start (every SyncCmdCall makes one)
// that has nothing to do takes no lock.
std::atomic<bool> g_thread_set{false};

// Entry points in flight that may use the object. The worker unpublishes the
// object first and destroys it only once no entry point still holds it, so an
// entry point racing ServiceShutDown never touches a destroyed object. Posting
// stays free of locks: two atomic additions.
std::atomic<int> g_users{0};

// Where the worker stands. From the moment a shutdown starts until the
// worker has destroyed its object (kClosing), entry points keep off the
// object without counting themselves: the destruction then waits only for
// the calls already under way, so callers that enter without pause cannot
// keep the count above zero and hold it off for good.
enum WorkerState : int { kNoWorker, kRunning, kClosing, kEnded };
std::atomic<int> g_worker_state{kNoWorker};

#if defined(VEX_TEST_SEAMS)
std::atomic<int> g_worker_ends{0};
#endif

bool Closing() { return g_worker_state.load(std::memory_order_seq_cst) == kClosing; }

class ServiceRef {
 public:
  ServiceRef() : m_counted(!Closing()) {
    if (!m_counted) return;
    g_users.fetch_add(1, std::memory_order_seq_cst);
    m_service = g_cmpt_service.load(std::memory_order_seq_cst);
  }
  ~ServiceRef() {
    if (m_counted) g_users.fetch_sub(1, std::memory_order_seq_cst);
  }
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  vexCmptService* get() const { return m_service; }

 private:
  const bool m_counted;
  vexCmptService* m_service = nullptr;
};

// Makes none while a shutdown destroys the old object: calls that entered
// just before it could otherwise start a command on the new one, which the
// destruction would wait for. The pointer is read first: once it reads null
// from the destruction, the state reads closing (or ended).
void CreateServiceLocked() VEX_REQUIRES(g_create_lock) {
  if (g_cmpt_service.load() == nullptr && !Closing()) g_cmpt_service.store(new vexCmptService);
}

void CreateService() VEX_EXCLUDES(g_create_lock) {
  OsadLockGuard lock(&g_create_lock);
  CreateServiceLocked();
}

// Leaves the worker state at kEnded.
void DestroyService() {
  g_worker_state.store(kClosing, std::memory_order_seq_cst);
  vexCmptService* s = g_cmpt_service.exchange(nullptr, std::memory_order_seq_cst);
  if (s != nullptr) {
    // An entry point may be running a command on the object (a usage window
    // ends early on the stop event); wait without spinning the processor.
    while (g_users.load(std::memory_order_seq_cst) != 0) OSAD_SleepMs(1);
    delete s;
  }
  g_worker_state.store(kEnded, std::memory_order_seq_cst);
}

int32_t StartupLocked() VEX_REQUIRES(g_create_lock) {
  if (g_cmpt_thread != 0) return 0;
  CreateServiceLocked();
  g_cmpt_stop.store(false);
  // A shutdown before this start (the object may have been created by
  // ProcessRecvMsg and stopped without a worker) must not cut the new
  // worker's windows short.
  if (vexCmptService* s = g_cmpt_service.load()) s->ClearStop();
  // Running before the worker can end, so that its end is never overwritten.
  g_worker_state.store(kRunning);
  int rc = OSAD_PthreadCreate(&g_cmpt_thread, nullptr, CmptSSvrMain, nullptr);
  if (rc == 0) {
    g_worker_joinable = true;
  } else {
    g_worker_state.store(kNoWorker);
  }
  if (g_cmpt_thread != 0) g_thread_set.store(true, std::memory_order_release);
  return rc;
}

// Sets the stop flag, which the worker sees after its pass. A usage window
// that holds the pass (or an entry point's thread, which the object's
// destruction waits for) ends early on the object's stop event, so stopping
// never waits out a window.
//
// With a worker running, the shutdown has started: entry points keep off the
// object from now on. Without one (an object made by ProcessRecvMsg alone)
// nothing is destroyed, and the entry points go on.
void RequestStop() {
  g_cmpt_stop.store(true);
  {
    ServiceRef ref;
    if (ref.get() != nullptr) ref.get()->SignalStop();
  }
  int running = kRunning;
  g_worker_state.compare_exchange_strong(running, kClosing, std::memory_order_seq_cst);
}

void StopAndJoinLocked() VEX_REQUIRES(g_create_lock) {
  if (!g_worker_joinable) return;
  RequestStop();
  OSAD_PthreadJoin(g_cmpt_thread);
  g_worker_joinable = false;
}

}  // namespace

void* CmptSSvrMain(void*) {
  OSAD_PthreadSetName("CmptSSvrMain");
  while (!g_cmpt_stop.load()) {
    {
      ServiceRef ref;
      char* text = nullptr;
      if (ref.get() != nullptr && ref.get()->PopIn(&text)) {
        ref.get()->ProcessMsg(text);
        std::free(text);
      }
    }
    OSAD_SleepMs(5);
  }
  DestroyService();
#if defined(VEX_TEST_SEAMS)
  g_worker_ends.fetch_add(1);
#endif
  return nullptr;
}

void CmptServiceStopAndJoin() {
  OsadLockGuard lock(&g_create_lock);
  StopAndJoinLocked();
}

#if defined(VEX_TEST_SEAMS)
int CmptWorkerEndsForTest() { return g_worker_ends.load(); }

void CmptServiceResetForTest() {
  OsadLockGuard lock(&g_create_lock);
  StopAndJoinLocked();
  RequestStop();  // without a worker, an entry point's window ends all the same
  DestroyService();
  g_worker_state.store(kNoWorker);
  g_cmpt_thread = 0;
  g_thread_set.store(false);
  g_cmpt_stop.store(false);
}
#endif

extern "C" {

VEX_API int32_t VEX_CALL ServiceStartup(void) {
  if (g_thread_set.load(std::memory_order_acquire)) return 0;
  OsadLockGuard lock(&g_create_lock);
  return StartupLocked();
}

VEX_API void VEX_CALL ServiceShutDown(void) { RequestStop(); }

VEX_API void VEX_CALL RecvMsgImport(const char* msg, uint32_t len) {
  ServiceRef ref;
  if (ref.get() != nullptr) ref.get()->PushIn(msg, len);
}

VEX_API bool VEX_CALL SendMsgExport(char** out) {
  ServiceRef ref;
  if (ref.get() == nullptr || out == nullptr) return false;
  return ref.get()->PopOut(out);
}

VEX_API void VEX_CALL ProcessRecvMsg(const char* msg) {
  if (msg == nullptr) return;
  // Should the worker destroy the object between its creation here and its
  // use, a new one is made, so the text always runs. While a shutdown
  // destroys the old one no reference can be taken: the text waits for the
  // end, which takes no longer than the calls under way.
  for (;;) {
    if (Closing()) {
      OSAD_SleepMs(1);
      continue;
    }
    CreateService();
    ServiceRef ref;
    if (ref.get() != nullptr) {
      ref.get()->ProcessMsg(msg);
      return;
    }
  }
}

VEX_API char* VEX_CALL SyncCmdCall(Json::Value* request) {
  try {
    ServiceStartup();
    ServiceRef ref;
    if (ref.get() == nullptr) return nullptr;
    return ref.get()->SyncCmd(request);
  } catch (...) {
    // Nothing may unwind into a host that calls this from C-style code.
    return nullptr;
  }
}

}  // extern "C"
