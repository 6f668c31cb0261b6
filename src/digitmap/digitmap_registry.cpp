// The registry of maps and the three exported digit map functions.
//
// Threads: create, destroy and match may run on several host threads and on
// the service's worker at once. The registry's own view of the handles is
// only touched under g_digitmap_mutex; create compiles a map and builds its
// match tables without the lock, and takes it again only to publish the
// complete map (so nobody ever sees a map half built, or one that is about
// to be removed again, and a long build holds up no other call). A
// registered map is never written again, so matches share it.
//
// A match takes no lock and writes nothing shared. Each thread keeps a
// reference to every map it matched (taken under the lock, the first time it
// meets that map), and a match uses the published map only when it is the one
// the thread holds: a map is freed when the registry and every thread holding
// it have let go of it, so a match never sees a map that a concurrent destroy
// releases. A thread lets go of a map when it finds its handle destroyed or
// reused, and of all of them when it ends. (Where a thread's end cannot run
// that release safely, a match holds its map for the call only; see
// MayKeep.)
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"
#include "digitmap/digitmap_tables.h"
#include "platform/osad.h"
#include "platform/osad_lock.h"
#include "platform/osad_traits.h"

namespace {

// A registered map and its holders: the registry while the handle names it,
// and every thread that keeps it for its matches.
struct RegisteredMap {
  DigitMap* map;
  std::atomic<uint32_t> holders;
  uint32_t type;
  const DigitMapProgram* program;
  uint32_t length_mask;  // all ones for a plain map, 0 for a rewrite map
};

// A thread's hold on a map, with the table the export's common case walks
// copied beside it, so that the walk starts one load sooner. Every walk
// starts at offset 0: the start state is the automaton's first.
struct HeldMap {
  RegisteredMap* entry;
  const uint16_t* moves;  // the automaton by byte, null when it has none
  const uint32_t* table;  // else the automaton by class, null when it has none
  uint32_t length_mask;   // the map's
};

HeldMap HoldOf(RegisteredMap* entry) {
  if (entry == nullptr) return HeldMap{};
  const DigitMapProgram* const p = entry->program;
  HeldMap held{entry, nullptr, nullptr, entry->length_mask};
  if (p->byte_moves != nullptr && p->byte_start == 0) {
    held.moves = p->byte_moves;
  } else if (p->product != nullptr && p->product_start == 0) {
    held.table = p->product;
  }
  return held;
}

// Statically initialised: usable from the first call, whatever the order of
// static initialisation, and never destroyed, so calls made while the
// process unloads still find a valid lock.
OSAD_Mutex g_digitmap_mutex = OSAD_MUTEX_INITIALIZER;

// Handle h holds its map at index h; null when the handle is free.
RegisteredMap* g_digitmap_handles[DM_MAX_HANDLES] VEX_GUARDED_BY(g_digitmap_mutex) = {};
// What matches read without the lock: the same maps, stored (under the lock)
// once they are complete and cleared before the registry lets go of them.
std::atomic<RegisteredMap*> g_digitmap_published[DM_MAX_HANDLES] = {};

// Drops one hold; the last one frees the map. Needs no lock: once the
// registry has let go, nobody can take a new hold.
void LetGo(RegisteredMap* entry) {
  if (entry == nullptr) return;
  if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    DigitMapDestroy(entry->map);
    entry->~RegisteredMap();
    free(entry);
  }
}

// The maps this thread holds, by handle. Trivially destructible and
// constant-initialised, so a match reads them without any guard; read
// without a call where the port allows (OSAD_TLS_FAST).
OSAD_TLS_FAST thread_local HeldMap t_held[DM_MAX_HANDLES] = {};
// The release at thread end was registered for this thread.
OSAD_TLS_FAST thread_local bool t_held_armed = false;
// The release has run: from now on this thread keeps nothing past a call.
OSAD_TLS_FAST thread_local bool t_held_released = false;

// Lets go of every map the ending thread holds. Runs from the adapter's
// thread-exit routine, which also runs when the first hold was taken inside
// another thread-exit routine.
void ReleaseHeld(void*) {
  for (HeldMap& held : t_held) {
    LetGo(held.entry);
    held = HeldMap{};
  }
  t_held_released = true;
}

// Where the port runs no release at thread end, every match holds its map
// for the call only: one lock and two atomic counts per match, with the same
// guarantee that no match sees a map a destroy releases.
enum class ThreadHolds { kUnknown, kKept, kPerCall };
ThreadHolds g_thread_holds VEX_GUARDED_BY(g_digitmap_mutex) = ThreadHolds::kUnknown;
OSAD_ThreadKey g_held_key VEX_GUARDED_BY(g_digitmap_mutex);

// Whether this thread may keep `current` past the call, arming the release at
// its end on the first hold.
bool MayKeep() VEX_REQUIRES(g_digitmap_mutex) {
  if (t_held_released) return false;
  if (g_thread_holds == ThreadHolds::kUnknown)
    g_thread_holds = OSAD_ThreadKeyCreate(&g_held_key, ReleaseHeld) ? ThreadHolds::kKept : ThreadHolds::kPerCall;
  if (g_thread_holds != ThreadHolds::kKept) return false;
  if (!t_held_armed) t_held_armed = OSAD_ThreadKeySet(g_held_key, &t_held_armed) == 0;
  return t_held_armed;
}

// Takes handle h's map out of the registry: no match finds it from now on,
// and it is freed as soon as no thread holds it any more.
void Unregister(int32_t h) VEX_REQUIRES(g_digitmap_mutex) {
  RegisteredMap* entry = g_digitmap_handles[h];
  if (entry == nullptr) return;
  g_digitmap_published[h].store(nullptr, std::memory_order_release);
  g_digitmap_handles[h] = nullptr;
  LetGo(entry);
}

// Maps still registered when the library unloads are released. The registry
// itself is a plain array that outlives this object, so a call made after it
// ran finds an empty registry rather than a destroyed one.
struct DigitMapUnloadRelease {
  ~DigitMapUnloadRelease() { DigitMapReleaseAll(); }
} g_digitmap_unload_release;

const char* TextOf(const DigitMap* map) {
  return map->m_type == DM_TYPE_REWRITE ? map->m_source : map->m_pattern;
}

int32_t DigitMapFindSame(uint32_t type, const char* text) VEX_REQUIRES(g_digitmap_mutex) {
  for (int32_t h = 0; h < DM_MAX_HANDLES; ++h) {
    const RegisteredMap* entry = g_digitmap_handles[h];
    if (entry != nullptr && entry->map->m_type == type && TextOf(entry->map) != nullptr &&
        strcmp(TextOf(entry->map), text) == 0)
      return h;
  }
  return -1;
}

// The handle changed since this thread last matched it (or it never did):
// let go of the old map and hold the current one. *transient: see HeldMap.
[[gnu::noinline]] RegisteredMap* HoldCurrent(int32_t h, bool* transient) {
  RegisteredMap* const held = t_held[h].entry;
  RegisteredMap* current = nullptr;
  bool keep = false;
  {
    OsadLockGuard lock(&g_digitmap_mutex);
    current = g_digitmap_handles[h];
    if (current != nullptr) {
      current->holders.fetch_add(1, std::memory_order_relaxed);
      keep = MayKeep();
    }
  }
  t_held[h] = HeldMap{};
  LetGo(held);
  if (current == nullptr) return nullptr;
  if (!keep) {
    // Nothing would let go of it at this thread's end: kept for this call.
    *transient = true;
    return current;
  }
  t_held[h] = HoldOf(current);
  return current;
}

// The map behind handle h for one match by this thread, or null when the
// handle is free. The map stays valid until the thread lets go of it: on a
// later call that finds the handle changed, or at the thread's end. When
// *transient comes back true the caller lets go of it after the match.
inline RegisteredMap* MapToMatch(int32_t h, bool* transient) {
  RegisteredMap* const held = t_held[h].entry;
  if (g_digitmap_published[h].load(std::memory_order_acquire) == held) return held;
  return HoldCurrent(h, transient);
}

// A complete match of a type 1 map: the rewritten number into the record.
[[gnu::noinline]] void RewriteMatched(const DigitMap* map, const char* number, uint32_t n, int32_t matched_alt,
                                      DigitMapResult* result) {
  char copy[DM_MAX_NUMBER_LEN];
  memcpy(copy, number, n);
  copy[n] = '\0';
  // The rewrite reads the matched alternative from the map; the registered
  // map is shared, so it gets a view of its own.
  DigitMap view = *map;
  view.m_matched_alt = static_cast<uint32_t>(matched_alt);
  DigitMapRewrite(&view, copy, result);
}

}  // namespace

uint32_t DigitMapRegisteredMask() {
  OsadLockGuard lock(&g_digitmap_mutex);
  uint32_t mask = 0;
  for (int32_t h = 0; h < DM_MAX_HANDLES; ++h)
    if (g_digitmap_handles[h] != nullptr) mask |= 1u << h;
  return mask;
}

void DigitMapReleaseAll() {
  OsadLockGuard lock(&g_digitmap_mutex);
  for (int32_t h = 0; h < DM_MAX_HANDLES; ++h) Unregister(h);
}

namespace {

// The lowest free handle; DM_MAX_HANDLES when all are in use.
int32_t FreeHandle() VEX_REQUIRES(g_digitmap_mutex) {
  int32_t h = 0;
  while (h < DM_MAX_HANDLES && g_digitmap_handles[h] != nullptr) ++h;
  return h;
}

// A map and its record, compiled with its tables, ready to publish; null
// when the text does not compile or memory runs out. Takes no lock.
RegisteredMap* Build(DigitMap* map) {
  void* block = nullptr;
  if (!DigitMapCompile(map) || !DigitMapBuildProgram(map) ||
      (block = DigitMapAlloc(sizeof(RegisteredMap))) == nullptr)
    return nullptr;
  const DigitMapProgram* const p = map->m_program;
  return new (block) RegisteredMap{map, {1}, map->m_type, p, map->m_type == DM_TYPE_PLAIN ? ~0u : 0u};
}

}  // namespace

uint32_t vex_digitmap_create_handle(uint32_t type, const char* digit_map, int32_t* handle) {
  if (type > DM_TYPE_REWRITE || digit_map == nullptr || handle == nullptr) return DM_CREATE_FAILED;
  {
    OsadLockGuard lock(&g_digitmap_mutex);
    const int32_t same = DigitMapFindSame(type, digit_map);
    if (same >= 0) {
      *handle = same;
      return DM_CREATE_OK;
    }
    if (FreeHandle() == DM_MAX_HANDLES) return DM_CREATE_FAILED;
  }
  if (!DigitMapCheckSyntax(digit_map)) return DM_CREATE_FAILED;
  DigitMap* map = DigitMapNew(type, digit_map);
  if (map == nullptr) return DM_CREATE_FAILED;
  // Compiled and tabled without the lock (a long map takes a while): the
  // lock is held only to publish, and nobody sees the map before it is
  // complete.
  RegisteredMap* const entry = Build(map);
  bool published = false;
  uint32_t rc = DM_CREATE_FAILED;
  {
    OsadLockGuard lock(&g_digitmap_mutex);
    // Another thread may have created the same text meanwhile: one map.
    const int32_t same = DigitMapFindSame(type, digit_map);
    const int32_t h = same >= 0 ? same : FreeHandle();
    if (h < DM_MAX_HANDLES) {
      // The handle is reported even when the map failed: it keeps the value
      // it was tried under.
      *handle = h;
      if (same >= 0) {
        rc = DM_CREATE_OK;
      } else if (entry != nullptr) {
        g_digitmap_handles[h] = entry;
        g_digitmap_published[h].store(entry, std::memory_order_release);
        published = true;
        rc = DM_CREATE_OK;
      }
    }
  }
  if (!published) {
    if (entry != nullptr) {
      entry->~RegisteredMap();
      free(entry);
    }
    DigitMapDestroy(map);
  }
  return rc;
}

uint32_t vex_digitmap_destroy_handle(int32_t handle) {
  if (handle < 0 || handle >= DM_MAX_HANDLES) return 0;
  OsadLockGuard lock(&g_digitmap_mutex);
  Unregister(handle);
  return 0;
}

namespace {

// The number's length, when it is below 32 characters; 32 otherwise.
uint32_t NumberLength(const char* number) {
  uint32_t n = 0;
  while (n < DM_MAX_NUMBER_LEN && number[n] != '\0') ++n;
  return n;
}

// The export's match, also telling which alternatives decided it when `info`
// is given; inline in both callers, so the export carries no `info` at all.
VEX_DM_ALWAYS_INLINE uint32_t MatchHandle(int32_t handle, const char* number, DigitMapResult* result,
                                          DigitMapMatchInfo* info) {
  if (info != nullptr) *info = DigitMapMatchInfo{-1, -1};
  if (number == nullptr || result == nullptr) return DM_UNSET;
  bool transient = false;
  RegisteredMap* const entry =
      static_cast<uint32_t>(handle) < static_cast<uint32_t>(DM_MAX_HANDLES) ? MapToMatch(handle, &transient) : nullptr;
  if (entry == nullptr) {
    // A number too long leaves the record as it was; otherwise it is cleared.
    if (NumberLength(number) < DM_MAX_NUMBER_LEN) memset(result, 0, sizeof *result);
    return DM_UNSET;
  }
  const DigitMap* const map = entry->map;
  // The number is read in place: the match writes nothing, and the rewrite
  // works on a copy of its own.
  const uint32_t n = NumberLength(number);
  if (n >= DM_MAX_NUMBER_LEN) {
    if (transient) LetGo(entry);
    return DM_UNSET;
  }
  const DigitMapOutcome out = DigitMapMatchCompiled(map, number, n);
  memset(result, 0, sizeof *result);
  if (out.ran) {
    if (map->m_type == DM_TYPE_PLAIN) {
      result->length = out.length;
    } else if (out.result == DM_COMPLETE) {
      RewriteMatched(map, number, n, out.matched_alt, result);
    }
    if (info != nullptr) {
      info->best_alt = out.best_alt;
      info->matched_alt = out.matched_alt;
    }
  }
  if (transient) LetGo(entry);
  return out.ran ? out.result : DM_UNSET;
}

}  // namespace

uint32_t DigitMapMatchHandle(int32_t handle, const char* number, DigitMapResult* result,
                             DigitMapMatchInfo* info) {
  return MatchHandle(handle, number, result, info);
}

namespace {

// The general match, out of line: every way off the common case shares one
// copy of it.
[[gnu::noinline]] uint32_t MatchSlowly(int32_t handle, const char* number, DigitMapResult* result) {
  return MatchHandle(handle, number, result, nullptr);
}

// The record and code where the export's common case ends, with the
// number's length n.
VEX_DM_ALWAYS_INLINE uint32_t EndFast(uint32_t length_mask, uint32_t verdict, uint32_t n, DigitMapResult* result) {
  // A plain map's record is its length and an empty number; a rewrite
  // map's (nothing rewritten here) is all zeros.
  result->length = (n - (verdict >> digitmap_tables::kVerdictTrimShift)) & length_mask;
  memset(result->pszNum, 0, sizeof result->pszNum);
  return verdict & 3;
}

// Where the common case does not end: the general match, or (no
// alternative was left, and where the best one ended is not known from the
// state) the walk again to that character. The map is the one this thread
// holds for the handle.
[[gnu::noinline]] uint32_t MatchOffFast(int32_t handle, const char* number, DigitMapResult* result, uint32_t verdict,
                                        uint32_t n) {
  if ((verdict & digitmap_tables::kVerdictSlow) != 0) return MatchSlowly(handle, number, result);
  const RegisteredMap* const held = t_held[handle].entry;
  const uint32_t length = digitmap_tables::ProductOutcome(*held->program, number, verdict, n).length;
  memset(result, 0, sizeof *result);
  if (held->type == DM_TYPE_PLAIN) result->length = length;
  return DM_NO_MATCH;
}

// A map without an automaton by byte: its automaton by class when it has
// one (too many states to have it by byte), the general match otherwise.
[[gnu::noinline]] uint32_t MatchByClass(int32_t handle, const char* number, DigitMapResult* result,
                                        const uint32_t* table) {
  if (table == nullptr) return MatchSlowly(handle, number, result);
  const RegisteredMap* const entry = t_held[handle].entry;
  uint32_t n = 0;
  const uint32_t state = digitmap_tables::WalkClasses(table, entry->program->class_of, 0, number, &n);
  if (n >= DM_MAX_NUMBER_LEN) return DM_UNSET;  // the record stays as it was
  const uint32_t verdict = table[state + entry->program->product_classes];
  if ((verdict & digitmap_tables::kVerdictOffFast) != 0) return MatchOffFast(handle, number, result, verdict, n);
  return EndFast(entry->length_mask, verdict, n, result);
}

}  // namespace

// The common case in as few steps as it takes: a map this thread holds, with
// its automaton by byte, and nothing to rewrite. Everything else goes the
// general way, with the same result.
uint32_t vex_digitmap_match(int32_t handle, const char* number, DigitMapResult* result) {
  if (number == nullptr || result == nullptr || static_cast<uint32_t>(handle) >= DM_MAX_HANDLES)
    return MatchSlowly(handle, number, result);
  const HeldMap& held = t_held[handle];
  // A free handle that this thread holds nothing for passes (both null), and
  // then finds neither table below: the general match answers it.
  if (g_digitmap_published[handle].load(std::memory_order_acquire) != held.entry)
    return MatchSlowly(handle, number, result);
  const uint16_t* const moves = held.moves;
  if (moves == nullptr) return MatchByClass(handle, number, result, held.table);
  uint32_t n = 0;
  const uint32_t state = digitmap_tables::WalkBytes(moves, 0, number, &n);
  if (n >= DM_MAX_NUMBER_LEN) return DM_UNSET;  // the record stays as it was
  const uint32_t verdict = digitmap_tables::ByteVerdict(moves, state);
  if ((verdict & digitmap_tables::kVerdictOffFast) != 0) return MatchOffFast(handle, number, result, verdict, n);
  return EndFast(held.length_mask, verdict, n, result);
}
