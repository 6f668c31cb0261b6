// Creation, reset and compilation of digit maps.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "digitmap/digitmap.h"

namespace {

#if defined(VEX_TEST_SEAMS)
std::atomic<int> g_alloc_countdown{0};
#endif

// The table of characters compilation knows, and what each does.
enum class CompileAction { kFail, kCopy, kUpper, kAnyDigit, kBar, kGroupOpen, kGroupTo, kGroupClose };

CompileAction ActionOf(char c) {
  switch (c) {
    case '|': return CompileAction::kBar;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
    case 'A': case 'B': case 'C': case 'D':
    case '*': case '#': case '+': case '[': case '-': case ']': case '.': case 'x': case 'T':
      return CompileAction::kCopy;
    case 'a': case 'b': case 'c': case 'd': case 't': return CompileAction::kUpper;
    case 'X': return CompileAction::kAnyDigit;
    case '<': return CompileAction::kGroupOpen;
    case ':': return CompileAction::kGroupTo;
    case '>': return CompileAction::kGroupClose;
    default: return CompileAction::kFail;
  }
}

void FreshAlt(DigitMapAlt* alt) {
  alt->result = DM_UNSET;
  alt->length = 0;
  alt->pos = 0;
  alt->set_mask = 0;
  alt->len = 0;
  alt->text = nullptr;
}

char* CopyText(const char* text) {
  const size_t n = strlen(text);
  char* copy = static_cast<char*>(DigitMapAlloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// What the first pass over a map's text finds: whether every character is
// one compilation knows, the alternatives, and the normalised pattern's
// length (what is copied while outside a group's to text).
struct SourceCount {
  bool known;
  uint32_t alternatives;
  size_t pattern_len;
};

SourceCount CountSource(const char* source) {
  SourceCount counted{true, 1, 0};
  bool copying = true;
  for (const char* p = source; *p != '\0'; ++p) {
    switch (ActionOf(*p)) {
      case CompileAction::kFail: return SourceCount{false, 0, 0};
      case CompileAction::kBar:
        if (copying) {
          ++counted.alternatives;
          ++counted.pattern_len;
        }
        break;
      case CompileAction::kCopy:
      case CompileAction::kUpper:
      case CompileAction::kAnyDigit:
        if (copying) ++counted.pattern_len;
        break;
      case CompileAction::kGroupOpen: break;
      case CompileAction::kGroupTo: copying = false; break;
      case CompileAction::kGroupClose: copying = true; break;
    }
  }
  return counted;
}

// The type 1 pattern: letters upper-cased, 'X' as 'x', each group reduced to
// its from text; allocated at its exact size, null when memory runs out.
char* NormalisedPattern(const char* source, size_t pattern_len) {
  char* pattern = static_cast<char*>(DigitMapAlloc(pattern_len + 1));
  if (pattern == nullptr) return nullptr;
  size_t k = 0;
  bool copying = true;
  for (const char* p = source; *p != '\0'; ++p) {
    const char c = *p;
    switch (ActionOf(c)) {
      case CompileAction::kBar:
      case CompileAction::kCopy:
        if (copying) pattern[k++] = c;
        break;
      case CompileAction::kUpper:
        if (copying) pattern[k++] = static_cast<char>(c - 'a' + 'A');
        break;
      case CompileAction::kAnyDigit:
        if (copying) pattern[k++] = 'x';
        break;
      case CompileAction::kGroupTo: copying = false; break;
      case CompileAction::kGroupClose: copying = true; break;
      case CompileAction::kGroupOpen:
      case CompileAction::kFail: break;
    }
  }
  pattern[k] = '\0';
  return pattern;
}

// `count` fresh records; null when memory runs out.
DigitMapAlt* FreshAlts(uint32_t count) {
  DigitMapAlt* alts = static_cast<DigitMapAlt*>(DigitMapAlloc(sizeof(DigitMapAlt) * count));
  if (alts == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) FreshAlt(&alts[i]);
  return alts;
}

// Points each of the `count` records at its alternative of the pattern and
// sets its length. A bar that the count did not see (one in the to text of a
// group of an unchecked text) would overrun the table, so it fails the split
// instead.
bool SplitAlternatives(const char* pattern, DigitMapAlt* alts, uint32_t count) {
  uint32_t current = 0;
  alts[0].text = pattern;
  for (uint32_t i = 0;; ++i) {
    const char c = pattern[i];
    if (c == '|' || c == '\0') {
      alts[current].len = static_cast<uint32_t>(&pattern[i] - alts[current].text);
      if (c == '\0') return true;
      if (current + 1 >= count) return false;
      ++current;
      alts[current].text = &pattern[i + 1];
    }
  }
}

}  // namespace

#if defined(VEX_TEST_SEAMS)
void DigitMapFailAllocForTest(int countdown) { g_alloc_countdown.store(countdown); }
#endif

void* DigitMapAlloc(size_t size) {
#if defined(VEX_TEST_SEAMS)
  if (g_alloc_countdown.load(std::memory_order_relaxed) > 0 && g_alloc_countdown.fetch_sub(1) == 1)
    return nullptr;
#endif
  return malloc(size);
}

void DigitMapReset(DigitMap* map) {
  free(map->m_program);
  free(map->m_alts);
  free(map->m_pattern);
  free(map->m_source);
  memset(map, 0, sizeof *map);
  map->m_best_result = DM_UNSET;
  map->m_type = DM_TYPE_REWRITE;
}

DigitMap* DigitMapNew(uint32_t type, const char* text) {
  DigitMap* map = static_cast<DigitMap*>(DigitMapAlloc(sizeof(DigitMap)));
  if (map == nullptr) return nullptr;
  memset(map, 0, sizeof *map);
  DigitMapReset(map);
  map->m_type = type;
  char* copy = CopyText(text);
  if (copy == nullptr) {
    DigitMapDestroy(map);
    return nullptr;
  }
  if (type == DM_TYPE_REWRITE)
    map->m_source = copy;
  else
    map->m_pattern = copy;
  return map;
}

void DigitMapDestroy(DigitMap* map) {
  if (map == nullptr) return;
  DigitMapReset(map);
  free(map);
}

bool DigitMapCompile(DigitMap* map) {
  const bool rewrite = map->m_type == DM_TYPE_REWRITE;
  const char* source = rewrite ? map->m_source : map->m_pattern;
  if (source == nullptr) return false;
  const SourceCount counted = CountSource(source);
  if (!counted.known || counted.alternatives > DM_MAX_ALTS) return false;
  if (rewrite) {
    char* pattern = NormalisedPattern(source, counted.pattern_len);
    if (pattern == nullptr) return false;
    free(map->m_pattern);
    map->m_pattern = pattern;
    map->m_pattern_len = static_cast<uint32_t>(counted.pattern_len);
  } else {
    map->m_pattern_len = static_cast<uint32_t>(strlen(map->m_pattern));
  }
  DigitMapAlt* alts = FreshAlts(counted.alternatives);
  if (alts == nullptr) return false;
  free(map->m_alts);
  map->m_alts = alts;
  map->m_alt_count = counted.alternatives;
  return SplitAlternatives(map->m_pattern, alts, counted.alternatives);
}
