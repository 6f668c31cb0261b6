// The matcher as it was before maps were compiled into tables: one forward
// pass over the number per alternative, no backtracking, each step deciding
// from a look-ahead of at most three pattern characters, set members rebuilt
// from the text each time. Kept as the reference that the compiled matcher
// is checked against (the unit tests and the differential fuzz target); it
// is not part of the library. Its rule for a number that ends while an
// alternative is partial is written afresh from that rule's definition, in
// a form of its own, so that a fault in the library's copy of the rule is
// not on both sides of the comparison (planted_fault_test.cpp shows one
// caught).
#include <cstring>
#include <string>

#include "digitmap_reference.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsStop(char c) { return c == '\0' || c == '|'; }
// A pattern character fits an input character when it is that character, or
// an any-digit element and the input is a digit.
bool Fits(char d, char ch) { return d == ch || (IsDigit(ch) && (d == 'x' || d == 'X')); }

// How a pattern character is matched when the element at `pos` is it. One
// bit each, tested as bits: a chain of bit tests stays a chain of well
// predicted branches, where compared values would become a jump table.
enum CharClass : uint8_t {
  kOther = 0,
  kLiteral = 1,
  kAnyDigit = 2,
  kSetOpen = 4,
  kRepeat = 8,
  kTimer = 16,
  kStop = 32
};

struct Tables {
  CharClass cls[256];
  constexpr Tables() : cls() {
    for (int c = 0; c < 256; ++c) cls[c] = kOther;
    for (int c = '0'; c <= '9'; ++c) cls[c] = kLiteral;
    for (int c = 'A'; c <= 'F'; ++c) cls[c] = kLiteral;
    cls[static_cast<int>('*')] = kLiteral;
    cls[static_cast<int>('#')] = kLiteral;
    cls[static_cast<int>('+')] = kLiteral;
    cls[static_cast<int>('x')] = kAnyDigit;
    cls[static_cast<int>('X')] = kAnyDigit;
    cls[static_cast<int>('[')] = kSetOpen;
    cls[static_cast<int>('.')] = kRepeat;
    cls[static_cast<int>('T')] = kTimer;
    cls[0] = kStop;
    cls[static_cast<int>('|')] = kStop;
  }
};
constexpr Tables kTables;

inline CharClass ClassOf(char c) { return kTables.cls[static_cast<unsigned char>(c)]; }
// Set membership goes by the library's one table of character codes.
inline int CodeOf(char c) { return DigitMapCharCode(c); }

// Matches one alternative. Reads past the alternative run on into the rest of
// the pattern, as the look-aheads expect, but never past the pattern's
// terminator: beyond it every read gives the end. The working state lives in
// this object and is written back to the alternative's record by the caller.
// The matcher's steps are small and called from a few places each; keeping
// them all inline lets the working state stay in registers.
#define VEX_DM_INLINE [[gnu::always_inline]] inline

class AltMatcher {
 public:
  AltMatcher(const DigitMap& map, const DigitMapAlt& alt)
      : m_text(alt.text),
        m_avail(map.m_pattern_len - static_cast<uint32_t>(alt.text - map.m_pattern)),
        m_len(alt.len) {}

  uint32_t result() const { return m_result; }
  uint32_t length() const { return m_length; }

  // Matches the first n characters of the input against the alternative.
  void Run(const char* input, uint32_t n) {
    m_pos = 0;
    m_result = DM_UNSET;
    m_length = 0;
    for (uint32_t i = 0; i < n; ++i) {
      char ch = input[i];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      // Tested in order of frequency.
      const char p = At(m_pos);
      const CharClass cls = ClassOf(p);
      uint32_t code;
      if (cls & kAnyDigit) {
        code = AnyDigit(m_pos, ch);
      } else if (cls & kLiteral) {
        code = Literal(m_pos, ch);
      } else if (cls & kRepeat) {
        code = Repetition(m_pos, ch);
      } else if (cls & kSetOpen) {
        code = Set(m_pos, ch);
      } else {
        if (cls & kTimer) {
          // A timer in the middle passes input over; at the start it fails.
          if (m_pos == 0) {
            m_result = DM_NO_MATCH;
            m_length = 0;
          }
        } else if (cls & kStop) {
          m_result = DM_NO_MATCH;
          if (m_pos == 0) m_length = 0;
        } else {
          m_result = DM_NO_MATCH;
          m_length = i;
        }
        goto decided;
      }
      m_result = code;
      m_length = code == DM_NO_MATCH ? i : i + 1;
    decided:
      // Complete before the number ends: the rest cannot match.
      if (m_result == DM_COMPLETE && i + 1 != n) m_result = DM_NO_MATCH;
      if (m_result == DM_COMPLETE || m_result == DM_NO_MATCH) return;
    }
    if (m_result == DM_PARTIAL) FinishPartial(n);
  }

 private:
  VEX_DM_INLINE char At(uint32_t k) const { return k < m_avail ? m_text[k] : '\0'; }

  // The code after an element at q that is followed by '.' took ch; pos then
  // stays on the '.', so the next input meets the repetition again.
  VEX_DM_INLINE uint32_t RepeatLookahead(uint32_t q, char ch) {
    m_pos = q + 1;
    const char d = At(q + 2);
    if (d == '\0' || d == '|') return DM_PARTIAL;
    if (d == 'T') return DM_COMPLETE_ON_TIMER;
    if (Fits(d, ch)) {
      const char after = At(q + 3);
      if (IsStop(after)) return DM_COMPLETE;
      if (after == 'T') return DM_COMPLETE_ON_TIMER;
    }
    return DM_PARTIAL;
  }

  // The repeated element at q is taken zero times and the element after its
  // '.' takes ch instead.
  VEX_DM_INLINE uint32_t Skip(uint32_t q) {
    const char after = At(q + 3);
    if (IsStop(after)) {
      m_pos = q + 3;
      return DM_COMPLETE;
    }
    if (after == 'T') {
      m_pos = q + 4;
      return DM_COMPLETE_ON_TIMER;
    }
    m_pos = q + 3;
    return DM_PARTIAL;
  }

  // The element ending at q (a literal, an 'x' or a set's ']') took ch.
  VEX_DM_INLINE uint32_t Taken(uint32_t q, char ch) {
    const char next = At(q + 1);
    if (IsStop(next)) {
      m_pos = q + 1;
      return DM_COMPLETE;
    }
    if (next == '.') return RepeatLookahead(q, ch);
    if (next == 'T') {
      m_pos = q + 2;
      return DM_COMPLETE_ON_TIMER;
    }
    m_pos = q + 1;
    return DM_PARTIAL;
  }

  VEX_DM_INLINE uint32_t Literal(uint32_t q, char ch) {
    if (q > m_len) return DM_NO_MATCH;
    if (ch == At(q)) {
      const char next = At(q + 1);
      if (IsStop(next) || next == '.' || next == 'T') return Taken(q, ch);
      // Unlike an 'x', a literal looks two elements ahead: a repeated next
      // element may be taken zero times, so '1x.' is complete after '1'.
      if (At(q + 2) == '.') {
        m_pos = q + 2;
        const char after = At(q + 3);
        if (IsStop(after)) return DM_COMPLETE;
        if (after == 'T') return DM_COMPLETE_ON_TIMER;
        return DM_PARTIAL;
      }
      m_pos = q + 1;
      return DM_PARTIAL;
    }
    if (At(q + 1) == '.' && Fits(At(q + 2), ch)) return Skip(q);
    return DM_NO_MATCH;
  }

  VEX_DM_INLINE uint32_t AnyDigit(uint32_t q, char ch) {
    if (q > m_len) return DM_NO_MATCH;
    if (IsDigit(ch)) return Taken(q, ch);
    if (At(q + 1) == '.' && At(q + 2) == ch) return Skip(q);
    return DM_NO_MATCH;
  }

  VEX_DM_INLINE uint32_t Set(uint32_t q, char ch) {
    for (;;) {
      if (q + 1 > m_len) return DM_NO_MATCH;
      uint32_t r = 0;
      if (!BuildMask(q, &r)) return DM_NO_MATCH;  // a set without its ']'
      const int code = CodeOf(ch);
      if (code >= 0 && (m_set_mask & (1u << code)) != 0) return Taken(r, ch);
      if (At(r + 1) != '.') return DM_NO_MATCH;
      const char d = At(r + 2);
      if (Fits(d, ch)) return Skip(r);
      if (d != '[') return DM_NO_MATCH;
      // A repeated set taken zero times, followed by another set: that set
      // decides.
      q = r + 2;
      m_pos = q;
    }
  }

  VEX_DM_INLINE uint32_t Repetition(uint32_t q, char ch) {
    if (q == 0 || q > m_len) return DM_NO_MATCH;
    uint32_t e = q - 1;
    char c = At(e);
    if (IsStop(c)) return DM_NO_MATCH;
    if (c == 'T') {
      if (e == 0) return DM_NO_MATCH;
      --e;
      c = At(e);
    }
    if (c == 'x' || c == 'X') {
      m_pos = e;
      return AnyDigit(e, ch);
    }
    if (c == ']') {
      // The '[' may be the alternative's first character.
      for (uint32_t k = e; k-- > 0;) {
        const char b = At(k);
        if (IsStop(b)) return DM_NO_MATCH;
        if (b == '[') {
          m_pos = k;
          return Set(k, ch);
        }
      }
      return DM_NO_MATCH;
    }
    if (ClassOf(c) == kLiteral && c != '+') {
      m_pos = e;
      return Literal(e, ch);
    }
    return DM_NO_MATCH;
  }

  // A number that ends while the alternative is partial is complete when
  // what remains of the alternative needs no further character: no element
  // is left, and no repetition comes first. What remains is read from the
  // element the next character would have met, below the alternative's
  // length and up to a bar or the end. A set counts as one element (at its
  // closing bracket); range dashes and timers count nothing; a '.' met
  // before two elements were counted, or standing at the position itself,
  // leaves the number partial.
  void FinishPartial(uint32_t n) {
    if (At(m_pos) == '.') return;
    const std::string rest = Remaining();
    int elements = 0;
    bool set_open = false;
    for (size_t k = 0; k < rest.size() && elements < 2; ++k) {
      switch (rest[k]) {
        case '.': return;  // partial stays
        case '[': set_open = true; break;
        case ']':
          set_open = false;
          ++elements;
          break;
        case '-':
        case 'T': break;
        default:
          if (!set_open) ++elements;
          break;
      }
    }
    if (elements > 0) return;
    m_result = DM_COMPLETE;
    m_length = n;
  }

  // The characters of the alternative from m_pos on, below its length and
  // before the first bar or the end (empty when m_pos is at or past it).
  std::string Remaining() const {
    std::string rest;
    for (uint32_t k = m_pos; k < m_len; ++k) {
      const char c = At(k);
      if (c == '|' || c == '\0') break;
      rest.push_back(c);
    }
    return rest;
  }

  // Builds the set's members after the '[' at q; r receives the index of the
  // ']'. False when a stop comes before any ']'.
  VEX_DM_INLINE bool BuildMask(uint32_t q, uint32_t* r) {
    uint32_t mask = 0;
    uint32_t k = q + 1;
    for (;; ++k) {
      const char c = At(k);
      if (c == ']') break;
      if (IsStop(c)) {
        m_set_mask = 0;
        return false;
      }
      if (c == 'x' || c == 'X') {
        mask |= 0x3FFu;
      } else if (c == '-') {
        // The bounds are members of their own; this adds what lies between.
        const unsigned lo = static_cast<unsigned char>(At(k - 1));
        const unsigned hi = static_cast<unsigned char>(At(k + 1));
        if (IsDigit(static_cast<char>(lo)) && IsDigit(static_cast<char>(hi))) {
          if (hi > lo + 1) mask |= ((1u << (hi - '0')) - 1) & ~((1u << (lo - '0' + 1)) - 1);
        } else {
          for (unsigned v = lo + 1; v < hi; ++v) {
            const int code = CodeOf(static_cast<char>(v));
            if (code >= 0) mask |= 1u << code;
          }
        }
      } else {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const int code = CodeOf(u);
        if (code >= 0) mask |= 1u << code;
      }
    }
    m_set_mask = mask;
    *r = k;
    return true;
  }

  const char* m_text;
  uint32_t m_avail;  // characters from m_text up to the terminator
  uint32_t m_len;
  uint32_t m_pos = 0;
  uint32_t m_set_mask = 0;
  uint32_t m_result = DM_UNSET;
  uint32_t m_length = 0;
};

}  // namespace

DigitMapOutcome DigitMapReferenceMatchAll(DigitMap* map, const char* number) {
  DigitMapOutcome out{false, DM_UNSET, 0, -1};
  const uint32_t n = static_cast<uint32_t>(strnlen(number, DM_MAX_NUMBER_LEN));
  if (n == 0) return out;
  out.ran = true;
  map->m_input = number;
  map->m_input_len = n;
  map->m_best_result = DM_UNSET;
  map->m_best_length = 0;
  for (uint32_t k = 0; k < map->m_alt_count; ++k) {
    DigitMapAlt& alt = map->m_alts[k];
    if (alt.text == nullptr || alt.len == 0) continue;
    // The alternative's working state (result, length, pos, set_mask) lives
    // in the matcher; the record keeps its resting values 4, 0, 0, 0, which
    // is what it would be put back to after the alternative anyway.
    AltMatcher matcher(*map, alt);
    matcher.Run(map->m_input, map->m_input_len);
    const uint32_t result = matcher.result();
    const uint32_t length = matcher.length();
    if (result < map->m_best_result) {
      map->m_best_result = result;
      map->m_best_length = length;
      out.best_alt = static_cast<int32_t>(k);
    } else if (result == map->m_best_result && length > map->m_best_length) {
      map->m_best_length = length;
      out.best_alt = static_cast<int32_t>(k);
    }
    if (map->m_best_result == DM_COMPLETE) {
      map->m_matched_alt = k;
      out.matched_alt = static_cast<int32_t>(k);
      break;
    }
  }
  out.result = map->m_best_result;
  out.length = map->m_best_length;
  map->m_best_result = DM_UNSET;
  map->m_best_length = 0;
  map->m_input_len = 0;
  map->m_input = nullptr;
  return out;
}
