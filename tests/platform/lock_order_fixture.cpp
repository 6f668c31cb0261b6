// Compiled, never run: each case takes two locks of the library, in the
// order their declarations state or the other way round. Built by clang with
// its thread-safety analysis, a reversed case must fail to compile and an
// in-order one must compile cleanly (tests/platform/CMakeLists.txt).
#include "detect/detect_base.h"
#include "platform/osad_lock.h"
#include "service/service_locks.h"

// The friend detect_base.h names, defined here to reach the object's locks.
struct DetectTestAccess {
  static void Take(DetectBase& b) {
#if VEX_LOCK_CASE == 3
    OsadLockGuard ctl(&b.m_ctl_lock);
    OsadLockGuard nap(&b.m_nap_lock);
#elif VEX_LOCK_CASE == 4
    OsadLockGuard nap(&b.m_nap_lock);
    OsadLockGuard ctl(&b.m_ctl_lock);
#else
    (void)b;
#endif
  }
};

// A pair of the fixture's own, for the other direction of the statement.
OSAD_Mutex g_outer = OSAD_MUTEX_INITIALIZER;
OSAD_Mutex g_first VEX_ACQUIRED_BEFORE(g_outer) = OSAD_MUTEX_INITIALIZER;

void LockOrderCase(DetectBase& b) {
  (void)b;
#if VEX_LOCK_CASE == 1
  OsadLockGuard create(&g_create_lock);
  OsadLockGuard notify(&g_notify_lock);
#elif VEX_LOCK_CASE == 2
  OsadLockGuard notify(&g_notify_lock);
  OsadLockGuard create(&g_create_lock);
#elif VEX_LOCK_CASE == 3 || VEX_LOCK_CASE == 4
  DetectTestAccess::Take(b);
#elif VEX_LOCK_CASE == 5
  OsadLockGuard first(&g_first);
  OsadLockGuard outer(&g_outer);
#elif VEX_LOCK_CASE == 6
  OsadLockGuard outer(&g_outer);
  OsadLockGuard first(&g_first);
#else
#error "VEX_LOCK_CASE names no case"
#endif
}
