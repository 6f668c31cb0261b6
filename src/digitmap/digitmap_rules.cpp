// The rules of one matching step. Each rule gives the alternative's code for
// the character it met (0 complete, 1 complete on the timer, 2 partial, 3 no
// match) and, for 1 and 2, the position of the element the next character
// meets.
#include "digitmap/digitmap_rules.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A kept set without its ']' (no ']' index can be this large).
constexpr uint32_t kNoClose = 0xFFFFFFFFu;
bool IsStop(char c) { return c == '\0' || c == '|'; }
// A pattern character fits an input character when it is that character, or
// an any-digit element and the input is a digit.
bool Fits(char d, char ch) { return d == ch || (IsDigit(ch) && (d == 'x' || d == 'X')); }
// The characters the literal rule takes: digits, the keys 'A' to 'F', '*',
// '#' and '+'.
bool IsLiteral(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || c == '*' || c == '#' || c == '+';
}

}  // namespace

// The element at q followed by '.' took ch; the next input meets the '.'
// again.
DigitMapRules::Code DigitMapRules::RepeatLookahead(uint32_t q, char ch) const {
  const char d = At(q + 2);
  if (IsStop(d)) return {DM_PARTIAL, q + 1};
  if (d == 'T') return {DM_COMPLETE_ON_TIMER, q + 1};
  if (Fits(d, ch)) {
    const char after = At(q + 3);
    if (IsStop(after)) return {DM_COMPLETE, q + 1};
    if (after == 'T') return {DM_COMPLETE_ON_TIMER, q + 1};
  }
  return {DM_PARTIAL, q + 1};
}

// The repeated element at q is taken zero times and the element after its
// '.' takes ch instead.
DigitMapRules::Code DigitMapRules::Skip(uint32_t q) const {
  const char after = At(q + 3);
  if (IsStop(after)) return {DM_COMPLETE, q + 3};
  if (after == 'T') return {DM_COMPLETE_ON_TIMER, q + 4};
  return {DM_PARTIAL, q + 3};
}

// The element ending at q (a literal, an 'x' or a set's ']') took ch.
DigitMapRules::Code DigitMapRules::Taken(uint32_t q, char ch) const {
  const char next = At(q + 1);
  if (IsStop(next)) return {DM_COMPLETE, q + 1};
  if (next == '.') return RepeatLookahead(q, ch);
  if (next == 'T') return {DM_COMPLETE_ON_TIMER, q + 2};
  return {DM_PARTIAL, q + 1};
}

DigitMapRules::Code DigitMapRules::Literal(uint32_t q, char ch) const {
  if (q > m_len) return {DM_NO_MATCH, 0};
  if (ch == At(q)) {
    const char next = At(q + 1);
    if (IsStop(next) || next == '.' || next == 'T') return Taken(q, ch);
    // Unlike an 'x', a literal looks two elements ahead: a repeated next
    // element may be taken zero times, so '1x.' is complete after '1'.
    if (At(q + 2) == '.') {
      const char after = At(q + 3);
      if (IsStop(after)) return {DM_COMPLETE, q + 2};
      if (after == 'T') return {DM_COMPLETE_ON_TIMER, q + 2};
      return {DM_PARTIAL, q + 2};
    }
    return {DM_PARTIAL, q + 1};
  }
  if (At(q + 1) == '.' && Fits(At(q + 2), ch)) return Skip(q);
  return {DM_NO_MATCH, 0};
}

DigitMapRules::Code DigitMapRules::AnyDigit(uint32_t q, char ch) const {
  if (q > m_len) return {DM_NO_MATCH, 0};
  if (IsDigit(ch)) return Taken(q, ch);
  if (At(q + 1) == '.' && At(q + 2) == ch) return Skip(q);
  return {DM_NO_MATCH, 0};
}

DigitMapRules::Code DigitMapRules::Set(uint32_t q, char ch) const {
  for (;;) {
    if (q + 1 > m_len) return {DM_NO_MATCH, 0};
    uint32_t mask = 0;
    uint32_t r = 0;
    if (!SetMembers(q, &mask, &r)) return {DM_NO_MATCH, 0};  // a set without its ']'
    const int code = DigitMapCharCode(ch);
    if (code >= 0 && (mask & (1u << code)) != 0) return Taken(r, ch);
    if (At(r + 1) != '.') return {DM_NO_MATCH, 0};
    const char d = At(r + 2);
    if (Fits(d, ch)) return Skip(r);
    if (d != '[') return {DM_NO_MATCH, 0};
    // A repeated set taken zero times, followed by another set: that set
    // decides.
    q = r + 2;
  }
}

DigitMapRules::Code DigitMapRules::Repetition(uint32_t q, char ch) const {
  if (q == 0 || q > m_len) return {DM_NO_MATCH, 0};
  uint32_t e = q - 1;
  char c = At(e);
  if (IsStop(c)) return {DM_NO_MATCH, 0};
  if (c == 'T') {
    // The element before the timer is the one repeated.
    if (e == 0) return {DM_NO_MATCH, 0};
    --e;
    c = At(e);
  }
  if (c == 'x' || c == 'X') return AnyDigit(e, ch);
  if (c == ']') {
    const uint32_t open = OpenOf(e);
    if (open == kNoClose) return {DM_NO_MATCH, 0};
    return Set(open, ch);
  }
  if (IsLiteral(c) && c != '+') return Literal(e, ch);
  return {DM_NO_MATCH, 0};
}

// The nearest '[' before the ']' at `close`, kNoClose when the start of the
// alternative, a '|' or the end comes first. (The '[' may be the
// alternative's first character.)
uint32_t DigitMapRules::OpenOf(uint32_t close) const {
  uint32_t* const kept = m_sets != nullptr && close <= MaxPos() ? m_sets + kKeptWords * close + 2 : nullptr;
  if (kept != nullptr && *kept != 0) return *kept == 1 ? kNoClose : *kept - 2;
  uint32_t open = kNoClose;
  for (uint32_t k = close; k-- > 0;) {
    const char b = At(k);
    if (IsStop(b)) break;
    if (b == '[') {
      open = k;
      break;
    }
  }
  if (kept != nullptr) *kept = open == kNoClose ? 1 : open + 2;
  return open;
}

// The members of the set whose '[' is at q, by character code; *close gets
// the index of its ']'. False when a stop comes before any ']'.
bool DigitMapRules::SetMembers(uint32_t q, uint32_t* mask, uint32_t* close) const {
  uint32_t* const kept = m_sets != nullptr && q <= MaxPos() ? m_sets + kKeptWords * q : nullptr;
  if (kept != nullptr && kept[1] != 0) {
    if (kept[1] == kNoClose) return false;
    *mask = kept[0];
    *close = kept[1] - 1;
    return true;
  }
  uint32_t members = 0;
  uint32_t k = q + 1;
  for (;; ++k) {
    const char c = At(k);
    if (c == ']') break;
    if (IsStop(c)) {
      if (kept != nullptr) kept[1] = kNoClose;
      return false;
    }
    if (c == 'x' || c == 'X') {
      members |= 0x3FFu;
    } else if (c == '-') {
      // The bounds are members of their own; this adds what lies between.
      const unsigned lo = static_cast<unsigned char>(At(k - 1));
      const unsigned hi = static_cast<unsigned char>(At(k + 1));
      if (IsDigit(static_cast<char>(lo)) && IsDigit(static_cast<char>(hi))) {
        // The digits strictly between, at once (a checked map's only kind).
        if (hi > lo + 1) members |= ((1u << (hi - '0')) - 1) & ~((2u << (lo - '0')) - 1);
      } else {
        for (unsigned v = lo + 1; v < hi; ++v) {
          const int code = DigitMapCharCode(static_cast<char>(v));
          if (code >= 0) members |= 1u << code;
        }
      }
    } else {
      const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      const int code = DigitMapCharCode(u);
      if (code >= 0) members |= 1u << code;
    }
  }
  *mask = members;
  *close = k;
  if (kept != nullptr) {
    kept[0] = members;
    kept[1] = k + 1;
  }
  return true;
}

DigitMapStep DigitMapRules::Step(uint32_t pos, char ch) const {
  const char p = At(pos);
  Code code;
  if (p == 'x' || p == 'X') {
    code = AnyDigit(pos, ch);
  } else if (IsLiteral(p)) {
    code = Literal(pos, ch);
  } else if (p == '.') {
    code = Repetition(pos, ch);
  } else if (p == '[') {
    code = Set(pos, ch);
  } else if (p == 'T') {
    // A timer in the middle passes input over; at the start it fails.
    if (pos == 0) return {kDmStepFailKeep, 0};
    return {kDmStepPass, pos};
  } else if (IsStop(p)) {
    return {kDmStepFailKeep, 0};
  } else {
    return {kDmStepFailAt, 0};
  }
  switch (code.result) {
    case DM_COMPLETE: return {kDmStepComplete, 0};
    case DM_COMPLETE_ON_TIMER: return {kDmStepOnTimer, code.pos};
    case DM_PARTIAL: return {kDmStepPartial, code.pos};
    default: return {kDmStepFailAt, 0};
  }
}
