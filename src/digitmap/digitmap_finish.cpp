// The rule for a number that ends while an alternative is partial. In a
// file of its own: the tests link a deliberately broken copy of it in its
// place, to show that the differential test catches a fault here.
#include "digitmap/digitmap_rules.h"

namespace {

bool IsStop(char c) { return c == '\0' || c == '|'; }

}  // namespace

bool DigitMapRules::FinishesAt(uint32_t pos) const {
  if (At(pos) == '.') return false;
  uint32_t elements = 0;
  bool in_set = false;
  for (uint32_t k = pos; k < m_len && elements < 2; ++k) {
    const char c = At(k);
    if (IsStop(c)) break;
    if (c == '.') return false;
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
  return elements == 0;
}
