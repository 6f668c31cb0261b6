// The digit map engine: syntax check, compilation, matching and the rewrite
// of type 1 maps. Nothing here locks. A map with its match tables built is
// read-only from then on, so any number of threads may match it at once; a
// map without them (the rewrite's temporary pieces) belongs to one thread.
#ifndef VEX_DIGITMAP_DIGITMAP_H_
#define VEX_DIGITMAP_DIGITMAP_H_

#include <cstddef>
#include <cstdint>

#include "vex/vex_digitmap.h"

constexpr uint32_t DM_MAX_TEXT_LEN = 1000;  // characters of a map text
constexpr uint32_t DM_MAX_ALTS = 20;        // alternatives of a map
constexpr uint32_t DM_MAX_NUMBER_LEN = 32;  // characters the matcher looks at
constexpr uint32_t DM_REPLACE_MAX = 23;     // characters of a rewrite's to text

// One alternative of a compiled map. The first four fields describe the
// alternative's state during a match; the matcher keeps that state in its
// own locals, so in the table they always hold their resting 4, 0, 0, 0 and a
// compiled table is never written after compilation.
struct DigitMapAlt {
  uint32_t result;
  uint32_t length;
  uint32_t pos;       // index, from `text`, of the element the next input meets
  uint32_t set_mask;  // members of the set being matched, by CharCode
  uint32_t len;       // characters of the alternative, without its '|'
  const char* text;   // first character inside m_pattern; not owned
};

struct DigitMapProgram;

// A compiled map. The working fields (m_best_*, m_input*) are 4/0/null
// between matches; nothing but m_matched_alt outlives a match, and a match
// through DigitMapMatchCompiled writes none of them.
struct DigitMap {
  uint32_t m_best_result;
  uint32_t m_best_length;
  uint32_t m_alt_count;
  uint32_t m_pattern_len;
  uint32_t m_input_len;
  const char* m_input;   // borrowed for one match
  DigitMapAlt* m_alts;   // owned, m_alt_count records
  char* m_pattern;       // owned; what is matched
  char* m_source;        // owned; type 1 only: the text as given
  uint32_t m_type;
  uint32_t m_matched_alt;  // alternative of the last complete match
  // Owned; the match tables that DigitMapBuildProgram made, null until then.
  DigitMapProgram* m_program;
};

// ---------------------------------------------------------------- syntax

// Where and why a text failed the syntax check. `position` is the index of
// the offending character (the text's length for a set or group left open,
// 0 for a null or empty text); `rule` a short name of the broken rule.
struct DigitMapSyntaxError {
  uint32_t position;
  const char* rule;
};

// The syntax check with its diagnosis: true when `text` is a valid map;
// otherwise false, and *error (when given) tells where and why.
bool DigitMapCheckSyntaxAt(const char* text, DigitMapSyntaxError* error);
// True when `text` is a valid map.
bool DigitMapCheckSyntax(const char* text);

// ---------------------------------------------------------------- compilation

// Character code for set membership: '0'-'9' 0-9, 'A'-'F' 10-15, '*' 14,
// '#' 15, 'T' 16; -1 for every other character. Inline: the table builder
// asks it for every member of every set.
inline int DigitMapCharCode(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c == '*') return 14;
  if (c == '#') return 15;
  if (c == 'T') return 16;
  return -1;
}

// A zero-filled, reset map of `type` owning a copy of `text` (as m_pattern for
// type 0, m_source for type 1); null when memory runs out. Not compiled.
DigitMap* DigitMapNew(uint32_t type, const char* text);
// Frees what the map owns and puts every field back to its fresh state.
void DigitMapReset(DigitMap* map);
// Resets and frees the map; null is ignored.
void DigitMapDestroy(DigitMap* map);
// Builds the pattern (type 1), its length and the alternative table. False
// on more than 20 alternatives, an unknown character or no memory; whatever
// was allocated stays attached to the map.
bool DigitMapCompile(DigitMap* map);
// Builds the match tables of a compiled map (one allocation): the input
// character classes and the automaton over all alternatives, or where it is
// not built (too many states, or not `with_automaton`) each alternative's
// reachable positions with their transition per class and their verdict at
// the end of the number. False when memory runs out or the map is not
// compiled.
bool DigitMapBuildProgram(DigitMap* map, bool with_automaton = true);

// ---------------------------------------------------------------- matching

struct DigitMapOutcome {
  bool ran;         // false for an empty number: nothing was matched
  uint32_t result;  // DM_COMPLETE .. DM_UNSET
  uint32_t length;  // input characters consumed by the best alternative
  int32_t best_alt; // the alternative that gave result and length; -1 if none
  int32_t matched_alt = -1;  // the first complete alternative; -1 if none
};

// Matches `number` (its first 32 characters) against every alternative of the
// map, through its tables when they are built, otherwise by applying the same
// rules to the pattern as it goes. On a complete match sets m_matched_alt.
DigitMapOutcome DigitMapMatchAll(DigitMap* map, const char* number);
// The same for the first `n` characters of `number`, a length the caller
// already knows (0 does not run, more than 32 counts as 32); writes nothing,
// so concurrent matches of a map with its tables built are safe.
DigitMapOutcome DigitMapMatchCompiled(const DigitMap* map, const char* number, uint32_t n);

// ---------------------------------------------------------------- rewrite

// The pieces of the matched alternative of a type 1 map: the text before its
// first group, that text followed by the group's from text, and the to text
// (at most 23 characters). Each buffer must hold the map text's length + 1.
void DigitMapSplitGroup(const DigitMap* map, char* prefix, char* prefix_group,
                        char replacement[DM_REPLACE_MAX + 1]);
// After a complete match of a type 1 map, writes the rewritten `number` into
// the cleared `record`. Leaves the record untouched when the alternative has
// nothing to rewrite or the result would not fit.
void DigitMapRewrite(const DigitMap* map, const char* number, DigitMapResult* record);

// ---------------------------------------------------------------- test seam

// The `countdown`-th allocation of the digit map code from now on fails (1:
// the next one); 0 disarms. Defined in test builds only.
void DigitMapFailAllocForTest(int countdown);
// Every digit map allocation goes through here.
void* DigitMapAlloc(size_t size);

#endif  // VEX_DIGITMAP_DIGITMAP_H_
