// Reads an SVG file as XML and counts what the plot test checks: the points
// of each polyline class, the no-reply bands, and anything that would fetch
// or run something (script elements, href attributes, url() references,
// @import, event handler attributes). A file that is not well-formed XML
// gives "parse_failed" 1.
#ifndef VEX_TESTS_TOOLS_SVG_CHECK_H_
#define VEX_TESTS_TOOLS_SVG_CHECK_H_

#include <cstddef>
#include <map>
#include <sstream>
#include <string>

namespace svg_check {

class XmlReader {
 public:
  explicit XmlReader(const std::string& text) : t_(text) {}

  // Parses the whole document; false at the first thing XML does not allow.
  bool Parse(std::map<std::string, int>* counts) {
    counts_ = counts;
    if (t_.compare(0, 5, "<?xml") == 0 && !SkipPast("?>")) return false;
    SkipMisc();
    if (!At('<') || !Element()) return false;
    SkipMisc();
    return pos_ == t_.size();
  }

 private:
  bool At(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool SkipPast(const char* end) {
    size_t e = t_.find(end, pos_);
    if (e == std::string::npos) return false;
    pos_ = e + std::string(end).size();
    return true;
  }
  void SkipSpace() {
    while (pos_ < t_.size() && std::string(" \t\r\n").find(t_[pos_]) != std::string::npos) ++pos_;
  }
  // White space, comments and processing instructions around the root.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (t_.compare(pos_, 4, "<!--") == 0) {
        if (!SkipPast("-->")) return;
      } else if (t_.compare(pos_, 2, "<?") == 0) {
        if (!SkipPast("?>")) return;
      } else {
        return;
      }
    }
  }
  static bool NameChar(char c, bool first) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80) return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  bool Name(std::string* name) {
    const size_t start = pos_;
    while (pos_ < t_.size() && NameChar(t_[pos_], pos_ == start)) ++pos_;
    *name = t_.substr(start, pos_ - start);
    return !name->empty();
  }
  // Character data up to `stop`, with its references resolved (ASCII only,
  // enough for what is counted); no '<' and no bare '&'.
  bool Text(char stop, std::string* out) {
    while (pos_ < t_.size() && t_[pos_] != stop) {
      const char c = t_[pos_];
      if (c == '<') return stop == '<';
      if (c != '&') {
        *out += c;
        ++pos_;
        continue;
      }
      const size_t semi = t_.find(';', pos_);
      if (semi == std::string::npos) return false;
      const std::string ref = t_.substr(pos_ + 1, semi - pos_ - 1);
      static const std::map<std::string, char> kNamed = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      if (kNamed.count(ref) != 0) {
        *out += kNamed.at(ref);
      } else if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        const std::string digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                                  std::string::npos)
          return false;
        const unsigned long v = std::stoul(digits, nullptr, hex ? 16 : 10);
        *out += v < 0x80 ? static_cast<char>(v) : '?';
      } else {
        return false;
      }
      pos_ = semi + 1;
    }
    return pos_ < t_.size() || stop == '<';
  }
  bool Element() {
    ++pos_;  // '<'
    std::string name;
    if (!Name(&name)) return false;
    std::map<std::string, std::string> attrs;
    for (;;) {
      const size_t before = pos_;
      SkipSpace();
      if (At('/') || At('>')) break;
      std::string attr, value;
      if (pos_ == before || !Name(&attr)) return false;
      SkipSpace();
      if (!At('=')) return false;
      ++pos_;
      SkipSpace();
      if (!At('"') && !At('\'')) return false;
      const char quote = t_[pos_++];
      if (!Text(quote, &value)) return false;
      ++pos_;
      if (!attrs.emplace(attr, value).second) return false;  // an attribute twice
    }
    Count(name, attrs);
    if (At('/')) {
      ++pos_;
      if (!At('>')) return false;
      ++pos_;
      return true;
    }
    ++pos_;  // '>'
    for (;;) {
      std::string ignored;
      if (!Text('<', &ignored) || pos_ >= t_.size()) return false;
      if (t_.compare(pos_, 4, "<!--") == 0) {
        if (!SkipPast("-->")) return false;
      } else if (t_.compare(pos_, 2, "</") == 0) {
        pos_ += 2;
        std::string end;
        if (!Name(&end) || end != name) return false;
        SkipSpace();
        if (!At('>')) return false;
        ++pos_;
        return true;
      } else if (!Element()) {
        return false;
      }
    }
  }
  void Count(const std::string& name, const std::map<std::string, std::string>& attrs) {
    auto attr = [&](const char* n) {
      auto it = attrs.find(n);
      return it == attrs.end() ? std::string() : it->second;
    };
    if (name == "polyline") {
      std::istringstream points(attr("points"));
      std::string point;
      int& n = (*counts_)[attr("class")];
      while (points >> point) ++n;
    }
    if (name == "rect" && attr("class") == "noreply") ++(*counts_)["noreply"];
    if (name == "script") ++(*counts_)["external"];
    for (const auto& [a, v] : attrs) {
      if (a.find("href") != std::string::npos || v.find("url(") != std::string::npos ||
          v.find("@import") != std::string::npos || a.rfind("on", 0) == 0)
        ++(*counts_)["external"];
    }
  }

  const std::string& t_;
  size_t pos_ = 0;
  std::map<std::string, int>* counts_ = nullptr;
};

inline std::map<std::string, int> CountSvg(const std::string& text) {
  std::map<std::string, int> counts;
  XmlReader reader(text);
  if (!reader.Parse(&counts)) return {{"parse_failed", 1}};
  counts.emplace("noreply", 0);
  counts.emplace("external", 0);
  return counts;
}

}  // namespace svg_check

#endif  // VEX_TESTS_TOOLS_SVG_CHECK_H_
