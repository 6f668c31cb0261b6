// Cost of matching, rewriting and creating digit maps through the exported
// functions of the shared library, beside what a host would otherwise reach
// for, each asked for a full match of the same plan: std::regex, PCRE2 with
// its JIT (when libpcre2-dev is installed), and a plain DFA of the plan (one
// table load per character, the floor of any automaton, called as a
// function like the others).
//
// Every benchmark runs in several rounds, and a round runs every benchmark
// once, one digit count at a time with the digit map beside its peers: a
// change of the machine's pace touches all of them alike. The program ends
// with the minimum and median time of each over the rounds, and the ratios
// of the peers' times to ours (above 1: the digit map is faster).
// `--rounds=N` sets the number of rounds (7 unless given).
//
// Every benchmark reports the heap allocations per iteration ("allocs"):
// malloc and its kin are replaced here, for the library too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#ifdef VEX_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#include "bench_rounds.h"
#include "vex/vex_digitmap.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t size) {
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// A plan, and the number whose prefixes (1 to 12 characters) are matched.
struct Plan {
  const char* name;
  const char* map;
  const char* number;
};
// The project's plan: short codes, fixed lengths, one open-ended tail.
const Plan kPlans[] = {
    {"eight", "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T", "911234567890"},
    // A plan of another shape: sets at most places, a long national number,
    // two repeated tails and a timer; the number walks the longest set chain.
    {"sets", "[2-9]11|0T|00|1[2-9]xx[2-9]xxxxxx|[2-9]xx[2-9]xxxxxx|011[2-9]x.T|*[2-9]x|#[0-9*]x.T",
     "121255512345"},
};

// "/plan/n", the argument part of a benchmark's name. Appended piece by
// piece: GCC 12 at -O3 warns a false -Wrestrict on "/" + std::string(...).
std::string PlanArg(const Plan& plan, int n) {
  std::string arg = "/";
  arg += plan.name;
  arg += '/';
  arg += std::to_string(n);
  return arg;
}

constexpr int kMaxDigits = 12;

// The costliest map a host can hand in: 1000 characters, 20 alternatives,
// each one long repeated set, and no alternative ends before the 31st digit.
std::string WorstMap() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += '|';
    std::string members;
    for (int k = 0; k < (i == 0 ? 22 : 15); ++k) members += "0-9";
    text += "[" + members + "].";
  }
  return text;
}
const std::string kWorstNumber(31, '5');

// A number of the twenty-alternative map, ten digits into its open tail.
const std::string kTwentyNumber = "1923456789";

std::string TwentyAlternatives() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += '|';
    text += std::to_string(i) + "[2-9]xxxxxx.T";
  }
  return text;
}

// ------------------------------------------------------------ the plan as a regular language

// One element of an alternative: the input bytes it takes, and whether it
// may repeat (any number of times, zero included).
struct Element {
  bool takes[256];
  bool repeated;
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

// The same language as a PCRE2 / ECMAScript expression, for a full match.
std::string Regex(const std::string& map) {
  std::string out;
  for (const std::vector<Element>& alt : Elements(map)) {
    if (!out.empty()) out += '|';
    for (const Element& e : alt) {
      std::string cls;
      for (int b = 1; b < 256; ++b) {
        if (!e.takes[b]) continue;
        if (b == '\\' || b == ']' || b == '^' || b == '-') cls += '\\';
        cls += static_cast<char>(b);
      }
      out += "[" + cls + "]";
      if (e.repeated) out += '*';
    }
  }
  return out;
}

// A plain DFA of the plan: the state after each byte is one table load, and
// the number is complete when the state after its last byte accepts.
class PlanDfa {
 public:
  explicit PlanDfa(const std::string& map) {
    const std::vector<std::vector<Element>> alts = Elements(map);
    // NFA positions: (alternative, elements taken so far); a set of them is
    // a DFA state, closed over repeated elements taken zero times.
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

  // Out of line, as a matcher a host calls is (the digit map's match is
  // even further away, behind the shared library's PLT).
  [[gnu::noinline]] bool Match(const char* number) const {
    uint32_t s = m_start;
    for (const char* p = number; *p != '\0'; ++p) s = m_next[s * 256 + static_cast<uint8_t>(*p)];
    return m_accepts[s] != 0;
  }

 private:
  uint32_t m_start = 0;
  std::vector<uint16_t> m_next;
  std::vector<uint8_t> m_accepts;
};

// ------------------------------------------------------------ benchmarks

class Allocations {
 public:
  explicit Allocations(benchmark::State& state) : m_state(state), m_start(g_allocations.load()) {}
  ~Allocations() {
    m_state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - m_start),
                                                    benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& m_state;
  uint64_t m_start;
};

int32_t MustCreate(benchmark::State& state, uint32_t type, const std::string& text) {
  int32_t handle = -1;
  if (vex_digitmap_create_handle(type, text.c_str(), &handle) != 0) state.SkipWithError("create failed");
  return handle;
}

void MatchMap(benchmark::State& state, const std::string& map, const std::string& number, uint32_t type) {
  const int32_t handle = MustCreate(state, type, map);
  DigitMapResult result;
  uint32_t code = 0;
  {
    Allocations count(state);
    for (auto _ : state) {
      code = vex_digitmap_match(handle, number.c_str(), &result);
      benchmark::DoNotOptimize(code);
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["code"] = code;
  vex_digitmap_destroy_handle(handle);
}

void MatchDfa(benchmark::State& state, const std::string& map, const std::string& number) {
  const PlanDfa dfa(map);
  bool matched = false;
  {
    Allocations count(state);
    for (auto _ : state) {
      matched = dfa.Match(number.c_str());
      benchmark::DoNotOptimize(matched);
    }
  }
  state.counters["matched"] = matched;
}

void MatchStdRegex(benchmark::State& state, const std::string& map, const std::string& number) {
  const std::regex re(Regex(map));
  bool matched = false;
  {
    Allocations count(state);
    for (auto _ : state) {
      matched = std::regex_match(number.c_str(), re);
      benchmark::DoNotOptimize(matched);
    }
  }
  state.counters["matched"] = matched;
}

#ifdef VEX_BENCH_HAVE_PCRE2
// PCRE2 compiled for full matches only (anchored at both ends) and JIT
// compiled; pcre2_jit_match is its fastest entry, skipping the interpreter's
// checks.
class Pcre2Jit {
 public:
  explicit Pcre2Jit(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                           PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
    if (m_code != nullptr && pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE) == 0)
      m_data = pcre2_match_data_create_from_pattern(m_code, nullptr);
  }
  ~Pcre2Jit() {
    pcre2_match_data_free(m_data);
    pcre2_code_free(m_code);
  }
  bool ok() const { return m_data != nullptr; }
  int Match(const std::string& subject) const {
    return pcre2_jit_match(m_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                           m_data, nullptr);
  }

 private:
  pcre2_code* m_code = nullptr;
  pcre2_match_data* m_data = nullptr;
};

void MatchPcre2(benchmark::State& state, const std::string& map, const std::string& number) {
  const Pcre2Jit re(Regex(map));
  if (!re.ok()) state.SkipWithError("PCRE2 JIT unavailable");
  int rc = 0;
  {
    Allocations count(state);
    for (auto _ : state) {
      rc = re.Match(number);
      benchmark::DoNotOptimize(rc);
    }
  }
  state.counters["matched"] = rc > 0;
}

// What a host pays to have PCRE2 ready for a plan: compile and JIT.
void CreatePcre2(benchmark::State& state, const std::string& map) {
  const std::string pattern = Regex(map);
  Allocations count(state);
  for (auto _ : state) {
    Pcre2Jit re(pattern);
    if (!re.ok()) {
      state.SkipWithError("PCRE2 JIT unavailable");
      break;
    }
  }
}
#endif

void CreateMap(benchmark::State& state, const std::string& map) {
  Allocations count(state);
  for (auto _ : state) {
    int32_t handle = -1;
    if (vex_digitmap_create_handle(DM_TYPE_REWRITE, map.c_str(), &handle) != 0) {
      state.SkipWithError("create failed");
      break;
    }
    vex_digitmap_destroy_handle(handle);
  }
}

void BM_Rewrite(benchmark::State& state) {
  const bool insert = state.range(0) == 0;
  const std::string map = insert ? "<:0>[2-9]xxxxxx" : "9<0:00>xxx";
  const std::string number = insert ? "2345678" : "90123";
  state.SetLabel(map);
  const int32_t handle = MustCreate(state, DM_TYPE_REWRITE, map);
  DigitMapResult result;
  {
    Allocations count(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(vex_digitmap_match(handle, number.c_str(), &result));
      benchmark::DoNotOptimize(result);
    }
  }
  vex_digitmap_destroy_handle(handle);
}
BENCHMARK(BM_Rewrite)->Arg(0)->Arg(1);

// ------------------------------------------------------------ rounds and ratios

// The console output, each round's time of every benchmark, and the tables.
class RatioReporter : public bench_rounds::RoundsReporter {
 public:
  using Figure = bench_rounds::Figure;

  void PrintPlan(const Plan& plan) const {
    std::printf("\nPlan \"%s\": %s\n", plan.name, plan.map);
    std::printf("peer time / digit map time (above 1: the digit map is faster); min and median over %zu rounds\n",
                Rounds());
    std::printf("%6s %21s %21s %13s %21s %13s %21s %13s\n", "digits", "digit map min/med", "DFA min/med",
                "ratio", "PCRE2 JIT min/med", "ratio", "std::regex min/med", "ratio");
    Figure sum_map, sum_dfa, sum_pcre, sum_regex;
    for (int n = 1; n <= kMaxDigits; ++n) {
      const std::string arg = PlanArg(plan, n);
      const Figure map = Time("BM_Match" + arg), dfa = Time("BM_Dfa" + arg), pcre = Time("BM_Pcre2Jit" + arg),
                   regex = Time("BM_StdRegex" + arg);
      if (map.median <= 0) continue;
      for (auto [sum, f] : {std::pair{&sum_map, map}, {&sum_dfa, dfa}, {&sum_pcre, pcre}, {&sum_regex, regex}}) {
        sum->min += f.min;
        sum->median += f.median;
      }
      PrintRow(std::to_string(n).c_str(), map, dfa, pcre, regex);
    }
    if (sum_map.median > 0) PrintRow("sum", sum_map, sum_dfa, sum_pcre, sum_regex);
  }

  void PrintOne(const char* what, const std::string& ours, const std::string& peer, const char* peer_name) const {
    const Figure a = Time(ours), b = Time(peer);
    if (a.median <= 0) return;
    std::printf("%s: digit map %.1f / %.1f ns, %s %.1f / %.1f ns, ratio %.2f / %.2f (min / median)\n", what,
                a.min, a.median, peer_name, b.min, b.median, Ratio(b.min, a.min), Ratio(b.median, a.median));
  }

  size_t Rounds() const { return Time("BM_Match/eight/1").rounds; }

 private:
  static double Ratio(double peer, double ours) { return bench_rounds::Ratio(peer, ours); }

  static void PrintRow(const char* label, const Figure& map, const Figure& dfa, const Figure& pcre,
                       const Figure& regex) {
    std::printf("%6s %9.1f /%9.1f %9.1f /%9.1f %5.2f /%5.2f %9.1f /%9.1f %5.2f /%5.2f %9.1f /%9.1f %5.2f /%5.2f\n",
                label, map.min, map.median, dfa.min, dfa.median, Ratio(dfa.min, map.min),
                Ratio(dfa.median, map.median), pcre.min, pcre.median, Ratio(pcre.min, map.min),
                Ratio(pcre.median, map.median), regex.min, regex.median, Ratio(regex.min, map.min),
                Ratio(regex.median, map.median));
  }
};

void RegisterRound(double min_time) {
  for (const Plan& plan : kPlans) {
    for (int n = 1; n <= kMaxDigits; ++n) {
      const std::string map = plan.map;
      const std::string number = std::string(plan.number).substr(0, static_cast<size_t>(n));
      const std::string arg = PlanArg(plan, n);
      benchmark::RegisterBenchmark(("BM_Match" + arg).c_str(),
                                   [=](benchmark::State& s) { MatchMap(s, map, number, DM_TYPE_PLAIN); })
          ->MinTime(min_time);
      benchmark::RegisterBenchmark(("BM_Dfa" + arg).c_str(),
                                   [=](benchmark::State& s) { MatchDfa(s, map, number); })
          ->MinTime(min_time);
#ifdef VEX_BENCH_HAVE_PCRE2
      benchmark::RegisterBenchmark(("BM_Pcre2Jit" + arg).c_str(),
                                   [=](benchmark::State& s) { MatchPcre2(s, map, number); })
          ->MinTime(min_time);
#endif
      benchmark::RegisterBenchmark(("BM_StdRegex" + arg).c_str(),
                                   [=](benchmark::State& s) { MatchStdRegex(s, map, number); })
          ->MinTime(min_time);
    }
  }
  const std::string worst = WorstMap();
  for (uint32_t type : {DM_TYPE_PLAIN, DM_TYPE_REWRITE})
    benchmark::RegisterBenchmark(("BM_WorstCase/" + std::to_string(type)).c_str(),
                                 [=](benchmark::State& s) { MatchMap(s, worst, kWorstNumber, type); })
        ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_DfaWorstCase", [=](benchmark::State& s) { MatchDfa(s, worst, kWorstNumber); })
      ->MinTime(min_time);
  const std::string twenty = TwentyAlternatives();
  // Too many states for the automaton by byte: the walk by class.
  benchmark::RegisterBenchmark("BM_Match20",
                               [=](benchmark::State& s) { MatchMap(s, twenty, kTwentyNumber, DM_TYPE_PLAIN); })
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_Dfa20", [=](benchmark::State& s) { MatchDfa(s, twenty, kTwentyNumber); })
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_Create20", [=](benchmark::State& s) { CreateMap(s, twenty); })
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_CreateWorst", [=](benchmark::State& s) { CreateMap(s, worst); })
      ->MinTime(min_time);
#ifdef VEX_BENCH_HAVE_PCRE2
  benchmark::RegisterBenchmark("BM_Pcre2JitWorstCase",
                               [=](benchmark::State& s) { MatchPcre2(s, worst, kWorstNumber); })
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_Pcre2Create20", [=](benchmark::State& s) { CreatePcre2(s, twenty); })
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("BM_Pcre2CreateWorst", [=](benchmark::State& s) { CreatePcre2(s, worst); })
      ->MinTime(min_time);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  }
  for (int r = 0; r < rounds; ++r) RegisterRound(0.02);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Plan& plan : kPlans) reporter.PrintPlan(plan);
  std::printf("\n");
  reporter.PrintOne("Worst case (1000 characters, 20 alternatives, 31 digits) against the DFA", "BM_WorstCase/0",
                    "BM_DfaWorstCase", "DFA");
  reporter.PrintOne("Worst case against PCRE2 JIT", "BM_WorstCase/0", "BM_Pcre2JitWorstCase", "PCRE2 JIT");
  reporter.PrintOne("20 alternatives (an automaton too large to walk by byte), 10 digits, against the DFA",
                    "BM_Match20", "BM_Dfa20", "DFA");
  reporter.PrintOne("Create, 20 alternatives, against PCRE2 compile + JIT", "BM_Create20", "BM_Pcre2Create20",
                    "PCRE2");
  reporter.PrintOne("Create, the worst map, against PCRE2 compile + JIT", "BM_CreateWorst", "BM_Pcre2CreateWorst",
                    "PCRE2");
  benchmark::Shutdown();
  return 0;
}
