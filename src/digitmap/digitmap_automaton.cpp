// The automaton over all alternatives, built from their rows: one state per
// set of alternatives still going on, each with its position and its code
// so far, so that a match costs one table load per character whatever the
// number of alternatives. A state also keeps what the match needs once the
// number ends: the alternative the last character completed, or, where no
// alternative is left, the best one that ended and how long ago. It is built
// only while it stays within Automaton::kMaxStates states and its table
// within Automaton::kMaxWords words, and not for the
// rare alternative that a timer in its middle holds in place (its length
// stops growing, which states do not record).
#include <cstring>

#include "digitmap/digitmap_build.h"
#include "digitmap/digitmap_rules.h"
#include "digitmap/digitmap_tables.h"

namespace digitmap_build {

namespace {

using namespace digitmap_tables;

uint32_t HashItems(const uint32_t* items, uint32_t n) {
  uint32_t h = 2166136261u ^ n;
  for (uint32_t k = 0; k < n; ++k) h = (h ^ items[k]) * 16777619u;
  // The slot takes the low bits: mix the high ones in.
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 13);
}

// A few words each: compared in place rather than through memcmp.
bool SameItems(const uint32_t* a, uint32_t n, const uint32_t* b, uint32_t b_n) {
  if (n != b_n) return false;
  for (uint32_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Lays out room for `capacity` states in `memory` (slots zeroed).
bool Room(Automaton* p, uint32_t capacity, Words* memory) {
  const size_t words = (capacity + 1) + static_cast<size_t>(capacity) * (p->alts + 1) + 2u * capacity + capacity +
                       static_cast<size_t>(capacity) * p->classes;
  if (!memory->Allocate(words)) return false;
  uint32_t* w = memory->get();
  p->capacity = capacity;
  p->first = w;
  w += capacity + 1;
  p->items = w;
  w += static_cast<size_t>(capacity) * (p->alts + 1);
  p->slots = w;
  memset(p->slots, 0, 2u * capacity * sizeof(uint32_t));
  w += 2u * capacity;
  p->hashes = w;
  w += capacity;
  p->moves = w;
  return true;
}

void Insert(Automaton* p, uint32_t s) {
  const uint32_t mask = 2 * p->capacity - 1;
  uint32_t slot = p->hashes[s] & mask;
  while (p->slots[slot] != 0) slot = (slot + 1) & mask;
  p->slots[slot] = s + 1;
}

// Twice the room, the states so far moved over. False when memory runs out.
bool Grow(Automaton* p) {
  const uint32_t count = p->count;
  const uint32_t* const first = p->first;
  const uint32_t* const items = p->items;
  const uint32_t* const hashes = p->hashes;
  const uint32_t* const moves = p->moves;
  Words memory;
  if (!Room(p, 2 * p->capacity, &memory)) return false;
  memcpy(p->first, first, (count + 1) * sizeof(uint32_t));
  memcpy(p->items, items, first[count] * sizeof(uint32_t));
  memcpy(p->hashes, hashes, count * sizeof(uint32_t));
  memcpy(p->moves, moves, static_cast<size_t>(count) * p->classes * sizeof(uint32_t));
  for (uint32_t s = 0; s < count; ++s) Insert(p, s);
  p->memory.Take(&memory);  // frees the old room
  return true;
}

// The number of the state with these items, appended (when new) after the
// others; kNoRow when there would be too many states, kOutOfMemory when
// memory runs out.
constexpr uint32_t kOutOfMemory = kNoRow - 1;
uint32_t StateOf(Automaton* p, const uint32_t* items, uint32_t n) {
  const uint32_t hash = HashItems(items, n);
  const uint32_t mask = 2 * p->capacity - 1;
  for (uint32_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t found = p->slots[slot];
    if (found == 0) break;
    const uint32_t s = found - 1;
    if (p->hashes[s] == hash && SameItems(p->items + p->first[s], p->first[s + 1] - p->first[s], items, n)) return s;
  }
  if (p->count == p->capacity) {
    if (p->capacity >= Automaton::kMaxStates ||
        2u * p->capacity * static_cast<size_t>(p->classes + 1) > Automaton::kMaxWords)
      return kNoRow;
    if (!Grow(p)) return kOutOfMemory;
  }
  const uint32_t s = p->count++;
  p->hashes[s] = hash;
  memcpy(p->items + p->first[s], items, n * sizeof(uint32_t));
  p->first[s + 1] = p->first[s] + n;
  Insert(p, s);
  return s;
}

constexpr uint32_t ItemAlt(uint32_t item) { return item >> 24; }
constexpr uint32_t ItemRow(uint32_t item) { return (item >> 2) & 0x3FFFFF; }
constexpr uint32_t ItemCode(uint32_t item) { return item & 3; }
// The last item of a state entered by a character that completed an
// alternative: that alternative (the first such), complete if the number
// ends here, and otherwise one longer than the others the next character
// ends.
constexpr uint32_t kCompleteItem = 0xFFu << 24;
// The only item of a state where no alternative is left: the key of the best
// one that ended (its place in the map, and whether it was one longer) and
// the characters read since, up to kSinceUnknown (that many or more: the
// match walks again to find where).
constexpr uint32_t kEndedItem = 0xFEu << 24;
constexpr bool IsCompleteItem(uint32_t item) { return (item >> 24) == 0xFF; }
constexpr bool IsEndedItem(uint32_t item) { return (item >> 24) == 0xFE; }

// The item of the state the character that ended the last alternatives
// leads to: the best of those it ended (keys `ended`, 0 if none) and of the
// one the character before completed (`completed`, + 1; 0 if none), which
// is as long as those the character ends.
uint32_t EndedItem(uint32_t ended, uint32_t completed) {
  if (completed != 0 && 31 - (completed - 1) > ended) ended = 31 - (completed - 1);
  return kEndedItem | ended << 8;
}

// The items after class cl from a state's `items` (n of them) into `next`;
// their count.
uint32_t Step(const AltRows& s, const Classes& classes, const uint32_t* items, uint32_t n, uint32_t cl,
              uint32_t* next) {
  if (n == 0) return 0;  // no alternative at all: stays so
  if (IsEndedItem(items[0])) {
    const uint32_t since = items[0] & 0xFF;
    next[0] = (items[0] & ~0xFFu) | (since < kSinceUnknown ? since + 1 : since);
    return 1;
  }
  uint32_t count = 0;
  uint32_t completed = 0;  // the alternative the character before completed, + 1
  uint32_t complete = 0;   // the first alternative this character completes, + 1
  uint32_t ended = 0;      // the best alternative this character ends, its key
  for (uint32_t x = 0; x < n; ++x) {
    if (IsCompleteItem(items[x])) {
      completed = (items[x] & 0xFF) + 1;
      continue;
    }
    const uint32_t k = ItemAlt(items[x]);
    const uint32_t raw = classes.Raw(s, ItemRow(items[x]), cl);
    const uint32_t kind = raw & kKindMask;
    if (kind == kDmStepOnTimer || kind == kDmStepPartial) {
      next[count++] = k << 24 | (raw >> kKindBits) << 2 | kind;
      continue;
    }
    // Ended: complete here (no match, one longer, unless the number ends
    // here) or no match with the length so far, which is this index: an
    // alternative still going on had a step at every character.
    const uint32_t key = (kind == kDmStepComplete ? kDeathLonger : 0) | (31 - k);
    if (kind == kDmStepComplete && complete == 0) complete = k + 1;
    if (key > ended) ended = key;
  }
  if (complete != 0) {
    next[count++] = kCompleteItem | (complete - 1);
    return count;
  }
  if (count == 0) {
    next[0] = EndedItem(ended, completed);
    return 1;
  }
  return count;
}

// A state's verdict when the number ends in it: the best of its live
// alternatives, each with the whole number as its length, and of the one
// the last character completed; where none is left, the best that ended.
uint32_t ProductVerdict(const Automaton& p, const AltRows& s, uint32_t st) {
  const uint32_t* const items = p.items + p.first[st];
  const uint32_t n = p.first[st + 1] - p.first[st];
  if (n == 0) return kProductNoLive | kVerdictNone;
  if (IsEndedItem(items[0])) {
    const uint32_t key = (items[0] >> 8) & 0xFF;
    return kProductNoLive | (31 - (key & 31)) << kProductAltShift | (key >> 5) << kVerdictLongerShift |
           (items[0] & 0xFF) << kVerdictSinceShift;
  }
  uint32_t best_code = kProductNoLive;
  uint32_t best_alt = 0;
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t code = ItemCode(items[x]);
    uint32_t alt = ItemAlt(items[x]);
    if (IsCompleteItem(items[x])) {
      code = DM_COMPLETE;
      alt = items[x] & 0xFF;
    } else if (code == DM_PARTIAL && s.finishes[ItemRow(items[x])] != 0) {
      code = DM_COMPLETE;
    }
    if (code < best_code || (code == best_code && alt < best_alt)) {
      best_code = code;
      best_alt = alt;
    }
  }
  return best_code | best_alt << kProductAltShift;
}

// What the export's common case needs of a verdict: whether it ends there,
// and what it takes off the number's length for the record.
uint32_t ExportEnd(uint32_t verdict) {
  if ((verdict & kVerdictSlow) != 0) return kVerdictOffFast;
  if ((verdict & 3) != kProductNoLive) return 0;
  const uint32_t since = (verdict >> kVerdictSinceShift) & 31;
  if (since >= kSinceUnknown) return kVerdictOffFast;
  const uint32_t longer = (verdict >> kVerdictLongerShift) & 1;
  return (1 + since - longer) << kVerdictTrimShift;
}

}  // namespace

// Builds the states reachable from every alternative at its first position,
// and each state's moves; *built stays false when the automaton would be too
// large or some row holds its alternative in place (its length would stop
// growing, which states do not record). False only when memory runs out.
bool BuildAutomaton(const DigitMap& map, const AltRows& s, const Classes& classes, Automaton* p, bool* built) {
  *built = false;
  if (s.holds) return true;
  const uint32_t alts = map.m_alt_count;
  p->alts = alts;
  p->classes = classes.count;
  if (!Room(p, Automaton::kFirstStates, &p->memory)) return false;
  p->count = 0;
  p->first[0] = 0;
  uint32_t items[DM_MAX_ALTS + 1];
  uint32_t n = 0;
  for (uint32_t k = 0; k < alts; ++k)
    if (s.row0[k] != kNoRow) items[n++] = k << 24 | s.row0[k] << 2;  // code 0: before any step
  p->start = StateOf(p, items, n);  // the first state: 0
  uint32_t before[DM_MAX_ALTS + 1];
  for (uint32_t st = 0; st < p->count; ++st) {
    uint32_t before_n = ~0u;
    uint32_t before_to = 0;
    for (uint32_t cl = 0; cl < classes.count; ++cl) {
      n = Step(s, classes, p->items + p->first[st], p->first[st + 1] - p->first[st], cl, items);
      // Classes side by side often lead a state to the same items (most
      // end every alternative there): no look-up for a repeat.
      if (!SameItems(items, n, before, before_n)) {
        before_to = StateOf(p, items, n);
        if (before_to == kNoRow) return true;
        if (before_to == kOutOfMemory) return false;
        before_n = n;
        memcpy(before, items, n * sizeof(uint32_t));
      }
      p->moves[st * classes.count + cl] = before_to;
    }
  }
  *built = true;
  return true;
}

// The automaton's rows: each state's moves, the next state named by its
// row's word offset, then its verdict.
void WriteAutomaton(const Automaton& p, const AltRows& s, const Classes& classes, bool rewrites, uint32_t* table) {
  const uint32_t stride = classes.count + 1;
  for (uint32_t st = 0; st < p.count; ++st) {
    uint32_t* row = table + static_cast<size_t>(st) * stride;
    for (uint32_t cl = 0; cl < classes.count; ++cl) row[cl] = p.moves[st * classes.count + cl] * stride;
    uint32_t verdict = ProductVerdict(p, s, st);
    // Where the export's shortest way does not end: no number at all (the
    // start), no alternative at all, or a complete number to rewrite.
    if (st == p.start || (verdict & kVerdictNone) != 0 || ((verdict & 3) == DM_COMPLETE && rewrites))
      verdict |= kVerdictSlow;
    row[classes.count] = verdict | ExportEnd(verdict);
  }
}

void WriteByteAutomaton(const uint32_t* table, uint32_t states, uint32_t stride, const uint8_t* class_of,
                        uint16_t* moves) {
  // Most bytes share one class (none of the map's characters): each row is
  // filled with that class's move, and only the other bytes are set one by
  // one.
  const uint32_t classes = stride - 1;
  uint32_t members[256] = {};
  for (uint32_t b = 0; b < 256; ++b) ++members[class_of[b]];
  uint32_t common = 0;
  for (uint32_t cl = 1; cl < classes; ++cl)
    if (members[cl] > members[common]) common = cl;
  uint8_t others[256];
  uint32_t other_count = 0;
  for (uint32_t b = 0; b < 256; ++b)
    if (class_of[b] != common) others[other_count++] = static_cast<uint8_t>(b);
  for (uint32_t st = 0; st < states; ++st) {
    const uint32_t* const row = table + static_cast<size_t>(st) * stride;
    uint16_t* const out = moves + static_cast<size_t>(st) * kByteStride;
    uint16_t by_class[256];
    for (uint32_t cl = 0; cl < classes; ++cl) by_class[cl] = static_cast<uint16_t>(row[cl] / stride * kByteStride);
    const uint16_t fill = by_class[common];
    for (uint32_t b = 0; b < 256; ++b) out[b] = fill;
    for (uint32_t k = 0; k < other_count; ++k) out[others[k]] = by_class[class_of[others[k]]];
    memcpy(out + 256, row + classes, sizeof(uint32_t));
  }
}
}  // namespace digitmap_build
