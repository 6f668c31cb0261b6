// Maps and numbers made from a stream of bytes, for the differential checks
// of the compiled matcher against the reference: the unit test feeds them
// from a seeded generator, the fuzz target from libFuzzer's input. Maps are
// built element by element so that most of them pass the syntax check, of
// both kinds, with overlapping sets and groups, up to 1000 characters and 20
// alternatives (and now and then one more, or a stray character).
#ifndef VEX_TESTS_DIGITMAP_DIGITMAP_GENERATE_H_
#define VEX_TESTS_DIGITMAP_DIGITMAP_GENERATE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace digitmap_test {

// Bytes to draw from; 0 once they run out.
class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t Next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  // A value below `bound` (at least 1).
  uint32_t Below(uint32_t bound) { return Next() % bound; }
  bool Empty() const { return m_pos >= m_size; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

inline char PickOf(ByteSource& in, const char* choices) {
  size_t n = 0;
  while (choices[n] != '\0') ++n;
  return choices[in.Below(static_cast<uint32_t>(n))];
}

inline void AppendSetMembers(ByteSource& in, std::string* out) {
  const uint32_t members = 1 + in.Below(4);
  for (uint32_t m = 0; m < members; ++m) {
    switch (in.Below(6)) {
      case 0:
      case 1: {
        const char lo = static_cast<char>('0' + in.Below(9));
        const char hi = static_cast<char>(lo + 1 + in.Below(static_cast<uint32_t>('9' - lo)));
        *out += lo;
        *out += '-';
        *out += hi;
        break;
      }
      case 2: *out += PickOf(in, "0123456789"); break;
      case 3: *out += PickOf(in, "xX"); break;
      case 4: *out += PickOf(in, "ABCDabcd"); break;
      default: *out += PickOf(in, "*#+"); break;
    }
  }
}

// One element, appended to `out`. `at_start`: nothing precedes it in its
// alternative, where a repetition or a timer would be refused.
// `stray`: now and then a character that may break the syntax.
inline void AppendElement(ByteSource& in, bool at_start, bool stray, std::string* out) {
  switch (in.Below(20)) {
    case 0: case 1: case 2: case 3: *out += PickOf(in, "0123456789"); break;
    case 4: *out += PickOf(in, "ABCDabcd"); break;
    case 5: *out += PickOf(in, "*#+"); break;
    case 6: case 7: case 8: *out += PickOf(in, "xxxX"); break;
    case 9: case 10:
      *out += '[';
      AppendSetMembers(in, out);
      *out += ']';
      break;
    case 11: case 12:
      if (!at_start) *out += '.';
      break;
    case 13:
      if (!at_start) *out += PickOf(in, "TTt");
      break;
    case 14: {
      // A group: from text, then optionally ':' and a to text.
      *out += '<';
      const uint32_t from = in.Below(4);
      for (uint32_t k = 0; k < from; ++k) *out += PickOf(in, "0123456789xX");
      if (from == 0 || in.Below(3) != 0) {
        *out += ':';
        const uint32_t to = 1 + in.Below(4);
        for (uint32_t k = 0; k < to; ++k) *out += PickOf(in, "0123456789+*#");
      }
      *out += '>';
      break;
    }
    case 15: {
      // A set and a group that overlap.
      const char a = PickOf(in, "0123456789");
      const char b = PickOf(in, "0123456789");
      switch (in.Below(3)) {
        case 0: *out += std::string("<[") + a + ":" + b + "]>"; break;
        case 1: *out += std::string("[") + a + "<" + b + ":" + a + "]>"; break;
        default: *out += std::string("[") + a + "<" + b + "]:" + a + ">"; break;
      }
      break;
    }
    case 16: {
      // A long repeated set, as the costliest maps have.
      *out += '[';
      const uint32_t ranges = 1 + in.Below(12);
      for (uint32_t k = 0; k < ranges; ++k) *out += "0-9";
      *out += "].";
      break;
    }
    case 17: *out += "x."; break;
    case 18:
      if (!at_start) *out += "T";
      break;
    default:
      // A character from anywhere in the syntax, or outside it.
      *out += stray ? PickOf(in, "[]-.<>:|TtEeF ") : PickOf(in, "0123456789");
      break;
  }
}

// A map text: 1 to 21 alternatives of 1 to 40 elements, cut at 1000
// characters (or at 1001 now and then).
inline std::string GenerateMap(ByteSource& in) {
  std::string text;
  const uint32_t alts = in.Below(16) == 0 ? 21 : 1 + in.Below(20);
  const uint32_t longest = in.Below(8) == 0 ? 60 : 12;
  const bool stray = in.Below(6) == 0;
  for (uint32_t a = 0; a < alts; ++a) {
    if (a > 0) text += '|';
    const size_t start = text.size();
    const uint32_t elements = 1 + in.Below(longest);
    for (uint32_t e = 0; e < elements; ++e) AppendElement(in, text.size() == start, stray, &text);
    if (text.size() == start) text += '1';
  }
  const size_t cap = in.Below(32) == 0 ? 1001 : 1000;
  if (text.size() > cap) text.resize(cap);
  return text;
}

// A number that follows one alternative of `map` (digits for 'x', a member
// of each set, repeats for '.'), or random characters; 0 to 35 characters.
inline std::string GenerateNumber(ByteSource& in, const std::string& map) {
  std::string number;
  if (in.Below(4) != 0 && !map.empty()) {
    // Start of the alternative to follow.
    uint32_t skip = in.Below(20);
    size_t p = 0;
    for (; p < map.size() && skip > 0; ++p)
      if (map[p] == '|') --skip;
    if (skip > 0) p = 0;
    char last = '1';
    for (; p < map.size() && map[p] != '|' && number.size() < 35; ++p) {
      const char c = map[p];
      if (c == 'x' || c == 'X') {
        last = static_cast<char>('0' + in.Below(10));
        number += last;
      } else if (c == '[') {
        const size_t close = map.find(']', p);
        if (close == std::string::npos) break;
        const size_t span = close - p - 1;
        char m = span > 0 ? map[p + 1 + in.Below(static_cast<uint32_t>(span))] : '1';
        if (m == '-' || m == 'x' || m == 'X' || m == '<' || m == ':' || m == '>')
          m = static_cast<char>('0' + in.Below(10));
        last = m;
        number += m;
        p = close;
      } else if (c == '.') {
        const uint32_t times = in.Below(4);
        for (uint32_t k = 0; k < times; ++k) number += last;
      } else if (c == 'T' || c == 't' || c == '<' || c == '>' || c == ']' || c == '-') {
        // nothing dialled
      } else if (c == ':') {
        while (p + 1 < map.size() && map[p + 1] != '>' && map[p + 1] != '|') ++p;
      } else {
        last = c;
        number += c;
      }
      if (in.Below(16) == 0) number += PickOf(in, "0123456789*#E");
    }
    if (in.Below(3) == 0 && !number.empty()) number.resize(in.Below(static_cast<uint32_t>(number.size())) + 1);
  } else {
    const uint32_t len = in.Below(36);
    for (uint32_t k = 0; k < len; ++k) number += PickOf(in, "0123456789012345678901234567890123ABCDEFabcdef*#+Tt x|.[");
  }
  return number;
}

}  // namespace digitmap_test

#endif  // VEX_TESTS_DIGITMAP_DIGITMAP_GENERATE_H_
