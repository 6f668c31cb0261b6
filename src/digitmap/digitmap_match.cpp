// Matching, and the match tables that a registered map is compiled into.
//
// An alternative's whole state during a match is the position of the element
// the next input character meets, so each alternative is a small automaton
// over its reachable positions. The tables hold, per position, the step of
// every class of input characters (the characters the pattern tells apart),
// whether a partial match that stops there is complete at the end of the
// number, and whether a digit loops on the position (a repeated 'x' or set)
// or runs along a chain of positions ('xxxxxxx'), so that a run of digits is
// passed in one step. A match then reads only the tables: nothing is rebuilt,
// nothing is written, and a map is safely shared by concurrent matches.
//
// The first input character is looked up once for all alternatives: the
// tables list, per class, the alternatives it does not end at once. One that
// it does end gives no match with length 0, which matters only when no
// alternative got further.
#include <cstdlib>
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
  const uint32_t* rows;
};

namespace {

// Entry: step kind in the low bits, the next row's word offset above.
constexpr uint32_t kKindBits = 3;
constexpr uint32_t kKindMask = (1u << kKindBits) - 1;
// Info word of a row.
constexpr uint32_t kAccelLoop = 1;   // every digit stays on this row
constexpr uint32_t kAccelChain = 2;  // every digit moves to the next row
constexpr uint32_t kAccelMask = 3;
constexpr uint32_t kCodeShift = 2;  // the code that the accelerated step gives
constexpr uint32_t kFinishes = 16;  // a partial match stopping here is complete
constexpr uint32_t kRunShift = 8;   // chain: rows the run of digits may pass
constexpr uint32_t kMaxRun = 255;

constexpr uint32_t kNoRow = 0xFFFFFFFFu;

uint32_t CountTrailingOnes(uint64_t bits) {
  const uint64_t zeros = ~bits;
  return zeros == 0 ? 64u : static_cast<uint32_t>(__builtin_ctzll(zeros));
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool Skipped(const DigitMapAlt& alt) { return alt.text == nullptr || alt.len == 0; }

// Folds an alternative's outcome into the best so far: a lower code wins, an
// equal code with a longer length wins, and on a full tie the earlier
// alternative stays.
struct Best {
  uint32_t result = DM_UNSET;
  uint32_t length = 0;
  int32_t alt = -1;
  void Fold(uint32_t r, uint32_t len, uint32_t k) {
    if (r < result || (r == result && len > length)) {
      result = r;
      length = len;
      alt = static_cast<int32_t>(k);
    }
  }
};

// One alternative by its rules, without tables.
void RunRules(const DigitMap& map, const DigitMapAlt& alt, const char* number, uint32_t n,
              uint32_t* result, uint32_t* length) {
  const DigitMapRules rules(map, alt);
  uint32_t pos = 0;
  uint32_t r = DM_UNSET;
  uint32_t len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const DigitMapStep step = rules.Step(pos, Upper(number[i]));
    switch (step.kind) {
      case kDmStepOnTimer:
      case kDmStepPartial:
        r = step.kind;
        len = i + 1;
        pos = step.pos;
        break;
      case kDmStepPass: break;
      case kDmStepComplete:
        *result = i + 1 == n ? DM_COMPLETE : DM_NO_MATCH;
        *length = i + 1;
        return;
      case kDmStepFailAt:
        *result = DM_NO_MATCH;
        *length = i;
        return;
      case kDmStepFailKeep:
        *result = DM_NO_MATCH;
        *length = len;
        return;
    }
  }
  if (r == DM_PARTIAL && rules.FinishesAt(pos)) {
    r = DM_COMPLETE;
    len = n;
  }
  *result = r;
  *length = len;
}

DigitMapOutcome MatchByRules(const DigitMap& map, const char* number, uint32_t n) {
  Best best;
  DigitMapOutcome out{true, DM_UNSET, 0, -1};
  for (uint32_t k = 0; k < map.m_alt_count; ++k) {
    const DigitMapAlt& alt = map.m_alts[k];
    if (Skipped(alt)) continue;
    uint32_t r = DM_UNSET;
    uint32_t len = 0;
    RunRules(map, alt, number, n, &r, &len);
    best.Fold(r, len, k);
    if (best.result == DM_COMPLETE) {
      out.matched_alt = static_cast<int32_t>(k);
      break;
    }
  }
  out.result = best.result;
  out.length = best.length;
  out.best_alt = best.alt;
  return out;
}

DigitMapOutcome MatchByTables(const DigitMapProgram& p, const char* number, uint32_t n, uint64_t digits) {
  const uint8_t* const class_of = p.class_of;
  const uint32_t* const rows = p.rows;
  const uint32_t stride = p.stride;
  Best best;
  DigitMapOutcome out{true, DM_UNSET, 0, -1};
  const uint8_t c0 = class_of[static_cast<uint8_t>(number[0])];
  const uint32_t end = p.first[c0 + 1];
  for (uint32_t s = p.first[c0]; s < end; ++s) {
    const uint32_t k = p.starts[2 * s];
    const uint32_t first = p.starts[2 * s + 1];
    uint32_t r;
    uint32_t len = 1;
    if ((first & kKindMask) == kDmStepComplete) {
      r = n == 1 ? DM_COMPLETE : DM_NO_MATCH;
    } else {
      r = first & kKindMask;
      uint32_t row = first >> kKindBits;
      uint32_t i = 1;
      while (i < n) {
        const uint32_t info = rows[row];
        if ((info & kAccelMask) != 0) {
          uint32_t run = CountTrailingOnes(digits >> i);
          if (run != 0) {
            if ((info & kAccelMask) == kAccelChain) {
              const uint32_t chain = info >> kRunShift;
              if (run > chain) run = chain;
              row += run * stride;
            }
            i += run;
            r = (info >> kCodeShift) & 3;
            len = i;
            continue;
          }
        }
        const uint32_t e = rows[row + 1 + class_of[static_cast<uint8_t>(number[i])]];
        const uint32_t kind = e & kKindMask;
        if (kind <= kDmStepPartial) {
          r = kind;
          len = i + 1;
          row = e >> kKindBits;
        } else if (kind != kDmStepPass) {
          if (kind == kDmStepComplete) {
            r = i + 1 == n ? DM_COMPLETE : DM_NO_MATCH;
            len = i + 1;
          } else {
            r = DM_NO_MATCH;
            if (kind == kDmStepFailAt) len = i;
          }
          goto decided;
        }
        ++i;
      }
      if (r == DM_PARTIAL && (rows[row] & kFinishes) != 0) {
        r = DM_COMPLETE;
        len = n;
      }
    }
  decided:
    best.Fold(r, len, k);
    if (best.result == DM_COMPLETE) {
      out.matched_alt = static_cast<int32_t>(k);
      break;
    }
  }
  if (best.result == DM_UNSET && p.first_alt >= 0) {
    // Every alternative ended at the first character.
    best.result = DM_NO_MATCH;
    best.length = 0;
    best.alt = p.first_alt;
  }
  out.result = best.result;
  out.length = best.length;
  out.best_alt = best.alt;
  return out;
}

// ------------------------------------------------------------ table builder

// Working memory of one build, all from one allocation.
struct Scratch {
  uint32_t cand_count;
  char cand[256];            // the input characters the rules can tell apart
  uint8_t cand_of[256];      // input byte to candidate, lowercase folded
  uint32_t* row_of_pos;      // per position of the current alternative
  uint32_t* queue;           // positions waiting to be stepped
  DigitMapStep* steps;       // per position and candidate, of the current alternative
  uint32_t* raw;             // per row and candidate: kind | next row << kKindBits
  uint32_t* raw_finish;      // per row
  uint32_t row_count;
  uint32_t* alt_row0;        // per alternative: its row at position 0, or kNoRow
};

// The candidates: every digit, every character with a set code, every
// character of the pattern, and one stand-in for all the others, which no
// rule tells apart. Input letters are upper-cased before any rule sees them.
void ChooseCandidates(const DigitMap& map, Scratch* s) {
  bool wanted[256] = {};
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (DigitMapCharCode(ch) >= 0) wanted[c] = true;
  }
  for (uint32_t i = 0; i < map.m_pattern_len; ++i) wanted[static_cast<uint8_t>(map.m_pattern[i])] = true;
  s->cand_count = 0;
  int other = -1;
  for (int c = 1; c < 256; ++c) {
    if (c >= 'a' && c <= 'z') continue;
    if (wanted[c]) {
      s->cand_of[c] = static_cast<uint8_t>(s->cand_count);
      s->cand[s->cand_count++] = static_cast<char>(c);
    } else if (other < 0) {
      other = c;
    }
  }
  uint8_t other_cand = 0;
  if (other >= 0) {
    other_cand = static_cast<uint8_t>(s->cand_count);
    s->cand[s->cand_count++] = static_cast<char>(other);
  }
  for (int c = 1; c < 256; ++c) {
    if (c >= 'a' && c <= 'z') continue;
    if (!wanted[c]) s->cand_of[c] = other_cand;
  }
  for (int c = 'a'; c <= 'z'; ++c) s->cand_of[c] = s->cand_of[c - 'a' + 'A'];
  s->cand_of[0] = other_cand;  // never looked up: a number ends at its NUL
}

// Steps every reachable position of alternative k and appends its rows, in
// the order of their positions. False if a step left the positions the rules
// can reach, which would be a fault of the rules: no tables then.
bool BuildAlternative(const DigitMap& map, uint32_t k, Scratch* s) {
  const DigitMapAlt& alt = map.m_alts[k];
  const DigitMapRules rules(map, alt);
  const uint32_t positions = rules.MaxPos() + 1;
  const uint32_t cands = s->cand_count;
  for (uint32_t pos = 0; pos < positions; ++pos) s->row_of_pos[pos] = kNoRow;
  uint32_t head = 0;
  uint32_t tail = 0;
  s->queue[tail++] = 0;
  s->row_of_pos[0] = 0;  // seen; numbered below
  while (head < tail) {
    const uint32_t pos = s->queue[head++];
    for (uint32_t c = 0; c < cands; ++c) {
      const DigitMapStep step = rules.Step(pos, s->cand[c]);
      s->steps[pos * cands + c] = step;
      if (step.kind > kDmStepPass) continue;
      if (step.pos >= positions) return false;
      if (s->row_of_pos[step.pos] == kNoRow) {
        s->row_of_pos[step.pos] = 0;
        s->queue[tail++] = step.pos;
      }
    }
  }
  const uint32_t base = s->row_count;
  uint32_t next = base;
  for (uint32_t pos = 0; pos < positions; ++pos)
    if (s->row_of_pos[pos] != kNoRow) s->row_of_pos[pos] = next++;
  for (uint32_t pos = 0; pos < positions; ++pos) {
    const uint32_t row = s->row_of_pos[pos];
    if (row == kNoRow) continue;
    for (uint32_t c = 0; c < cands; ++c) {
      const DigitMapStep step = s->steps[pos * cands + c];
      const uint32_t to = step.kind <= kDmStepPass ? s->row_of_pos[step.pos] : 0;
      s->raw[row * cands + c] = step.kind | to << kKindBits;
    }
    s->raw_finish[row] = rules.FinishesAt(pos) ? 1u : 0u;
  }
  s->row_count = next;
  s->alt_row0[k] = base;
  return true;
}

}  // namespace

bool DigitMapBuildProgram(DigitMap* map) {
  if (map->m_pattern == nullptr || map->m_alts == nullptr || map->m_alt_count == 0) return false;
  uint32_t max_positions = 1;
  uint32_t total_positions = 0;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    const DigitMapAlt& alt = map->m_alts[k];
    if (Skipped(alt)) continue;
    const uint32_t positions = alt.len + 5;
    if (positions > max_positions) max_positions = positions;
    total_positions += positions;
  }

  // Scratch: sized for at most 256 candidates until they are counted.
  Scratch s;
  s.row_count = 0;
  ChooseCandidates(*map, &s);
  const uint32_t cands = s.cand_count;
  const size_t scratch_words = max_positions * 2u + max_positions * cands * 2u +
                               static_cast<size_t>(total_positions) * cands + total_positions +
                               map->m_alt_count;
  uint32_t* scratch = static_cast<uint32_t*>(DigitMapAlloc(scratch_words * sizeof(uint32_t)));
  if (scratch == nullptr) return false;
  static_assert(sizeof(DigitMapStep) == 2 * sizeof(uint32_t), "a step is two words");
  uint32_t* w = scratch;
  s.row_of_pos = w;
  w += max_positions;
  s.queue = w;
  w += max_positions;
  s.steps = reinterpret_cast<DigitMapStep*>(w);
  w += max_positions * cands * 2u;
  s.raw = w;
  w += static_cast<size_t>(total_positions) * cands;
  s.raw_finish = w;
  w += total_positions;
  s.alt_row0 = w;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    s.alt_row0[k] = kNoRow;
    if (!Skipped(map->m_alts[k]) && !BuildAlternative(*map, k, &s)) {
      free(scratch);
      return false;
    }
  }
  const uint32_t rows = s.row_count;

  // Candidates with the same column behave alike everywhere: one class.
  uint8_t class_of_cand[256];
  uint8_t cand_of_class[256];
  uint32_t classes = 0;
  for (uint32_t c = 0; c < cands; ++c) {
    uint32_t found = classes;
    for (uint32_t k = 0; k < classes && found == classes; ++k) {
      const uint32_t d = cand_of_class[k];
      bool same = true;
      for (uint32_t r = 0; r < rows && same; ++r) same = s.raw[r * cands + c] == s.raw[r * cands + d];
      if (same) found = k;
    }
    if (found == classes) cand_of_class[classes++] = static_cast<uint8_t>(c);
    class_of_cand[c] = static_cast<uint8_t>(found);
  }

  // Survivors of the first character, per class.
  uint32_t survivors = 0;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    if (s.alt_row0[k] == kNoRow) continue;
    for (uint32_t cl = 0; cl < classes; ++cl) {
      const uint32_t kind = s.raw[s.alt_row0[k] * cands + cand_of_class[cl]] & kKindMask;
      if (kind != kDmStepFailAt && kind != kDmStepFailKeep) ++survivors;
    }
  }

  const uint32_t stride = classes + 1;
  const size_t words = (classes + 1) + 2u * survivors + static_cast<size_t>(rows) * stride;
  const size_t bytes = sizeof(DigitMapProgram) + words * sizeof(uint32_t);
  DigitMapProgram* p = static_cast<DigitMapProgram*>(DigitMapAlloc(bytes));
  if (p == nullptr) {
    free(scratch);
    return false;
  }
  uint32_t* first = reinterpret_cast<uint32_t*>(p + 1);
  uint32_t* starts = first + classes + 1;
  uint32_t* table = starts + 2u * survivors;
  for (int c = 0; c < 256; ++c) p->class_of[c] = class_of_cand[s.cand_of[c]];
  p->first_alt = -1;
  for (uint32_t k = 0; k < map->m_alt_count && p->first_alt < 0; ++k)
    if (s.alt_row0[k] != kNoRow) p->first_alt = static_cast<int32_t>(k);
  p->stride = stride;

  // Entries name rows by their word offset.
  auto entry = [&](uint32_t raw) {
    const uint32_t kind = raw & kKindMask;
    const uint32_t to = kind <= kDmStepPass ? (raw >> kKindBits) * stride : 0;
    return kind | to << kKindBits;
  };
  uint32_t n_starts = 0;
  for (uint32_t cl = 0; cl < classes; ++cl) {
    first[cl] = n_starts;
    for (uint32_t k = 0; k < map->m_alt_count; ++k) {
      if (s.alt_row0[k] == kNoRow) continue;
      const uint32_t raw = s.raw[s.alt_row0[k] * cands + cand_of_class[cl]];
      const uint32_t kind = raw & kKindMask;
      if (kind == kDmStepFailAt || kind == kDmStepFailKeep) continue;
      starts[2 * n_starts] = k;
      starts[2 * n_starts + 1] = entry(raw);
      ++n_starts;
    }
  }
  first[classes] = n_starts;

  // Rows, with what a digit does on each: loop, chain or neither. Walked
  // backwards so that a chain knows how far it runs.
  for (uint32_t r = rows; r-- > 0;) {
    uint32_t* row = table + static_cast<size_t>(r) * stride;
    for (uint32_t cl = 0; cl < classes; ++cl) row[1 + cl] = entry(s.raw[r * cands + cand_of_class[cl]]);
    uint32_t info = s.raw_finish[r] != 0 ? kFinishes : 0;
    const uint32_t d0 = s.raw[r * cands + s.cand_of[static_cast<uint8_t>('0')]];
    const uint32_t kind = d0 & kKindMask;
    bool uniform = kind == kDmStepOnTimer || kind == kDmStepPartial;
    for (char d = '1'; d <= '9' && uniform; ++d)
      uniform = s.raw[r * cands + s.cand_of[static_cast<uint8_t>(d)]] == d0;
    if (uniform) {
      const uint32_t to = d0 >> kKindBits;
      if (to == r) {
        info |= kAccelLoop | kind << kCodeShift;
      } else if (to == r + 1) {
        // The next row is the next position of the same alternative only
        // when the step says so; rows of one alternative are consecutive.
        uint32_t run = 1;
        const uint32_t next_info = table[static_cast<size_t>(r + 1) * stride];
        if ((next_info & kAccelMask) == kAccelChain && ((next_info >> kCodeShift) & 3) == kind)
          run += next_info >> kRunShift;
        if (run > kMaxRun) run = kMaxRun;
        info |= kAccelChain | kind << kCodeShift | run << kRunShift;
      }
    }
    row[0] = info;
  }
  p->first = first;
  p->starts = starts;
  p->rows = table;
  free(scratch);
  free(map->m_program);
  map->m_program = p;
  return true;
}

uint64_t DigitMapDigitMask(const char* number, uint32_t n) {
  uint64_t digits = 0;
  for (uint32_t i = 0; i < n; ++i)
    digits |= static_cast<uint64_t>(static_cast<uint8_t>(number[i] - '0') < 10) << i;
  return digits;
}

DigitMapOutcome DigitMapMatchScanned(const DigitMap* map, const char* number, uint32_t n, uint64_t digits) {
  if (n == 0) return DigitMapOutcome{false, DM_UNSET, 0, -1};
  if (map->m_program != nullptr) return MatchByTables(*map->m_program, number, n, digits);
  return MatchByRules(*map, number, n);
}

DigitMapOutcome DigitMapMatchCompiled(const DigitMap* map, const char* number, uint32_t n) {
  if (n > DM_MAX_NUMBER_LEN) n = DM_MAX_NUMBER_LEN;
  return DigitMapMatchScanned(map, number, n, DigitMapDigitMask(number, n));
}

DigitMapOutcome DigitMapMatchAll(DigitMap* map, const char* number) {
  const uint32_t n = static_cast<uint32_t>(strnlen(number, DM_MAX_NUMBER_LEN));
  const DigitMapOutcome out = DigitMapMatchCompiled(map, number, n);
  if (out.matched_alt >= 0) map->m_matched_alt = static_cast<uint32_t>(out.matched_alt);
  return out;
}
