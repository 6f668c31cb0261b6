// The match tables that a registered map is compiled into, built in steps:
// every alternative's rows (its reachable positions, stepped once per input
// character the rules tell apart), the classes of characters that behave
// alike everywhere, the rows in their final form, the look-ups of the first
// one and two characters, and the automaton over all alternatives at once.
//
// An alternative's whole state during a match is the position of the element
// the next input character meets, so each alternative is a small automaton
// over its reachable positions. Its rows hold, per position, the step of
// every class, whether a partial match that stops there is complete at the
// end of the number, and whether a digit loops on the position (a repeated
// 'x' or set) or runs along a chain of positions ('xxxxxxx').
//
// The automaton over all alternatives is built from these rows in
// digitmap_automaton.cpp; where it is not built, the match walks the
// alternatives' own rows one by one.
#include <cstdlib>
#include <cstring>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_build.h"
#include "digitmap/digitmap_rules.h"
#include "digitmap/digitmap_tables.h"

namespace {

using namespace digitmap_tables;
using namespace digitmap_build;

// A map that create registers: at most 1000 characters (a type 1 pattern is
// shorter than its text) and 20 alternatives. Each alternative has at most
// its length + 5 positions, and a row at most one entry per input byte and
// its info word, so every row offset fits an entry.
constexpr uint64_t kMaxRows = DM_MAX_TEXT_LEN + 5u * DM_MAX_ALTS;
static_assert(kMaxRows * 257u <= kMaxOffset, "every row offset of a registrable map fits an entry");

bool Skipped(const DigitMapAlt& alt) { return alt.text == nullptr || alt.len == 0; }

// ------------------------------------------------------------ rows of each alternative

// The set codes some set of the pattern may hold: those of its characters
// (upper-cased) and of the digits, and of every character between the two
// neighbours of a '-' (a superset: not every '-' is a range).
uint32_t CodesInSets(const DigitMap& map) {
  uint32_t codes = 0x3FFu;
  const char* const t = map.m_pattern;
  for (uint32_t i = 0; i < map.m_pattern_len; ++i) {
    const char c = t[i];
    const int code = DigitMapCharCode(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (code >= 0) codes |= 1u << code;
    // Between two digits lie only digits, which are in already.
    if (c == '-' && i > 0 && !(t[i - 1] >= '0' && t[i - 1] <= '9' && t[i + 1] >= '0' && t[i + 1] <= '9')) {
      for (unsigned v = static_cast<unsigned char>(t[i - 1]) + 1; v < static_cast<unsigned char>(t[i + 1]); ++v) {
        const int between = DigitMapCharCode(static_cast<char>(v));
        if (between >= 0) codes |= 1u << between;
      }
    }
  }
  return codes;
}

// The candidates: every digit, every character of the pattern, every
// character whose set code some set may hold, and one stand-in for all the
// others, which no rule tells apart (a rule compares the input with pattern
// characters, asks whether it is a digit, or looks its code up in a set).
// Input letters are upper-cased before any rule sees them.
void ChooseCandidates(const DigitMap& map, AltRows* s) {
  bool wanted[256] = {};
  const uint32_t codes = CodesInSets(map);
  for (int c = 1; c < 256; ++c) {
    const int code = DigitMapCharCode(static_cast<char>(c));
    if (code >= 0 && (codes & (1u << code)) != 0) wanted[c] = true;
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
// the order of their positions. `row_of_pos`, `queue`, `steps` and `sets`
// are room for the alternative's positions. False if a step left the positions the
// rules can reach, which would be a fault of the rules: no tables then.
bool StepAlternative(const DigitMap& map, uint32_t k, uint32_t* row_of_pos, uint32_t* queue, DigitMapStep* steps,
                     uint32_t* sets, AltRows* s) {
  DigitMapRules rules(map, map.m_alts[k]);
  const uint32_t positions = rules.MaxPos() + 1;
  memset(sets, 0, DigitMapRules::kKeptWords * positions * sizeof(uint32_t));
  rules.KeepSets(sets);
  const uint32_t cands = s->cand_count;
  for (uint32_t pos = 0; pos < positions; ++pos) row_of_pos[pos] = kNoRow;
  uint32_t head = 0;
  uint32_t tail = 0;
  queue[tail++] = 0;
  row_of_pos[0] = 0;  // seen; numbered below
  while (head < tail) {
    const uint32_t pos = queue[head++];
    for (uint32_t c = 0; c < cands; ++c) {
      const DigitMapStep step = rules.Step(pos, s->cand[c]);
      steps[pos * cands + c] = step;
      if (step.kind == kDmStepPass) s->holds = true;
      if (step.kind > kDmStepPass) continue;
      if (step.pos >= positions) return false;
      if (row_of_pos[step.pos] == kNoRow) {
        row_of_pos[step.pos] = 0;
        queue[tail++] = step.pos;
      }
    }
  }
  const uint32_t base = s->row_count;
  uint32_t next = base;
  for (uint32_t pos = 0; pos < positions; ++pos)
    if (row_of_pos[pos] != kNoRow) row_of_pos[pos] = next++;
  for (uint32_t pos = 0; pos < positions; ++pos) {
    const uint32_t row = row_of_pos[pos];
    if (row == kNoRow) continue;
    for (uint32_t c = 0; c < cands; ++c) {
      const DigitMapStep step = steps[pos * cands + c];
      const uint32_t to = step.kind <= kDmStepPass ? row_of_pos[step.pos] : 0;
      s->raw[row * cands + c] = step.kind | to << kKindBits;
    }
    s->finishes[row] = rules.FinishesAt(pos) ? 1u : 0u;
  }
  s->row_count = next;
  s->row0[k] = base;
  return true;
}

bool StepAlternatives(const DigitMap& map, AltRows* s) {
  uint32_t max_positions = 1;
  uint32_t total_positions = 0;
  for (uint32_t k = 0; k < map.m_alt_count; ++k) {
    const DigitMapAlt& alt = map.m_alts[k];
    if (Skipped(alt)) continue;
    const uint32_t positions = alt.len + 5;
    if (positions > max_positions) max_positions = positions;
    total_positions += positions;
  }
  s->row_count = 0;
  s->holds = false;
  ChooseCandidates(map, s);
  const uint32_t cands = s->cand_count;
  static_assert(sizeof(DigitMapStep) == 2 * sizeof(uint32_t), "a step is two words");
  const size_t words = max_positions * (2u + DigitMapRules::kKeptWords) + max_positions * cands * 2u + static_cast<size_t>(total_positions) * cands +
                       2u * total_positions + map.m_alt_count;
  if (!s->memory.Allocate(words)) return false;
  uint32_t* w = s->memory.get();
  uint32_t* const row_of_pos = w;
  w += max_positions;
  uint32_t* const queue = w;
  w += max_positions;
  uint32_t* const sets = w;
  w += DigitMapRules::kKeptWords * max_positions;
  DigitMapStep* const steps = reinterpret_cast<DigitMapStep*>(w);
  w += max_positions * cands * 2u;
  s->raw = w;
  w += static_cast<size_t>(total_positions) * cands;
  s->finishes = w;
  w += total_positions;
  s->info = w;
  w += total_positions;
  s->row0 = w;
  for (uint32_t k = 0; k < map.m_alt_count; ++k) {
    s->row0[k] = kNoRow;
    if (!Skipped(map.m_alts[k]) && !StepAlternative(map, k, row_of_pos, queue, steps, sets, s)) return false;
  }
  return true;
}

// ------------------------------------------------------------ classes

void MergeClasses(const AltRows& s, Classes* classes) {
  const uint32_t cands = s.cand_count;
  classes->count = 0;
  for (uint32_t c = 0; c < cands; ++c) {
    uint32_t found = classes->count;
    for (uint32_t k = 0; k < classes->count && found == classes->count; ++k) {
      const uint32_t d = classes->cand[k];
      bool same = true;
      for (uint32_t r = 0; r < s.row_count && same; ++r) same = s.raw[r * cands + c] == s.raw[r * cands + d];
      if (same) found = k;
    }
    if (found == classes->count) classes->cand[classes->count++] = static_cast<uint8_t>(c);
    classes->of_cand[c] = static_cast<uint8_t>(found);
  }
}

bool GoesOn(uint32_t kind) { return kind != kDmStepFailAt && kind != kDmStepFailKeep; }

// ------------------------------------------------------------ row info

// Each row's info: what a digit does there (loop, chain or neither) and
// whether a partial match stopping there is complete. Walked backwards so
// that a chain knows how far it runs. `info` has one word per row.
void RowInfo(const AltRows& s, uint32_t* info) {
  const uint32_t cands = s.cand_count;
  for (uint32_t r = s.row_count; r-- > 0;) {
    uint32_t word = s.finishes[r] != 0 ? kFinishes : 0;
    const uint32_t d0 = s.raw[r * cands + s.cand_of[static_cast<uint8_t>('0')]];
    const uint32_t kind = d0 & kKindMask;
    bool uniform = kind == kDmStepOnTimer || kind == kDmStepPartial;
    for (char d = '1'; d <= '9' && uniform; ++d) uniform = s.raw[r * cands + s.cand_of[static_cast<uint8_t>(d)]] == d0;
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
}

// ------------------------------------------------------------ the tables

// Counts of what the first one and two characters look up.
struct Layout {
  uint32_t survivors;  // (alternative, class) pairs the first character does not end
  uint32_t pairs;      // two-character items
  bool two_levels;
  uint32_t shift;      // a pair is looked up as c0 << shift | c1
  uint32_t slots;
};

Layout CountLookups(const DigitMap& map, const AltRows& s, const Classes& classes) {
  Layout l{};
  for (uint32_t k = 0; k < map.m_alt_count; ++k) {
    if (s.row0[k] == kNoRow) continue;
    for (uint32_t c0 = 0; c0 < classes.count; ++c0) {
      const uint32_t kind0 = classes.Kind(s, s.row0[k], c0);
      if (GoesOn(kind0)) ++l.survivors;
      if (kind0 != kDmStepOnTimer && kind0 != kDmStepPartial) continue;
      for (uint32_t c1 = 0; c1 < classes.count; ++c1)
        if (GoesOn(classes.Kind(s, classes.To(s, s.row0[k], c0), c1))) ++l.pairs;
    }
  }
  l.two_levels = l.pairs <= kMaxPairItems;
  while ((1u << l.shift) < classes.count) ++l.shift;
  l.slots = classes.count << l.shift;
  return l;
}

// Entries name their row by its word offset and carry its info, so that a
// step needs no second look-up.
uint32_t Entry(const uint32_t* info, uint32_t stride, uint32_t raw) {
  const uint32_t kind = raw & kKindMask;
  if (kind > kDmStepPass) return kind;
  const uint32_t to = raw >> kKindBits;
  return kind | info[to] | (to * stride) << kOffsetShift;
}

// Per class of the first character, the alternatives it does not end.
void WriteStarts(const DigitMap& map, const AltRows& s, const Classes& classes, const uint32_t* info,
                 uint32_t* first, uint32_t* starts) {
  const uint32_t stride = classes.count + 1;
  uint32_t n = 0;
  for (uint32_t cl = 0; cl < classes.count; ++cl) {
    first[cl] = n;
    for (uint32_t k = 0; k < map.m_alt_count; ++k) {
      if (s.row0[k] == kNoRow) continue;
      const uint32_t raw = classes.Raw(s, s.row0[k], cl);
      if (!GoesOn(raw & kKindMask)) continue;
      starts[2 * n] = k;
      starts[2 * n + 1] = Entry(info, stride, raw);
      ++n;
    }
  }
  first[classes.count] = n;
}

// Per pair of classes of the first two characters: the alternatives they do
// not end (or that are complete with them), and the first one they end.
void WritePairs(const DigitMap& map, const AltRows& s, const Classes& classes, const Layout& l,
                const uint32_t* info, uint32_t* first2, uint32_t* items2, uint32_t* ended2) {
  const uint32_t stride = classes.count + 1;
  uint32_t n = 0;
  for (uint32_t c0 = 0; c0 < classes.count; ++c0) {
    for (uint32_t c1 = 0; c1 < (1u << l.shift); ++c1) {
      const uint32_t pair = c0 << l.shift | c1;
      first2[pair] = n;
      ended2[pair] = 0;
      if (c1 >= classes.count) continue;
      for (uint32_t k = 0; k < map.m_alt_count; ++k) {
        if (s.row0[k] == kNoRow) continue;
        const uint32_t kind0 = classes.Kind(s, s.row0[k], c0);
        if (!GoesOn(kind0)) continue;
        uint32_t kind1 = kDmStepFailAt;
        uint32_t row1 = 0;
        if (kind0 != kDmStepComplete) {
          row1 = classes.To(s, s.row0[k], c0);
          kind1 = classes.Kind(s, row1, c1);
        }
        if (!GoesOn(kind1)) {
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
          e = Entry(info, stride, classes.Raw(s, row1, c1));
        }
        items2[2 * n] = head;
        items2[2 * n + 1] = e;
        ++n;
      }
    }
  }
  first2[l.slots] = n;
}

void WriteRows(const AltRows& s, const Classes& classes, const uint32_t* info, uint32_t* table) {
  const uint32_t stride = classes.count + 1;
  for (uint32_t r = 0; r < s.row_count; ++r) {
    uint32_t* row = table + static_cast<size_t>(r) * stride;
    row[0] = info[r];
    for (uint32_t cl = 0; cl < classes.count; ++cl) row[1 + cl] = Entry(info, stride, classes.Raw(s, r, cl));
  }
}

}  // namespace

bool DigitMapBuildProgram(DigitMap* map, bool with_automaton) {
  if (map->m_pattern == nullptr || map->m_alts == nullptr || map->m_alt_count == 0) return false;
  // Larger maps cannot be created, and the bound above holds for these only.
  if (map->m_pattern_len > DM_MAX_TEXT_LEN || map->m_alt_count > DM_MAX_ALTS) return false;

  AltRows s;
  if (!StepAlternatives(*map, &s)) return false;
  Classes classes;
  MergeClasses(s, &classes);
  uint32_t* const info = s.info;
  RowInfo(s, info);
  Automaton product;
  bool one_automaton = false;
  if (with_automaton && !BuildAutomaton(*map, s, classes, &product, &one_automaton)) return false;

  // The alternatives' own rows and look-ups serve only a map without the
  // automaton.
  const bool by_rows = !one_automaton;
  const Layout l = by_rows ? CountLookups(*map, s, classes) : Layout{};
  const uint32_t stride = classes.count + 1;
  const size_t level2_words = l.two_levels ? (l.slots + 1) + 2u * l.pairs + l.slots : 0;
  const size_t product_words = one_automaton ? static_cast<size_t>(product.count) * stride : 0;
  const size_t row_words = by_rows ? (classes.count + 1) + 2u * l.survivors + level2_words +
                                         static_cast<size_t>(s.row_count) * stride
                                   : 0;
  const size_t words = row_words + product_words;
  const bool by_byte = one_automaton && product.count <= kMaxByteStates;
  const size_t byte_moves = by_byte ? static_cast<size_t>(product.count) * kByteStride : 0;
  DigitMapProgram* p = static_cast<DigitMapProgram*>(
      DigitMapAlloc(sizeof(DigitMapProgram) + words * sizeof(uint32_t) + byte_moves * sizeof(uint16_t)));
  if (p == nullptr) return false;
  uint32_t* const first = reinterpret_cast<uint32_t*>(p + 1);
  uint32_t* const starts = first + classes.count + 1;
  uint32_t* const first2 = starts + 2u * l.survivors;
  uint32_t* const items2 = l.two_levels ? first2 + l.slots + 1 : first2;
  uint32_t* const ended2 = l.two_levels ? items2 + 2u * l.pairs : first2;
  uint32_t* const table = l.two_levels ? ended2 + l.slots : first2;
  uint32_t* const product_table = reinterpret_cast<uint32_t*>(p + 1) + row_words;
  uint16_t* const by_byte_table = reinterpret_cast<uint16_t*>(product_table + product_words);

  for (int c = 0; c < 256; ++c) p->class_of[c] = classes.of_cand[s.cand_of[c]];
  p->first_alt = -1;
  for (uint32_t k = 0; k < map->m_alt_count && p->first_alt < 0; ++k)
    if (s.row0[k] != kNoRow) p->first_alt = static_cast<int32_t>(k);
  p->stride = stride;
  p->first = nullptr;
  p->starts = nullptr;
  p->pair_shift = 0;
  p->first2 = nullptr;
  p->items2 = nullptr;
  p->ended2 = nullptr;
  p->rows = nullptr;
  if (by_rows) {
    WriteStarts(*map, s, classes, info, first, starts);
    if (l.two_levels) WritePairs(*map, s, classes, l, info, first2, items2, ended2);
    WriteRows(s, classes, info, table);
    p->first = first;
    p->starts = starts;
    p->pair_shift = l.shift;
    p->first2 = l.two_levels ? first2 : nullptr;
    p->items2 = items2;
    p->ended2 = ended2;
    p->rows = table;
  }
  p->product = nullptr;
  p->product_start = 0;
  p->product_classes = 0;
  p->product_states = 0;
  p->byte_moves = nullptr;
  p->byte_start = 0;
  if (one_automaton) {
    WriteAutomaton(product, s, classes, map->m_type == DM_TYPE_REWRITE, product_table);
    p->product = product_table;
    p->product_start = product.start * stride;
    p->product_classes = classes.count;
    p->product_states = product.count;
  }
  if (by_byte) {
    WriteByteAutomaton(product_table, product.count, stride, p->class_of, by_byte_table);
    p->byte_moves = by_byte_table;
    p->byte_start = product.start * kByteStride;
  }
  free(map->m_program);
  map->m_program = p;
  return true;
}
