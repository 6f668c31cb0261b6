// The match tables of a registered map and the walk over them, inline so
// that the export's match is one function.
#ifndef VEX_DIGITMAP_DIGITMAP_TABLES_H_
#define VEX_DIGITMAP_DIGITMAP_TABLES_H_

#include <cstdint>
#include <cstring>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_rules.h"

// One allocation: the header, then the survivor lists and the rows.
struct DigitMapProgram {
  uint8_t class_of[256];  // input byte to class, lowercase folded
  int32_t first_alt;      // the first alternative that is matched at all; -1 none
  uint32_t stride;        // words per row: its info word, then one entry per class
  const uint32_t* first;  // per class c, [first[c], first[c + 1]) indexes `starts`
  const uint32_t* starts; // pairs (alternative, entry of its first step)
  uint32_t pair_shift;
  // Per pair of classes c0 << pair_shift | c1 of the first two characters, null
  // when the map has too many: [first2[pair], first2[pair + 1]) indexes
  // `items2`, pairs (head, entry after the second step); ended2[pair] is one
  // more than the first alternative the two characters end, 0 if none.
  const uint32_t* first2;
  const uint32_t* items2;
  const uint32_t* ended2;
  const uint32_t* rows;
  // The automaton over all alternatives, null when the map has none: per
  // state its verdict word, then one move per class. product_start is the
  // word offset of the state every match starts in.
  const uint32_t* product;
  uint32_t product_start;
  uint32_t product_classes;  // the verdict's place in a state's row
  uint32_t product_states;   // 0 when there is no automaton
  // The same automaton by input byte, for the export's common case: per
  // state 256 moves, each the next state's element offset (a step is one
  // load, with no class to look up first), then the state's verdict as the
  // bytes of a 32-bit word in two entries. Null when the automaton has more than
  // kMaxByteStates states: the offsets would not fit.
  const uint16_t* byte_moves;
  uint32_t byte_start;
};

namespace digitmap_tables {

// The match runs as one function: its steps are small and called from one
// or two places each, and a call would cost as much as the step.
#if defined(__GNUC__)
#define VEX_DM_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VEX_DM_ALWAYS_INLINE inline
#endif



// An entry: the step's kind; for a step that goes on, its row's info and the
// row's word offset. A row's info word has the same layout, without kind and
// offset.
constexpr uint32_t kKindBits = 3;
constexpr uint32_t kKindMask = (1u << kKindBits) - 1;
constexpr uint32_t kAccelLoop = 1u << 3;   // every digit stays on this row
constexpr uint32_t kAccelChain = 2u << 3;  // every digit moves to the next row
constexpr uint32_t kAccelMask = 3u << 3;
constexpr uint32_t kCodeShift = 5;  // the code that the accelerated step gives
constexpr uint32_t kCodeMask = 3u << kCodeShift;
constexpr uint32_t kFinishes = 1u << 7;  // a partial match stopping here is complete
constexpr uint32_t kRunShift = 8;        // chain: rows a run of digits may pass
constexpr uint32_t kRunMask = 31u << kRunShift;
constexpr uint32_t kMaxRun = 31;  // a match passes at most 31 characters after its first
constexpr uint32_t kOffsetShift = 13;
constexpr uint32_t kMaxOffset = (1u << (32 - kOffsetShift)) - 1;
// The head of a two-character item: the alternative in the low byte, then
// its code and length after the two steps, or complete at the second.
constexpr uint32_t kItemCodeShift = 8;
constexpr uint32_t kItemLengthShift = 10;
constexpr uint32_t kItemComplete = 1u << 12;
// Two-character items a map may have (eight bytes each); beyond, the first
// character alone is looked up.
constexpr uint32_t kMaxPairItems = 4096;

// The automaton over all alternatives. A state's row holds one move per
// class, the next state's word offset, and then its verdict: the best code
// of the alternatives that stand there when the number ends and the first
// alternative that gives it. Where none is left (kProductNoLive), the best
// one that ended: it ended `since` characters before the last one, one
// longer when it was complete too early; kVerdictNone when the map has no
// alternative at all.
constexpr uint32_t kDeathLonger = 32;  // in a key of an ended alternative: one longer
constexpr uint32_t kProductNoLive = 3;
constexpr uint32_t kProductAltShift = 2;
constexpr uint32_t kVerdictLongerShift = 7;
constexpr uint32_t kVerdictSinceShift = 8;
constexpr uint32_t kVerdictNone = 1u << 13;
// The export's common case does not end here (vex_digitmap_match): the
// general match decides.
constexpr uint32_t kVerdictSlow = 1u << 14;
// The export's common case does not end here: slow, or no alternative was
// left and where the best one ended is not known from the state alone.
constexpr uint32_t kVerdictOffFast = 1u << 15;
// Where the common case ends: the number's length less this is the
// record's length (0 while an alternative stands; one more than the
// characters since the best one ended, one fewer when it was one longer).
constexpr uint32_t kVerdictTrimShift = 16;
// A state's row in the automaton by byte: 256 moves, then its verdict.
constexpr uint32_t kByteStride = 258;
// Beyond this many states a map has no automaton by byte, and its export
// walks the automaton by class (one load more per character): as many as
// the table's 16-bit element offsets can name, a table of at most 128 KB.
constexpr uint32_t kMaxByteStates = 254;
static_assert(kMaxByteStates * kByteStride <= 65536, "every element offset fits 16 bits");
// Ended states count the characters since up to here; beyond, the match
// walks again to the character that ended the last alternative.
constexpr uint32_t kSinceUnknown = 4;

inline uint32_t CountTrailingOnes(uint64_t bits) {
  const uint64_t zeros = ~bits;
  return zeros == 0 ? 64u : static_cast<uint32_t>(__builtin_ctzll(zeros));
}

// Folds an alternative's outcome into the best so far: a lower code wins, an
// equal code with a longer length wins, and on a full tie the earlier
// alternative stays.
struct Best {
  uint32_t result = DM_UNSET;
  uint32_t length = 0;
  int32_t alt = -1;
  // Folding out of map order (an alternative that stands for several)
  // keeps the earliest on a full tie.
  void Fold(uint32_t r, uint32_t len, uint32_t k) {
    if (r < result || (r == result && (len > length || (len == length && static_cast<int32_t>(k) < alt)))) {
      result = r;
      length = len;
      alt = static_cast<int32_t>(k);
    }
  }
};

// Eight characters as one word, the first in the lowest byte: the high bit
// of each byte set where that character is a digit (no carry crosses a byte).
inline uint64_t DigitBytes(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t low = x & ~kHigh;
  const uint64_t at_least_0 = low + 0x5050505050505050ull;  // high bit: low >= '0'
  const uint64_t above_9 = low + 0x4646464646464646ull;     // high bit: low > '9'
  // Gathers the eight high bits into one byte, character k to bit k.
  return (((at_least_0 & ~above_9 & ~x & kHigh) >> 7) * 0x0102040810204080ull) >> 56;
}

inline uint64_t LoadWord(const char* p) {
  uint64_t x;
  memcpy(&x, p, sizeof x);
  return x;
}

// Bit i set when character i of the n characters of `number` is a digit.
// Reads nothing outside those n characters: whole words while they fit, the
// rest through loads that overlap what was already read.
VEX_DM_ALWAYS_INLINE uint64_t DigitMask(const char* number, uint32_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  uint64_t mask = 0;
  for (uint32_t i = 0; i < n; ++i)
    mask |= static_cast<uint64_t>(static_cast<uint8_t>(number[i] - '0') < 10) << i;
  return mask;
#else
  if (n >= 8) {
    // Whole words from the start, and the last eight characters, which
    // overlap the words before them with the same bits.
    uint64_t mask = DigitBytes(LoadWord(number + n - 8)) << (n - 8);
    mask |= DigitBytes(LoadWord(number));
    if (n > 16) mask |= DigitBytes(LoadWord(number + 8)) << 8;
    if (n > 24) mask |= DigitBytes(LoadWord(number + 16)) << 16;
    return mask;
  }
  const uint32_t rest = n;
  // Fewer than eight in all: assemble them, zeros above.
  uint64_t x;
  if (rest >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, number, 4);
    memcpy(&hi, number + rest - 4, 4);
    x = lo | static_cast<uint64_t>(hi) << (8 * (rest - 4));
  } else if (rest >= 2) {
    uint16_t lo, hi;
    memcpy(&lo, number, 2);
    memcpy(&hi, number + rest - 2, 2);
    x = lo | static_cast<uint64_t>(hi) << (8 * (rest - 2));
  } else {
    x = static_cast<uint8_t>(number[0]);
  }
  return DigitBytes(x);
#endif
}

// One alternative from the row it stands on after i characters, with its
// code r and length len so far, to its code and length at the end.
VEX_DM_ALWAYS_INLINE void RunFrom(const DigitMapProgram& p, const char* number, uint32_t n, uint64_t digits,
                                  uint32_t e, uint32_t i, uint32_t* result, uint32_t* length) {
  const uint8_t* const class_of = p.class_of;
  const uint32_t* const rows = p.rows;
  const uint32_t stride = p.stride;
  uint32_t r = *result;
  uint32_t len = *length;
  uint32_t row = e >> kOffsetShift;
  uint32_t info = e;  // the info of the row the alternative stands on
  while (i < n) {
    if ((info & kAccelMask) != 0) {
      // Most often every character left is a digit, up to the end of the
      // chain or of the number: tested as such, so that where the
      // alternative goes on does not wait for the digit mask.
      uint32_t want = n - i;
      if ((info & kAccelMask) == kAccelChain) {
        const uint32_t chain = (info & kRunMask) >> kRunShift;
        if (want > chain) want = chain;
      }
      const uint64_t all = (uint64_t{1} << want) - 1;
      if (((digits >> i) & all) == all) {
        r = (info & kCodeMask) >> kCodeShift;
        if ((info & kAccelMask) == kAccelChain) {
          row += want * stride;
          info = rows[row];
        }
        i += want;
        len = i;
        continue;
      }
      uint32_t run = CountTrailingOnes(digits >> i);
      if (run != 0) {
        r = (info & kCodeMask) >> kCodeShift;
        if ((info & kAccelMask) == kAccelChain) {
          const uint32_t chain = (info & kRunMask) >> kRunShift;
          if (run > chain) run = chain;
          row += run * stride;
          info = rows[row];
        }
        i += run;
        len = i;
        continue;
      }
    }
    e = rows[row + 1 + class_of[static_cast<uint8_t>(number[i])]];
    const uint32_t kind = e & kKindMask;
    if (kind <= kDmStepPartial) {
      r = kind;
      len = i + 1;
      row = e >> kOffsetShift;
      info = e;
    } else if (kind != kDmStepPass) {
      if (kind == kDmStepComplete) {
        *result = i + 1 == n ? DM_COMPLETE : DM_NO_MATCH;
        *length = i + 1;
      } else {
        *result = DM_NO_MATCH;
        *length = kind == kDmStepFailAt ? i : len;
      }
      return;
    }
    ++i;
  }
  if (r == DM_PARTIAL && (info & kFinishes) != 0) {
    r = DM_COMPLETE;
    len = n;
  }
  *result = r;
  *length = len;
}

// The n characters of `number` (1 to 32) against every alternative through
// the tables.
VEX_DM_ALWAYS_INLINE DigitMapOutcome MatchByTables(const DigitMapProgram& p, const char* number, uint32_t n) {
  const uint8_t* const class_of = p.class_of;
  // Only runs of digits after the first two characters need the mask when
  // the pairs are looked up.
  const uint64_t digits = n > 2 || p.first2 == nullptr ? DigitMask(number, n) : 0;
  Best best;
  int32_t matched = -1;
  const uint8_t c0 = class_of[static_cast<uint8_t>(number[0])];
  if (n >= 2 && p.first2 != nullptr) {
    const uint32_t pair = static_cast<uint32_t>(c0) << p.pair_shift | class_of[static_cast<uint8_t>(number[1])];
    if (p.ended2[pair] != 0) best.Fold(DM_NO_MATCH, 1, p.ended2[pair] - 1);
    const uint32_t end = p.first2[pair + 1];
    for (uint32_t s = p.first2[pair]; s < end; ++s) {
      const uint32_t head = p.items2[2 * s];
      const uint32_t k = head & 0xFF;
      uint32_t r;
      uint32_t len;
      if ((head & kItemComplete) != 0) {
        r = n == 2 ? DM_COMPLETE : DM_NO_MATCH;
        len = 2;
      } else {
        r = (head >> kItemCodeShift) & 3;
        len = (head >> kItemLengthShift) & 3;
        RunFrom(p, number, n, digits, p.items2[2 * s + 1], 2, &r, &len);
      }
      best.Fold(r, len, k);
      if (best.result == DM_COMPLETE) {
        matched = static_cast<int32_t>(best.alt);
        break;
      }
    }
  } else {
    const uint32_t end = p.first[c0 + 1];
    for (uint32_t s = p.first[c0]; s < end; ++s) {
      const uint32_t k = p.starts[2 * s];
      const uint32_t e = p.starts[2 * s + 1];
      uint32_t r;
      uint32_t len = 1;
      if ((e & kKindMask) == kDmStepComplete) {
        r = n == 1 ? DM_COMPLETE : DM_NO_MATCH;
      } else {
        r = e & kKindMask;
        RunFrom(p, number, n, digits, e, 1, &r, &len);
      }
      best.Fold(r, len, k);
      if (best.result == DM_COMPLETE) {
        matched = static_cast<int32_t>(k);
        break;
      }
    }
  }
  if (best.result == DM_UNSET && p.first_alt >= 0) {
    // Every alternative ended at the first character.
    best.result = DM_NO_MATCH;
    best.length = 0;
    best.alt = p.first_alt;
  }
  DigitMapOutcome out{true, best.result, best.length, best.alt};
  out.matched_alt = matched;
  return out;
}

// The state after the characters of `number` up to its NUL, or its first
// `limit`; *walked gets their count.
VEX_DM_ALWAYS_INLINE uint32_t WalkProduct(const DigitMapProgram& p, const char* number, uint32_t limit,
                                          uint32_t* walked) {
  const uint8_t* const class_of = p.class_of;
  const uint32_t* const table = p.product;
  uint32_t state = p.product_start;
  uint32_t i = 0;
  for (; i < limit; ++i) {
    const uint8_t c = static_cast<uint8_t>(number[i]);
    if (c == 0) break;
    state = table[state + class_of[c]];
  }
  *walked = i;
  return state;
}

// The state after the characters of `number` up to its NUL, at most 32 of
// them, from `start`; *walked gets their count (32: the number is too long).
// Four characters per round, so that the bound is tested once per round. A
// step is `step(state, byte)`: one load by byte, or a class and a load.
template <typename Step>
VEX_DM_ALWAYS_INLINE uint32_t WalkNumber(uint32_t start, const char* number, uint32_t* walked, Step step) {
  static_assert(DM_MAX_NUMBER_LEN % 4 == 0, "whole rounds");
  // Word-sized, so that a step's index needs no widening.
  size_t state = start;
  const char* p = number;
  const char* const end = number + DM_MAX_NUMBER_LEN;
  do {
    uint8_t c = static_cast<uint8_t>(p[0]);
    if (c == 0) break;
    state = step(state, c);
    c = static_cast<uint8_t>(p[1]);
    if (c == 0) {
      p += 1;
      break;
    }
    state = step(state, c);
    c = static_cast<uint8_t>(p[2]);
    if (c == 0) {
      p += 2;
      break;
    }
    state = step(state, c);
    c = static_cast<uint8_t>(p[3]);
    if (c == 0) {
      p += 3;
      break;
    }
    state = step(state, c);
    p += 4;
  } while (p != end);
  *walked = static_cast<uint32_t>(p - number);
  return static_cast<uint32_t>(state);
}

// The walk through the automaton by byte.
VEX_DM_ALWAYS_INLINE uint32_t WalkBytes(const uint16_t* moves, uint32_t start, const char* number,
                                        uint32_t* walked) {
  return WalkNumber(start, number, walked, [moves](size_t state, uint8_t c) -> size_t { return moves[state + c]; });
}

// The walk through the automaton by class (its rows in `table`).
VEX_DM_ALWAYS_INLINE uint32_t WalkClasses(const uint32_t* table, const uint8_t* class_of, uint32_t start,
                                          const char* number, uint32_t* walked) {
  return WalkNumber(start, number, walked,
                    [class_of, table](size_t state, uint8_t c) -> size_t { return table[state + class_of[c]]; });
}

// The verdict of the state at this offset of the automaton by byte: the
// bytes of a 32-bit word in its last two entries (one load).
inline uint32_t ByteVerdict(const uint16_t* moves, uint32_t state) {
  uint32_t verdict;
  memcpy(&verdict, moves + state + 256, sizeof verdict);
  return verdict;
}

// The index of the character after which no alternative was left, for a
// walk of n characters that ended so.
[[gnu::noinline]] inline uint32_t EndedAt(const DigitMapProgram& p, const char* number, uint32_t n) {
  const uint8_t* const class_of = p.class_of;
  const uint32_t* const table = p.product;
  uint32_t state = p.product_start;
  for (uint32_t i = 0; i < n; ++i) {
    state = table[state + class_of[static_cast<uint8_t>(number[i])]];
    if ((table[state + p.product_classes] & 3) == kProductNoLive) return i;
  }
  return n - 1;
}

// The outcome of a walk of the n characters of `number` (1 to 32) that
// ended in the state with this verdict: every alternative still going on
// took a step at every character, so its length is n.
inline DigitMapOutcome ProductOutcome(const DigitMapProgram& p, const char* number, uint32_t verdict, uint32_t n) {
  const uint32_t code = verdict & 3;
  const int32_t alt = static_cast<int32_t>((verdict >> kProductAltShift) & 31);
  if (code != kProductNoLive) {
    DigitMapOutcome out{true, code, n, alt};
    if (code == DM_COMPLETE) out.matched_alt = alt;
    return out;
  }
  if ((verdict & kVerdictNone) != 0) return DigitMapOutcome{true, DM_UNSET, 0, -1};
  const uint32_t since = (verdict >> kVerdictSinceShift) & 31;
  const uint32_t longer = (verdict >> kVerdictLongerShift) & 1;
  const uint32_t at = since < kSinceUnknown ? n - 1 - since : EndedAt(p, number, n);
  return DigitMapOutcome{true, DM_NO_MATCH, at + longer, alt};
}

VEX_DM_ALWAYS_INLINE DigitMapOutcome MatchByProduct(const DigitMapProgram& p, const char* number, uint32_t n) {
  uint32_t walked = 0;
  return ProductOutcome(p, number, p.product[WalkProduct(p, number, n, &walked) + p.product_classes], n);
}

}  // namespace digitmap_tables

#endif  // VEX_DIGITMAP_DIGITMAP_TABLES_H_
