// Threads and mutexes over pthreads (winpthreads on Windows). Thread
// creation, naming, sleeping and the ids are per port (posix/osad_process.cpp,
// linux/osad_thread_name_linux.cpp, win/osad_process_win.cpp).
#include <cerrno>

#include <pthread.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

static_assert(sizeof(pthread_t) <= sizeof(OSAD_PthreadId), "thread id must fit");


int OSAD_PthreadCancel(OSAD_PthreadId id) { return pthread_cancel(static_cast<pthread_t>(id)); }

int OSAD_PthreadJoin(OSAD_PthreadId id) { return pthread_join(static_cast<pthread_t>(id), nullptr); }

int OSAD_PthreadDetach(OSAD_PthreadId id) { return pthread_detach(static_cast<pthread_t>(id)); }

namespace {

int InitRecursive(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int rc = pthread_mutexattr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return rc;
}

#if defined(OSAD_PTHREAD_RECURSIVE_INITIALIZER)
// Every lock is ready as initialised.
inline void MakeReady(OSAD_Mutex*) {}
inline void MarkReady(OSAD_Mutex*) {}
#else
// A lock of the recursive initialiser is remade recursive before its first
// lock. No thread can hold it yet (each takes it through here), so the
// untouched plain mutex is destroyed and initialised again, once, under a
// lock of the adapter's own.
pthread_mutex_t g_make_recursive_lock = PTHREAD_MUTEX_INITIALIZER;
void MakeRecursiveOnce(OSAD_Mutex* mutex) {
  pthread_mutex_lock(&g_make_recursive_lock);
  if (mutex->make_recursive.load(std::memory_order_relaxed)) {
    pthread_mutex_destroy(&mutex->m);
    // Should the system refuse a recursive mutex, it stays the plain one.
    if (InitRecursive(&mutex->m) != 0) pthread_mutex_init(&mutex->m, nullptr);
    mutex->make_recursive.store(false, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_make_recursive_lock);
}
inline void MakeReady(OSAD_Mutex* mutex) {
  if (mutex->make_recursive.load(std::memory_order_acquire)) MakeRecursiveOnce(mutex);
}
inline void MarkReady(OSAD_Mutex* mutex) { mutex->make_recursive.store(false, std::memory_order_relaxed); }
#endif

}  // namespace

int OSAD_MutexInitRecursive(OSAD_Mutex* mutex, int attr) {
  if (mutex == nullptr || attr != 0) return EINVAL;
  if (osad_fault::Fail(osad_fault::kMutex)) return errno;
  MarkReady(mutex);
  return InitRecursive(&mutex->m);
}

// The adapter's own lock and unlock are where the analysis ends.
OSAD_LOCK_ATTR(no_thread_safety_analysis)
int OSAD_MutexLock(OSAD_Mutex* mutex) {
  if (mutex == nullptr) return EINVAL;
  MakeReady(mutex);
  return pthread_mutex_lock(&mutex->m);
}
OSAD_LOCK_ATTR(no_thread_safety_analysis)
int OSAD_MutexUnLock(OSAD_Mutex* mutex) { return mutex ? pthread_mutex_unlock(&mutex->m) : EINVAL; }
int OSAD_MutexDestroy(OSAD_Mutex* mutex) { return mutex ? pthread_mutex_destroy(&mutex->m) : EINVAL; }

