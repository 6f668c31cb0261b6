// The syntax check every map passes before it is created: one pass, no
// allocation, never more than 1001 characters read.
#include <cstring>

#include "digitmap/digitmap.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Fail(DigitMapSyntaxError* error, uint32_t position, const char* rule) {
  if (error != nullptr) {
    error->position = position;
    error->rule = rule;
  }
  return false;
}

}  // namespace

bool DigitMapCheckSyntaxAt(const char* text, DigitMapSyntaxError* error) {
  if (text == nullptr) return Fail(error, 0, "null text");
  // Bounded: a text longer than a map may be is refused without reading on.
  const size_t n = strnlen(text, DM_MAX_TEXT_LEN + 1);
  if (n == 0) return Fail(error, 0, "empty map");
  if (n > DM_MAX_TEXT_LEN) return Fail(error, DM_MAX_TEXT_LEN, "map longer than 1000 characters");

  bool in_set = false;
  bool in_group = false;
  bool at_alt_start = true;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const char next = text[i + 1];  // the terminator at the last character
    const char prev = i > 0 ? text[i - 1] : '\0';
    const uint32_t at = static_cast<uint32_t>(i);
    switch (c) {
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
      case 'A': case 'B': case 'C': case 'D':
      case 'a': case 'b': case 'c': case 'd':
      case 'x': case 'X': case '*': case '#': case '+':
        break;
      case '[':
        if (in_set) return Fail(error, at, "'[' inside a set");
        in_set = true;
        if (next == '-' || next == ']') return Fail(error, at, "set empty or starting with '-'");
        break;
      case '-':
        if (!in_set) return Fail(error, at, "'-' outside a set");
        if (!IsDigit(prev) || !IsDigit(next) || next <= prev)
          return Fail(error, at, "range needs two ascending digits");
        break;
      case ']':
        if (!in_set) return Fail(error, at, "']' without '['");
        in_set = false;
        break;
      case '<':
        if (in_group) return Fail(error, at, "'<' inside a group");
        in_group = true;
        if (next == '>') return Fail(error, at, "empty group");
        break;
      case ':':
        if (!in_group) return Fail(error, at, "':' outside a group");
        if (next == '>') return Fail(error, at, "group deletes its text");
        break;
      case '>':
        if (!in_group) return Fail(error, at, "'>' outside a group");
        if (in_set) return Fail(error, at, "'>' inside a set");
        in_group = false;
        break;
      case '.': case 't': case 'T':
        if (at_alt_start) return Fail(error, at, "'.' or 'T' at the start of an alternative");
        if (in_set) return Fail(error, at, "'.' or 'T' inside a set");
        break;
      case '|':
        if (i + 1 == n) return Fail(error, at, "'|' at the end");
        if (at_alt_start) return Fail(error, at, "empty alternative");
        if (in_set) return Fail(error, at, "'|' inside a set");
        if (in_group) return Fail(error, at, "'|' inside a group");
        break;
      default:
        return Fail(error, at, "character not allowed");
    }
    at_alt_start = (c == '|');
  }
  if (in_set) return Fail(error, static_cast<uint32_t>(n), "set not closed");
  if (in_group) return Fail(error, static_cast<uint32_t>(n), "group not closed");
  return true;
}

bool DigitMapCheckSyntax(const char* text) { return DigitMapCheckSyntaxAt(text, nullptr); }
