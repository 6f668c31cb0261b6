// The registry of maps and the three exported digit map functions.
//
// Threads: create, destroy and match may run on several host threads and on
// the service's worker at once. The registry is only touched under
// g_digitmap_mutex, and a registered map is only touched there too: create
// compiles the map before the lock is released (so nobody ever sees a map
// half compiled, or one that is about to be removed again), and a match
// copies the compiled map into a private working copy under the lock and
// matches the copy outside it. Matches therefore never see a map that a
// destroy frees, two matches of one map share no working state, and a match
// costs one uncontended lock and a copy of a few hundred bytes.
#include <cstring>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"
#include "platform/osad.h"
#include "platform/osad_lock.h"

namespace {

// Statically initialised: usable from the first call, whatever the order of
// static initialisation, and never destroyed, so calls made while the
// process unloads still find a valid lock.
OSAD_Mutex g_digitmap_mutex = OSAD_MUTEX_INITIALIZER;

// Handle h holds its map at index h; null when the handle is free.
DigitMap* g_digitmap_handles[DM_MAX_HANDLES] = {};

// Maps still registered when the library unloads are released. The registry
// itself is a plain array that outlives this object, so a call made after it
// ran finds an empty registry rather than a destroyed one.
struct DigitMapUnloadRelease {
  ~DigitMapUnloadRelease() { DigitMapReleaseAll(); }
} g_digitmap_unload_release;

const char* TextOf(const DigitMap* map) {
  return map->m_type == DM_TYPE_REWRITE ? map->m_source : map->m_pattern;
}

// Caller holds the lock.
int32_t DigitMapFindSame(uint32_t type, const char* text) {
  for (int32_t h = 0; h < DM_MAX_HANDLES; ++h) {
    const DigitMap* map = g_digitmap_handles[h];
    if (map != nullptr && map->m_type == type && TextOf(map) != nullptr &&
        strcmp(TextOf(map), text) == 0)
      return h;
  }
  return -1;
}

// A compiled map copied out of the registry, with its pattern, source and
// alternative table, for one match.
struct DigitMapSnapshot {
  DigitMap map;
  DigitMapAlt alts[DM_MAX_ALTS];
  char pattern[DM_MAX_TEXT_LEN + 1];
  char source[DM_MAX_TEXT_LEN + 1];
};

bool TakeSnapshot(int32_t handle, DigitMapSnapshot* s) {
  if (handle < 0 || handle >= DM_MAX_HANDLES) return false;
  OsadLockGuard lock(&g_digitmap_mutex);
  const DigitMap* map = g_digitmap_handles[handle];
  // Registered maps passed the syntax check, so they fit; refuse anything
  // else rather than overrun the copy.
  if (map == nullptr || map->m_pattern == nullptr || map->m_pattern_len > DM_MAX_TEXT_LEN ||
      map->m_alt_count > DM_MAX_ALTS)
    return false;
  s->map = *map;
  memcpy(s->pattern, map->m_pattern, map->m_pattern_len + 1);
  s->map.m_pattern = s->pattern;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    s->alts[k] = map->m_alts[k];
    if (s->alts[k].text != nullptr) s->alts[k].text = s->pattern + (map->m_alts[k].text - map->m_pattern);
  }
  s->map.m_alts = s->alts;
  s->map.m_source = nullptr;
  if (map->m_source != nullptr) {
    const size_t n = strnlen(map->m_source, DM_MAX_TEXT_LEN + 1);
    if (n > DM_MAX_TEXT_LEN) return false;
    memcpy(s->source, map->m_source, n + 1);
    s->map.m_source = s->source;
  }
  return true;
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
  for (DigitMap*& map : g_digitmap_handles) {
    DigitMapDestroy(map);
    map = nullptr;
  }
}

uint32_t vex_digitmap_create_handle(uint32_t type, const char* digit_map, int32_t* handle) {
  if (type > DM_TYPE_REWRITE || digit_map == nullptr || handle == nullptr) return 1;
  // One critical section from the search for the same text to the end of the
  // compilation: two threads creating the same text get one map, and no
  // other thread sees the map before it is compiled.
  OsadLockGuard lock(&g_digitmap_mutex);
  const int32_t same = DigitMapFindSame(type, digit_map);
  if (same >= 0) {
    *handle = same;
    return 0;
  }
  if (!DigitMapCheckSyntax(digit_map)) return 1;
  int32_t h = 0;
  while (h < DM_MAX_HANDLES && g_digitmap_handles[h] != nullptr) ++h;
  if (h == DM_MAX_HANDLES) return 1;
  DigitMap* map = DigitMapNew(type, digit_map);
  if (map == nullptr) return 1;
  g_digitmap_handles[h] = map;
  *handle = h;
  if (!DigitMapCompile(map)) {
    g_digitmap_handles[h] = nullptr;
    DigitMapDestroy(map);
    return 1;
  }
  return 0;
}

uint32_t vex_digitmap_destroy_handle(int32_t handle) {
  if (handle < 0 || handle >= DM_MAX_HANDLES) return 0;
  OsadLockGuard lock(&g_digitmap_mutex);
  DigitMapDestroy(g_digitmap_handles[handle]);
  g_digitmap_handles[handle] = nullptr;
  return 0;
}

uint32_t DigitMapMatchHandle(int32_t handle, const char* number, DigitMapResult* result,
                             DigitMapMatchInfo* info) {
  if (info != nullptr) *info = DigitMapMatchInfo{-1, -1};
  if (number == nullptr || result == nullptr) return DM_UNSET;
  const size_t n = strnlen(number, DM_MAX_NUMBER_LEN);
  if (n >= DM_MAX_NUMBER_LEN) return DM_UNSET;
  memset(result, 0, sizeof *result);

  DigitMapSnapshot s;
  if (!TakeSnapshot(handle, &s)) return DM_UNSET;
  char copy[DM_MAX_NUMBER_LEN];
  memcpy(copy, number, n + 1);

  const DigitMapOutcome out = DigitMapMatchAll(&s.map, copy);
  if (!out.ran) return DM_UNSET;
  if (s.map.m_type == DM_TYPE_PLAIN) {
    result->length = out.length;
  } else if (out.result == DM_COMPLETE) {
    DigitMapRewrite(&s.map, copy, result);
  }
  if (info != nullptr) {
    info->best_alt = out.best_alt;
    if (out.result == DM_COMPLETE) info->matched_alt = static_cast<int32_t>(s.map.m_matched_alt);
  }
  return out.result;
}

uint32_t vex_digitmap_match(int32_t handle, const char* number, DigitMapResult* result) {
  return DigitMapMatchHandle(handle, number, result, nullptr);
}
