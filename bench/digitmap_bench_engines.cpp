// The peers of the digit map benchmark and the wrappers behind `Called`.
// Nothing here is visible to the timing loops, which reach every engine
// through a function pointer into this file.
#include "digitmap_bench_engines.h"

#include <cstring>
#include <map>
#include <utility>

#ifdef VEX_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif
#ifdef VEX_BENCH_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

#include "vex/vex_digitmap.h"

namespace digitmap_bench {

namespace {

// One element of an alternative: the input bytes it takes, and whether it
// may repeat (any number of times, zero included).
struct Element {
  bool takes[256];
  bool repeated;
  bool operator==(const Element& o) const {
    return repeated == o.repeated && std::memcmp(takes, o.takes, sizeof takes) == 0;
  }
};

// The complete numbers of a digit map as elements per alternative: a timer
// is left out, letters take either case.
std::vector<std::vector<Element>> Elements(const std::string& map) {
  std::vector<std::vector<Element>> alts(1);
  for (size_t i = 0; i < map.size(); ++i) {
    const char c = map[i];
    if (c == '|') {
      alts.emplace_back();
      continue;
    }
    if (c == 'T' || c == 't') continue;
    if (c == '.') {
      alts.back().back().repeated = true;
      continue;
    }
    Element e{};
    auto take = [&e](char ch) {
      e.takes[static_cast<uint8_t>(ch)] = true;
      if (ch >= 'A' && ch <= 'D') e.takes[static_cast<uint8_t>(ch - 'A' + 'a')] = true;
    };
    auto digits = [&take](char lo, char hi) {
      for (char d = lo; d <= hi; ++d) take(d);
    };
    if (c == 'x' || c == 'X') {
      digits('0', '9');
    } else if (c == '[') {
      for (++i; map[i] != ']'; ++i) {
        if (map[i] == 'x' || map[i] == 'X') {
          digits('0', '9');
        } else if (map[i + 1] == '-') {
          digits(map[i], map[i + 2]);
          i += 2;
        } else if (map[i] != '+') {
          take(map[i]);
        }
      }
    } else {
      take(c);
    }
    alts.back().push_back(e);
  }
  return alts;
}

bool IsWord(int b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// A byte as it stands in a pattern: escaped unless a letter or digit.
std::string Escaped(int b) {
  std::string s;
  if (!IsWord(b)) s += '\\';
  s += static_cast<char>(b);
  return s;
}

// An element as one atom: a byte alone, or a class of ranges.
std::string Atom(const Element& e) {
  std::vector<std::pair<int, int>> ranges;
  for (int b = 1; b < 256; ++b) {
    if (!e.takes[b]) continue;
    if (!ranges.empty() && ranges.back().second == b - 1) {
      ranges.back().second = b;
    } else {
      ranges.emplace_back(b, b);
    }
  }
  if (ranges.size() == 1 && ranges[0].first == ranges[0].second) return Escaped(ranges[0].first);
  std::string cls = "[";
  for (const auto& [lo, hi] : ranges) {
    cls += Escaped(lo);
    if (hi > lo + 1) cls += '-';
    if (hi > lo) cls += Escaped(hi);
  }
  return cls + "]";
}

}  // namespace

std::string CompactRegex(const std::string& map) {
  std::string out;
  bool first_alt = true;
  for (const std::vector<Element>& alt : Elements(map)) {
    if (!first_alt) out += '|';
    first_alt = false;
    for (size_t k = 0; k < alt.size();) {
      size_t run = 1;
      while (!alt[k].repeated && k + run < alt.size() && alt[k + run] == alt[k]) ++run;
      out += Atom(alt[k]);
      if (alt[k].repeated) {
        out += '*';
      } else if (run > 1) {
        out += '{';
        out += std::to_string(run);
        out += '}';
      }
      k += run;
    }
  }
  return out;
}

PlanDfa::PlanDfa(const std::string& map) {
  const std::vector<std::vector<Element>> alts = Elements(map);
  // NFA positions: (alternative, elements taken so far); a set of them is a
  // DFA state, closed over repeated elements taken zero times.
  std::vector<std::pair<size_t, size_t>> positions;
  std::vector<size_t> base;
  for (size_t a = 0; a < alts.size(); ++a) {
    base.push_back(positions.size());
    for (size_t j = 0; j <= alts[a].size(); ++j) positions.emplace_back(a, j);
  }
  auto close = [&](std::vector<bool> set) {
    for (size_t p = 0; p < positions.size(); ++p) {
      if (!set[p]) continue;
      const auto [a, j] = positions[p];
      if (j < alts[a].size() && alts[a][j].repeated) set[p + 1] = true;
    }
    return set;
  };
  std::map<std::vector<bool>, uint32_t> ids;
  std::vector<std::vector<bool>> sets;
  auto id_of = [&](const std::vector<bool>& set) {
    const auto it = ids.find(set);
    if (it != ids.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(sets.size());
    ids.emplace(set, id);
    sets.push_back(set);
    return id;
  };
  id_of(std::vector<bool>(positions.size(), false));  // 0: dead
  std::vector<bool> start(positions.size(), false);
  for (size_t a = 0; a < alts.size(); ++a) start[base[a]] = true;
  m_start = id_of(close(start));
  for (uint32_t s = 0; s < sets.size(); ++s) {
    m_next.resize((s + 1) * 256);
    for (int b = 0; b < 256; ++b) {
      std::vector<bool> to(positions.size(), false);
      for (size_t p = 0; p < positions.size(); ++p) {
        if (!sets[s][p]) continue;
        const auto [a, j] = positions[p];
        if (j < alts[a].size() && alts[a][j].takes[b]) to[alts[a][j].repeated ? p : p + 1] = true;
      }
      m_next[s * 256 + b] = static_cast<uint16_t>(id_of(b == 0 ? std::vector<bool>(positions.size()) : close(to)));
    }
  }
  for (const std::vector<bool>& set : sets) {
    bool accepts = false;
    for (size_t a = 0; a < alts.size(); ++a) accepts = accepts || set[base[a] + alts[a].size()];
    m_accepts.push_back(accepts);
  }
}

#ifdef VEX_BENCH_HAVE_PCRE2
bool HavePcre2() { return true; }

Pcre2Jit::Pcre2Jit(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
  m_code = code;
  if (code != nullptr && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0)
    m_data = pcre2_match_data_create_from_pattern(code, nullptr);
}

Pcre2Jit::~Pcre2Jit() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(m_data));
  pcre2_code_free(static_cast<pcre2_code*>(m_code));
}

int Pcre2Jit::Match(const char* subject, size_t length) const {
  return pcre2_jit_match(static_cast<const pcre2_code*>(m_code), reinterpret_cast<PCRE2_SPTR>(subject), length, 0,
                         0, static_cast<pcre2_match_data*>(m_data), nullptr);
}
#else
bool HavePcre2() { return false; }
Pcre2Jit::Pcre2Jit(const std::string&) {}
Pcre2Jit::~Pcre2Jit() = default;
int Pcre2Jit::Match(const char*, size_t) const { return -1; }
#endif

#ifdef VEX_BENCH_HAVE_HYPERSCAN
bool HaveHyperscan() { return true; }

Hyperscan::Hyperscan(const std::string& pattern) {
  // Piece by piece: GCC 12 at -O3 warns a false -Wrestrict on "..." + std::string.
  std::string anchored = "^(?:";
  anchored += pattern;
  anchored += ")\\z";
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(anchored.c_str(), HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return;
  }
  m_db = db;
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db, &scratch) == HS_SUCCESS) m_scratch = scratch;
}

Hyperscan::~Hyperscan() {
  hs_free_scratch(static_cast<hs_scratch_t*>(m_scratch));
  hs_free_database(static_cast<hs_database_t*>(m_db));
}

namespace {
int OnMatch(unsigned int, unsigned long long, unsigned long long, unsigned int, void* matched) {
  *static_cast<bool*>(matched) = true;
  return 1;  // one is enough
}
}  // namespace

bool Hyperscan::Match(const char* subject, size_t length) const {
  bool matched = false;
  hs_scan(static_cast<const hs_database_t*>(m_db), subject, static_cast<unsigned int>(length), 0,
          static_cast<hs_scratch_t*>(m_scratch), OnMatch, &matched);
  return matched;
}
#else
bool HaveHyperscan() { return false; }
Hyperscan::Hyperscan(const std::string&) {}
Hyperscan::~Hyperscan() = default;
bool Hyperscan::Match(const char*, size_t) const { return false; }
#endif

namespace {

uint32_t DigitMapEntry(const void* self, const char* number, size_t) {
  DigitMapResult result;
  return vex_digitmap_match(*static_cast<const int32_t*>(self), number, &result);
}
uint32_t DfaEntry(const void* self, const char* number, size_t) {
  return static_cast<const PlanDfa*>(self)->Match(number) ? 1 : 0;
}
uint32_t Pcre2Entry(const void* self, const char* number, size_t length) {
  return static_cast<const Pcre2Jit*>(self)->Match(number, length) > 0 ? 1 : 0;
}
uint32_t HyperscanEntry(const void* self, const char* number, size_t length) {
  return static_cast<const Hyperscan*>(self)->Match(number, length) ? 1 : 0;
}

}  // namespace

Called CallDigitMap(const int32_t* handle) { return {DigitMapEntry, handle}; }
Called CallDfa(const PlanDfa* dfa) { return {DfaEntry, dfa}; }
Called CallPcre2(const Pcre2Jit* re) { return {Pcre2Entry, re}; }
Called CallHyperscan(const Hyperscan* hs) { return {HyperscanEntry, hs}; }

}  // namespace digitmap_bench
