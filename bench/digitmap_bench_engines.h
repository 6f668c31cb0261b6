// The engines the digit map is timed against, and one call boundary for all
// of them. A host reaches a matcher through a call it cannot see into (a
// shared library's export, a regex library's entry): `Called` is such a
// call, a function pointer to a wrapper defined in another translation unit,
// so that no engine is inlined into the timing loop, the digit map's export
// included.
#ifndef VEX_BENCH_DIGITMAP_BENCH_ENGINES_H_
#define VEX_BENCH_DIGITMAP_BENCH_ENGINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace digitmap_bench {

// The complete numbers of a digit map as a regular expression, in the form
// a host would write it: sets as character classes with ranges ('[2-9]',
// '[0-9*]'), 'x' as '[0-9]', a run of one element as a count ('[0-9]{7}'),
// a repetition as '*', the timer left out, a key letter in either case.
std::string CompactRegex(const std::string& map);

// A plain DFA of the same language: the state after each byte is one table
// load, and the number is complete when the state after its last byte
// accepts. The floor of any automaton.
class PlanDfa {
 public:
  explicit PlanDfa(const std::string& map);
  // Inline, for the tight loop.
  bool Match(const char* number) const {
    uint32_t s = m_start;
    for (const char* p = number; *p != '\0'; ++p) s = m_next[s * 256 + static_cast<uint8_t>(*p)];
    return m_accepts[s] != 0;
  }
  size_t states() const { return m_accepts.size(); }

 private:
  uint32_t m_start = 0;
  std::vector<uint16_t> m_next;
  std::vector<uint8_t> m_accepts;
};

// PCRE2 with its JIT, compiled for a full match (anchored at both ends);
// its JIT entry is its fastest. Empty when libpcre2 is not there.
class Pcre2Jit {
 public:
  explicit Pcre2Jit(const std::string& pattern);
  ~Pcre2Jit();
  Pcre2Jit(const Pcre2Jit&) = delete;
  Pcre2Jit& operator=(const Pcre2Jit&) = delete;
  bool ok() const { return m_data != nullptr; }
  // > 0 on a full match.
  int Match(const char* subject, size_t length) const;

 private:
  void* m_code = nullptr;
  void* m_data = nullptr;
};

// Hyperscan in block mode, one anchored pattern reporting a single match at
// the end of the subject. Empty when libhs is not there.
class Hyperscan {
 public:
  explicit Hyperscan(const std::string& pattern);
  ~Hyperscan();
  Hyperscan(const Hyperscan&) = delete;
  Hyperscan& operator=(const Hyperscan&) = delete;
  bool ok() const { return m_scratch != nullptr; }
  bool Match(const char* subject, size_t length) const;

 private:
  void* m_db = nullptr;
  void* m_scratch = nullptr;
};

bool HavePcre2();
bool HaveHyperscan();

// A matcher behind a call: fn(self, number, its length) gives the engine's
// verdict (its code, or 1 / 0 for matched / not).
struct Called {
  uint32_t (*fn)(const void* self, const char* number, size_t length);
  const void* self;
};
// `handle` names a map created through the export; the wrapper calls
// vex_digitmap_match with a record of its own.
Called CallDigitMap(const int32_t* handle);
Called CallDfa(const PlanDfa* dfa);
Called CallPcre2(const Pcre2Jit* re);
Called CallHyperscan(const Hyperscan* hs);

}  // namespace digitmap_bench

#endif  // VEX_BENCH_DIGITMAP_BENCH_ENGINES_H_
