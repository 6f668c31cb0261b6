// What the two halves of the table builder share: each alternative's rows
// by input candidate, the classes of candidates that behave alike, and the
// automaton over all alternatives built from them.
#ifndef VEX_DIGITMAP_DIGITMAP_BUILD_H_
#define VEX_DIGITMAP_DIGITMAP_BUILD_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_tables.h"

namespace digitmap_build {

constexpr uint32_t kNoRow = 0xFFFFFFFFu;

// Working memory owned by one build: freed however the build ends.
class Words {
 public:
  Words() = default;
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() { free(m_words); }
  bool Allocate(size_t count) {
    free(m_words);
    m_words = static_cast<uint32_t*>(DigitMapAlloc(count * sizeof(uint32_t)));
    return m_words != nullptr;
  }
  // Takes over `other`'s words, freeing its own.
  void Take(Words* other) {
    free(m_words);
    m_words = other->m_words;
    other->m_words = nullptr;
  }
  uint32_t* get() const { return m_words; }

 private:
  uint32_t* m_words = nullptr;
};

// Every alternative's rows, by input candidate: the characters the rules can
// tell apart.
struct AltRows {
  uint32_t cand_count;
  char cand[256];        // a representative input character per candidate
  uint8_t cand_of[256];  // input byte to candidate, lowercase folded
  uint32_t row_count;
  uint32_t* raw;         // per row and candidate: kind | next row << kKindBits
  uint32_t* finishes;    // per row: 1 when a partial match stopping there is complete
  uint32_t* row0;        // per alternative: its row at position 0, or kNoRow
  uint32_t* info;        // per row: its info word (RowInfo)
  bool holds;            // some row passes every character over (a timer inside)
  Words memory;
};

// Candidates with the same column behave alike everywhere: one class.
struct Classes {
  uint32_t count;
  uint8_t of_cand[256];
  uint8_t cand[256];  // a candidate of each class

  uint32_t Raw(const AltRows& s, uint32_t row, uint32_t cl) const { return s.raw[row * s.cand_count + cand[cl]]; }
  uint32_t Kind(const AltRows& s, uint32_t row, uint32_t cl) const {
    return Raw(s, row, cl) & digitmap_tables::kKindMask;
  }
  uint32_t To(const AltRows& s, uint32_t row, uint32_t cl) const {
    return Raw(s, row, cl) >> digitmap_tables::kKindBits;
  }
};

// The automaton over all alternatives while it is built: its states, each a
// list of items (live alternatives, sorted, as alternative << 24 | row << 2 |
// code of the last step, then what digitmap_automaton.cpp keeps beside them).
struct Automaton {
  // Room grows by doubling from kFirstStates up to kMaxStates, and while the
  // automaton's table stays within kMaxWords (its memory in a map).
  static constexpr uint32_t kFirstStates = 256;
  static constexpr uint32_t kMaxStates = 4096;
  static constexpr size_t kMaxWords = 65536;
  uint32_t count;
  uint32_t capacity;  // states there is room for
  uint32_t alts;      // alternatives of the map: a state has at most alts + 1 items
  uint32_t classes;
  uint32_t start;   // every alternative at its first position
  uint32_t* first;  // per state, [first[s], first[s + 1]) indexes `items`
  uint32_t* items;
  uint32_t* slots;  // state + 1 by hash, 0 when free; 2 * capacity of them
  uint32_t* hashes; // per state
  uint32_t* moves;  // per state and class: the next state's number
  Words memory;
};

// Builds the states reachable from every alternative at its first position,
// and each state's moves; *built stays false when the automaton would be too
// large or some row holds its alternative in place. False only when memory
// runs out.
bool BuildAutomaton(const DigitMap& map, const AltRows& s, const Classes& classes, Automaton* p, bool* built);
// Writes the automaton's rows (classes + 1 words per state) into `table`;
// `rewrites` for a map whose complete numbers are rewritten (type 1).
void WriteAutomaton(const Automaton& p, const AltRows& s, const Classes& classes, bool rewrites, uint32_t* table);
// The automaton of `table` (its rows, `stride` words each) by input byte,
// for at most kMaxByteStates states: per state 256 moves, each the next
// state's element offset, then the verdict word.
void WriteByteAutomaton(const uint32_t* table, uint32_t states, uint32_t stride, const uint8_t* class_of,
                        uint16_t* moves);

}  // namespace digitmap_build

#endif  // VEX_DIGITMAP_DIGITMAP_BUILD_H_
