// The matching rules of one alternative, as one step: from the position of
// the element the next input character meets, and that character, what the
// alternative's result becomes and where it goes on. The table builder runs
// every step once per map; the rewrite's one-off pieces run them directly.
//
// The rules never backtrack and decide from a look-ahead of at most three
// pattern characters. Those look-aheads are the contract hosts' dial plans
// rely on; they are not those of a general regular-expression engine.
#ifndef VEX_DIGITMAP_DIGITMAP_RULES_H_
#define VEX_DIGITMAP_DIGITMAP_RULES_H_

#include <cstdint>

#include "digitmap/digitmap.h"

// What one input character does to an alternative.
enum DigitMapStepKind : uint8_t {
  kDmStepOnTimer = 1,   // result 1, length i + 1, go on at `pos`
  kDmStepPartial = 2,   // result 2, length i + 1, go on at `pos`
  kDmStepPass = 3,      // a timer inside the alternative: nothing changes
  kDmStepComplete = 4,  // result 0, length i + 1; 3 unless i is the last index
  kDmStepFailAt = 5,    // result 3, length i
  kDmStepFailKeep = 6,  // result 3, length as it was (0 at the first character)
};

struct DigitMapStep {
  DigitMapStepKind kind;
  uint32_t pos;  // for kDmStepOnTimer, kDmStepPartial and kDmStepPass
};

class DigitMapRules {
 public:
  DigitMapRules(const DigitMap& map, const DigitMapAlt& alt)
      : m_text(alt.text),
        m_avail(map.m_pattern_len - static_cast<uint32_t>(alt.text - map.m_pattern)),
        m_len(alt.len) {}

  // The step of input character `ch` (already upper-cased) at `pos`.
  DigitMapStep Step(uint32_t pos, char ch) const;
  // Whether a partial alternative that stopped at `pos` is complete when the
  // number ends: its remaining elements may all be left out, or none is left.
  bool FinishesAt(uint32_t pos) const;
  // The largest position a step can lead to.
  uint32_t MaxPos() const { return m_len + 4; }
  // Room for kKeptWords * (MaxPos() + 1) words, zeroed, in which the
  // members of each set are kept once read, and where a repeated set's
  // '[' lies: a builder that steps every position with every character
  // reads each set once instead of at every step.
  static constexpr uint32_t kKeptWords = 3;
  void KeepSets(uint32_t* room) { m_sets = room; }

 private:
  struct Code {
    uint32_t result;
    uint32_t pos;
  };
  // Reads past the alternative run on into the rest of the pattern, as the
  // look-aheads expect, but never past its terminator: beyond it every read
  // gives the end.
  char At(uint32_t k) const { return k < m_avail ? m_text[k] : '\0'; }
  Code RepeatLookahead(uint32_t q, char ch) const;
  Code Skip(uint32_t q) const;
  Code Taken(uint32_t q, char ch) const;
  Code Literal(uint32_t q, char ch) const;
  Code AnyDigit(uint32_t q, char ch) const;
  Code Set(uint32_t q, char ch) const;
  Code Repetition(uint32_t q, char ch) const;
  bool SetMembers(uint32_t q, uint32_t* mask, uint32_t* close) const;
  uint32_t OpenOf(uint32_t close) const;

  const char* m_text;
  uint32_t m_avail;  // characters from m_text up to the terminator
  uint32_t m_len;
  // Per '[' position: its members, and its ']' + 1 (0: not read yet; the
  // text's end + 2: no ']'); per ']' position, the '[' that a repetition
  // after it walks back to, + 2 (1: none). Null when not kept.
  uint32_t* m_sets = nullptr;
};

#endif  // VEX_DIGITMAP_DIGITMAP_RULES_H_
