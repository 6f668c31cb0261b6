// The matcher: one forward pass over the number per alternative, no
// backtracking, each step deciding from a look-ahead of at most three pattern
// characters. The look-ahead rules are the contract hosts' dial plans rely
// on; they are not those of a general regular-expression engine.
#include <cstring>

#include "digitmap/digitmap.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsStop(char c) { return c == '\0' || c == '|'; }
// A pattern character fits an input character when it is that character, or
// an any-digit element and the input is a digit.
bool Fits(char d, char ch) { return d == ch || (IsDigit(ch) && (d == 'x' || d == 'X')); }
bool IsLiteral(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || c == '*' || c == '#' || c == '+';
}

// The pattern as seen from one alternative. Reads past the alternative run on
// into the rest of the pattern, as the look-aheads expect, but never past the
// pattern's terminator: beyond it every read gives the end.
class AltView {
 public:
  AltView(const DigitMap& map, DigitMapAlt& alt)
      : m_text(alt.text),
        m_avail(map.m_pattern_len - static_cast<uint32_t>(alt.text - map.m_pattern)),
        m_alt(alt) {}

  char At(uint32_t k) const { return k < m_avail ? m_text[k] : '\0'; }
  uint32_t len() const { return m_alt.len; }
  DigitMapAlt& alt() { return m_alt; }

 private:
  const char* m_text;
  uint32_t m_avail;  // characters from m_text up to the terminator
  DigitMapAlt& m_alt;
};

class AltMatcher {
 public:
  explicit AltMatcher(AltView& t) : t_(t), pos_(t.alt().pos) {}

  // The code after an element at q that is followed by '.' took ch; pos then
  // stays on the '.', so the next input meets the repetition again.
  uint32_t RepeatLookahead(uint32_t q, char ch) {
    pos_ = q + 1;
    const char d = t_.At(q + 2);
    if (d == '\0' || d == '|') return DM_PARTIAL;
    if (d == 'T') return DM_COMPLETE_ON_TIMER;
    if (Fits(d, ch)) {
      const char after = t_.At(q + 3);
      if (IsStop(after)) return DM_COMPLETE;
      if (after == 'T') return DM_COMPLETE_ON_TIMER;
    }
    return DM_PARTIAL;
  }

  // The repeated element at q is taken zero times and the element after its
  // '.' takes ch instead.
  uint32_t Skip(uint32_t q) {
    const char after = t_.At(q + 3);
    if (IsStop(after)) {
      pos_ = q + 3;
      return DM_COMPLETE;
    }
    if (after == 'T') {
      pos_ = q + 4;
      return DM_COMPLETE_ON_TIMER;
    }
    pos_ = q + 3;
    return DM_PARTIAL;
  }

  // The element ending at q (an 'x' or a set's ']') took ch.
  uint32_t Taken(uint32_t q, char ch) {
    const char next = t_.At(q + 1);
    if (IsStop(next)) {
      pos_ = q + 1;
      return DM_COMPLETE;
    }
    if (next == '.') return RepeatLookahead(q, ch);
    if (next == 'T') {
      pos_ = q + 2;
      return DM_COMPLETE_ON_TIMER;
    }
    pos_ = q + 1;
    return DM_PARTIAL;
  }

  uint32_t Literal(uint32_t q, char ch) {
    if (q > t_.len()) return DM_NO_MATCH;
    if (ch == t_.At(q)) {
      const char next = t_.At(q + 1);
      if (IsStop(next) || next == '.' || next == 'T') return Taken(q, ch);
      // Unlike an 'x', a literal looks two elements ahead: a repeated next
      // element may be taken zero times, so '1x.' is complete after '1'.
      if (t_.At(q + 2) == '.') {
        pos_ = q + 2;
        const char after = t_.At(q + 3);
        if (IsStop(after)) return DM_COMPLETE;
        if (after == 'T') return DM_COMPLETE_ON_TIMER;
        return DM_PARTIAL;
      }
      pos_ = q + 1;
      return DM_PARTIAL;
    }
    if (t_.At(q + 1) == '.' && Fits(t_.At(q + 2), ch)) return Skip(q);
    return DM_NO_MATCH;
  }

  uint32_t AnyDigit(uint32_t q, char ch) {
    if (q > t_.len()) return DM_NO_MATCH;
    if (IsDigit(ch)) return Taken(q, ch);
    if (t_.At(q + 1) == '.' && t_.At(q + 2) == ch) return Skip(q);
    return DM_NO_MATCH;
  }

  uint32_t Set(uint32_t q, char ch) {
    for (;;) {
      if (q + 1 > t_.len()) return DM_NO_MATCH;
      uint32_t r = 0;
      if (!BuildMask(q, &r)) return DM_NO_MATCH;  // a set without its ']'
      const int code = DigitMapCharCode(ch);
      if (code >= 0 && (t_.alt().set_mask & (1u << code)) != 0) return Taken(r, ch);
      if (t_.At(r + 1) != '.') return DM_NO_MATCH;
      const char d = t_.At(r + 2);
      if (Fits(d, ch)) return Skip(r);
      if (d != '[') return DM_NO_MATCH;
      // A repeated set taken zero times, followed by another set: that set
      // decides.
      q = r + 2;
      pos_ = q;
    }
  }

  uint32_t Repetition(uint32_t q, char ch) {
    if (q == 0 || q > t_.len()) return DM_NO_MATCH;
    uint32_t e = q - 1;
    char c = t_.At(e);
    if (IsStop(c)) return DM_NO_MATCH;
    if (c == 'T') {
      if (e == 0) return DM_NO_MATCH;
      --e;
      c = t_.At(e);
    }
    if (c == 'x' || c == 'X') {
      pos_ = e;
      return AnyDigit(e, ch);
    }
    if (c == ']') {
      // The '[' may be the alternative's first character.
      for (uint32_t k = e; k-- > 0;) {
        const char b = t_.At(k);
        if (IsStop(b)) return DM_NO_MATCH;
        if (b == '[') {
          pos_ = k;
          return Set(k, ch);
        }
      }
      return DM_NO_MATCH;
    }
    if (IsLiteral(c) && c != '+') {
      pos_ = e;
      return Literal(e, ch);
    }
    return DM_NO_MATCH;
  }

  // Matches the whole input against the alternative, leaving its result and
  // length in the record.
  void Run(const char* input, uint32_t n) {
    DigitMapAlt& a = t_.alt();
    pos_ = 0;
    a.result = DM_UNSET;
    for (uint32_t i = 0; i < n; ++i) {
      char ch = input[i];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      const char p = t_.At(pos_);
      bool rule_ran = true;
      uint32_t code = DM_NO_MATCH;
      if (IsLiteral(p)) {
        code = Literal(pos_, ch);
      } else if (p == 'x' || p == 'X') {
        code = AnyDigit(pos_, ch);
      } else if (p == '[') {
        code = Set(pos_, ch);
      } else if (p == '.') {
        code = Repetition(pos_, ch);
      } else {
        rule_ran = false;
        if (p == 'T') {
          // A timer in the middle passes input over; at the start it fails.
          if (pos_ == 0) {
            a.result = DM_NO_MATCH;
            a.length = 0;
          }
        } else if (IsStop(p)) {
          a.result = DM_NO_MATCH;
          if (pos_ == 0) a.length = 0;
        } else {
          a.result = DM_NO_MATCH;
          a.length = i;
        }
      }
      if (rule_ran) {
        a.result = code;
        a.length = code == DM_NO_MATCH ? i : i + 1;
      }
      // Complete before the number ends: the rest cannot match.
      if (a.result == DM_COMPLETE && i + 1 != n) a.result = DM_NO_MATCH;
      if (a.result == DM_COMPLETE || a.result == DM_NO_MATCH) break;
    }
    a.pos = pos_;
    if (a.result == DM_PARTIAL) FinishPartial(n);
  }

  // A partial alternative whose remaining elements may all be left out, or
  // that has none left, is complete.
  void FinishPartial(uint32_t n) {
    DigitMapAlt& a = t_.alt();
    if (t_.At(pos_) == '.') return;
    uint32_t elements = 0;
    bool in_set = false;
    for (uint32_t k = pos_; k < t_.len() && elements < 2; ++k) {
      const char c = t_.At(k);
      if (IsStop(c)) break;
      if (c == '.') return;
      if (c == '[') {
        in_set = true;
      } else if (c == ']') {
        in_set = false;
        ++elements;
      } else if (c == '-' || c == 'T') {
        // counts nothing
      } else if (!in_set) {
        ++elements;
      }
    }
    if (elements == 0) {
      a.result = DM_COMPLETE;
      a.length = n;
    }
  }

 private:
  // Builds set_mask from the members after the '[' at q; r receives the
  // index of the ']'. False when a stop comes before any ']'.
  bool BuildMask(uint32_t q, uint32_t* r) {
    uint32_t mask = 0;
    uint32_t k = q + 1;
    for (;; ++k) {
      const char c = t_.At(k);
      if (c == ']') break;
      if (IsStop(c)) {
        t_.alt().set_mask = 0;
        return false;
      }
      if (c == 'x' || c == 'X') {
        mask |= 0x3FFu;
      } else if (c == '-') {
        // The bounds are members of their own; this adds what lies between.
        const unsigned lo = static_cast<unsigned char>(t_.At(k - 1));
        const unsigned hi = static_cast<unsigned char>(t_.At(k + 1));
        for (unsigned v = lo + 1; v < hi; ++v) {
          const int code = DigitMapCharCode(static_cast<char>(v));
          if (code >= 0) mask |= 1u << code;
        }
      } else {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const int code = DigitMapCharCode(u);
        if (code >= 0) mask |= 1u << code;
      }
    }
    t_.alt().set_mask = mask;
    *r = k;
    return true;
  }

  AltView& t_;
  uint32_t pos_;
};

}  // namespace

DigitMapOutcome DigitMapMatchAll(DigitMap* map, const char* number) {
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
    AltView view(*map, alt);
    AltMatcher(view).Run(map->m_input, map->m_input_len);
    if (alt.result < map->m_best_result) {
      map->m_best_result = alt.result;
      map->m_best_length = alt.length;
      out.best_alt = static_cast<int32_t>(k);
    } else if (alt.result == map->m_best_result && alt.length > map->m_best_length) {
      map->m_best_length = alt.length;
      out.best_alt = static_cast<int32_t>(k);
    }
    alt.result = DM_UNSET;
    alt.length = 0;
    alt.pos = 0;
    alt.set_mask = 0;
    if (map->m_best_result == DM_COMPLETE) {
      map->m_matched_alt = k;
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
