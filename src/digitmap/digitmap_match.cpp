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
#include "digitmap/digitmap_tables.h"

namespace {

using namespace digitmap_tables;

constexpr uint32_t kNoRow = 0xFFFFFFFFu;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool Skipped(const DigitMapAlt& alt) { return alt.text == nullptr || alt.len == 0; }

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

  // Scratch, sized for the candidates just counted.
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

  // The first two characters, per pair of classes, when that stays small:
  // the alternatives they do not end (or that are complete with them), and
  // the first one they end, which gives no match with length 1.
  auto step_kind = [&](uint32_t row, uint32_t cl) { return s.raw[row * cands + cand_of_class[cl]] & kKindMask; };
  auto step_to = [&](uint32_t row, uint32_t cl) { return s.raw[row * cands + cand_of_class[cl]] >> kKindBits; };
  auto goes_on = [](uint32_t kind) { return kind != kDmStepFailAt && kind != kDmStepFailKeep; };
  uint32_t pairs = 0;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    if (s.alt_row0[k] == kNoRow) continue;
    for (uint32_t c0 = 0; c0 < classes; ++c0) {
      const uint32_t kind0 = step_kind(s.alt_row0[k], c0);
      if (kind0 != kDmStepOnTimer && kind0 != kDmStepPartial) continue;
      for (uint32_t c1 = 0; c1 < classes; ++c1)
        if (goes_on(step_kind(step_to(s.alt_row0[k], c0), c1))) ++pairs;
    }
  }
  const bool two_levels = pairs <= kMaxPairItems;
  // A pair is looked up as c0 << shift | c1.
  uint32_t shift = 0;
  while ((1u << shift) < classes) ++shift;
  const uint32_t slots = classes << shift;
  const size_t level2_words = two_levels ? (slots + 1) + 2u * pairs + slots : 0;

  const uint32_t stride = classes + 1;
  const size_t words = (classes + 1) + 2u * survivors + level2_words + static_cast<size_t>(rows) * stride;
  const size_t bytes = sizeof(DigitMapProgram) + words * sizeof(uint32_t);
  DigitMapProgram* p = static_cast<DigitMapProgram*>(DigitMapAlloc(bytes));
  if (p == nullptr) {
    free(scratch);
    return false;
  }
  uint32_t* first = reinterpret_cast<uint32_t*>(p + 1);
  uint32_t* starts = first + classes + 1;
  uint32_t* first2 = starts + 2u * survivors;
  uint32_t* items2 = two_levels ? first2 + slots + 1 : first2;
  uint32_t* ended2 = two_levels ? items2 + 2u * pairs : first2;
  uint32_t* table = two_levels ? ended2 + slots : first2;
  for (int c = 0; c < 256; ++c) p->class_of[c] = class_of_cand[s.cand_of[c]];
  p->first_alt = -1;
  for (uint32_t k = 0; k < map->m_alt_count && p->first_alt < 0; ++k)
    if (s.alt_row0[k] != kNoRow) p->first_alt = static_cast<int32_t>(k);
  p->stride = stride;

  // Each row's info: what a digit does there (loop, chain or neither) and
  // whether a partial match stopping there is complete. Walked backwards so
  // that a chain knows how far it runs.
  uint32_t* const info = s.raw_finish;  // reused in place, row by row
  for (uint32_t r = rows; r-- > 0;) {
    uint32_t word = s.raw_finish[r] != 0 ? kFinishes : 0;
    const uint32_t d0 = s.raw[r * cands + s.cand_of[static_cast<uint8_t>('0')]];
    const uint32_t kind = d0 & kKindMask;
    bool uniform = kind == kDmStepOnTimer || kind == kDmStepPartial;
    for (char d = '1'; d <= '9' && uniform; ++d)
      uniform = s.raw[r * cands + s.cand_of[static_cast<uint8_t>(d)]] == d0;
    if (uniform) {
      const uint32_t to = d0 >> kKindBits;
      if (to == r) {
        word |= kAccelLoop | kind << kCodeShift;
      } else if (to == r + 1) {
        // Rows of one alternative are consecutive, in the order of their
        // positions, and the step names r + 1: the same alternative.
        uint32_t run = 1;
        const uint32_t next = info[r + 1];
        if ((next & kAccelMask) == kAccelChain && ((next & kCodeMask) >> kCodeShift) == kind)
          run += (next & kRunMask) >> kRunShift;
        if (run > kMaxRun) run = kMaxRun;
        word |= kAccelChain | kind << kCodeShift | run << kRunShift;
      }
    }
    info[r] = word;
  }

  // Entries name their row by its word offset and carry its info, so that a
  // step needs no second look-up.
  if (static_cast<uint64_t>(rows) * stride > kMaxOffset) {
    // Tables too large to address: the map is matched by its rules instead.
    free(p);
    free(scratch);
    return true;
  }
  auto entry = [&](uint32_t raw) {
    const uint32_t kind = raw & kKindMask;
    if (kind > kDmStepPass) return kind;
    const uint32_t to = raw >> kKindBits;
    return kind | info[to] | (to * stride) << kOffsetShift;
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
  uint32_t n_items = 0;
  for (uint32_t c0 = 0; two_levels && c0 < classes; ++c0) {
    for (uint32_t c1 = 0; c1 < (1u << shift); ++c1) {
      const uint32_t pair = c0 << shift | c1;
      first2[pair] = n_items;
      ended2[pair] = 0;
      if (c1 >= classes) continue;
      for (uint32_t k = 0; k < map->m_alt_count; ++k) {
        if (s.alt_row0[k] == kNoRow) continue;
        const uint32_t kind0 = step_kind(s.alt_row0[k], c0);
        if (!goes_on(kind0)) continue;
        uint32_t kind1 = kDmStepFailAt;
        uint32_t row1 = 0;
        if (kind0 != kDmStepComplete) {
          row1 = step_to(s.alt_row0[k], c0);
          kind1 = step_kind(row1, c1);
        }
        if (!goes_on(kind1)) {
          // Ended by the second character (or complete at the first, then
          // no match with length 1): the first such alternative stands for
          // all of them.
          if (ended2[pair] == 0) ended2[pair] = k + 1;
          continue;
        }
        uint32_t head = k;
        uint32_t e = 0;
        if (kind1 == kDmStepComplete) {
          head |= kItemComplete;
        } else if (kind1 == kDmStepPass) {
          // The timer passes the second character over: the first step's
          // code and length stand, on the same row.
          head |= kind0 << kItemCodeShift | 1u << kItemLengthShift;
          e = kind0 | info[row1] | (row1 * stride) << kOffsetShift;
        } else {
          head |= kind1 << kItemCodeShift | 2u << kItemLengthShift;
          e = entry(s.raw[row1 * cands + cand_of_class[c1]]);
        }
        items2[2 * n_items] = head;
        items2[2 * n_items + 1] = e;
        ++n_items;
      }
    }
  }
  if (two_levels) first2[slots] = n_items;
  p->pair_shift = shift;
  p->first2 = two_levels ? first2 : nullptr;
  p->items2 = items2;
  p->ended2 = ended2;
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t* row = table + static_cast<size_t>(r) * stride;
    row[0] = info[r];
    for (uint32_t cl = 0; cl < classes; ++cl) row[1 + cl] = entry(s.raw[r * cands + cand_of_class[cl]]);
  }
  p->first = first;
  p->starts = starts;
  p->rows = table;
  free(scratch);
  free(map->m_program);
  map->m_program = p;
  return true;
}

DigitMapOutcome DigitMapMatchCompiled(const DigitMap* map, const char* number, uint32_t n) {
  if (n > DM_MAX_NUMBER_LEN) n = DM_MAX_NUMBER_LEN;
  if (n == 0) return DigitMapOutcome{false, DM_UNSET, 0, -1};
  if (map->m_program != nullptr) return MatchByTables(*map->m_program, number, n);
  return MatchByRules(*map, number, n);
}

DigitMapOutcome DigitMapMatchAll(DigitMap* map, const char* number) {
  const uint32_t n = static_cast<uint32_t>(strnlen(number, DM_MAX_NUMBER_LEN));
  const DigitMapOutcome out = DigitMapMatchCompiled(map, number, n);
  if (out.matched_alt >= 0) map->m_matched_alt = static_cast<uint32_t>(out.matched_alt);
  return out;
}
