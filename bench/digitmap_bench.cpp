// Cost of matching, rewriting and creating digit maps, beside the regular
// expression engines a host would otherwise reach for: std::regex, and
// PCRE2 with its JIT (when libpcre2-dev is installed), both asked for a full
// match of the same plan. The match benchmarks of one length run side by
// side, and the program ends with the ratios of the peers' times to ours
// (above 1: the digit map is faster). Every benchmark reports the heap
// allocations per iteration ("allocs"): the digit map code's malloc calls are
// counted through linker wrappers, operator new by replacing it here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#ifdef VEX_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#include "vex/vex_digitmap.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
void __wrap_free(void* p) { __real_free(p); }
void* __wrap_malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(p, size);
}
}

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { __real_free(p); }
void operator delete(void* p, size_t) noexcept { __real_free(p); }

namespace {

const char* const kEight = "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T";
// The same plan as a regular expression, for complete numbers.
const char* const kEightRegex = "0|00|[1-7][0-9]{3}|8[0-9]{7}|#[0-9]{7}|\\*[0-9]{2}|91[0-9]{10}|9011[0-9]*";
// Numbers of 1 to 12 digits: the prefixes of a number that completes the
// longest alternative.
const std::string kNumber12 = "911234567890";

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

void BM_MatchEight(benchmark::State& state) {
  const std::string number = kNumber12.substr(0, static_cast<size_t>(state.range(0)));
  const int32_t handle = MustCreate(state, DM_TYPE_PLAIN, kEight);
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

void BM_RegexEight(benchmark::State& state) {
  const std::string number = kNumber12.substr(0, static_cast<size_t>(state.range(0)));
  const std::regex re(kEightRegex);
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
  explicit Pcre2Jit(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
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
  // The ordinary entry, which checks its arguments and then runs the same
  // JIT code.
  int MatchChecked(const std::string& subject) const {
    return pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, m_data,
                       nullptr);
  }

 private:
  pcre2_code* m_code = nullptr;
  pcre2_match_data* m_data = nullptr;
};

// One PCRE2 entry point over the same numbers as the digit map's benchmark.
void RunPcre2(benchmark::State& state, int (Pcre2Jit::*match)(const std::string&) const) {
  const std::string number = kNumber12.substr(0, static_cast<size_t>(state.range(0)));
  const Pcre2Jit re(kEightRegex);
  if (!re.ok()) state.SkipWithError("PCRE2 JIT unavailable");
  int rc = 0;
  {
    Allocations count(state);
    for (auto _ : state) {
      rc = (re.*match)(number);
      benchmark::DoNotOptimize(rc);
    }
  }
  state.counters["matched"] = rc > 0;
}

// pcre2_jit_match: the JIT's fast path, without the checks of pcre2_match.
void BM_Pcre2JitEight(benchmark::State& state) { RunPcre2(state, &Pcre2Jit::Match); }
// pcre2_match, which runs the same JIT code after its argument checks.
void BM_Pcre2MatchEight(benchmark::State& state) { RunPcre2(state, &Pcre2Jit::MatchChecked); }
#endif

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

std::string TwentyAlternatives() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += '|';
    text += std::to_string(i) + "[2-9]xxxxxx.T";
  }
  return text;
}

void BM_Create20(benchmark::State& state) {
  const std::string text = TwentyAlternatives();
  {
    Allocations count(state);
    for (auto _ : state) {
      int32_t handle = -1;
      if (vex_digitmap_create_handle(DM_TYPE_REWRITE, text.c_str(), &handle) != 0) {
        state.SkipWithError("create failed");
        break;
      }
      vex_digitmap_destroy_handle(handle);
    }
  }
  state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(BM_Create20);

// The costliest map a host can hand in: 1000 characters, 20 alternatives,
// each one long repeated set, so every digit walks back over the set and
// rebuilds its members, and no alternative ends before the 31st digit.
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

void BM_WorstCase(benchmark::State& state) {
  const std::string map = WorstMap();
  const std::string number(31, '5');
  const int32_t handle = MustCreate(state, static_cast<uint32_t>(state.range(0)), map);
  DigitMapResult result;
  uint32_t code = 0;
  {
    Allocations count(state);
    for (auto _ : state) {
      code = vex_digitmap_match(handle, number.c_str(), &result);
      benchmark::DoNotOptimize(code);
    }
  }
  state.counters["code"] = code;
  state.SetLabel(std::to_string(map.size()) + " characters");
  vex_digitmap_destroy_handle(handle);
}
BENCHMARK(BM_WorstCase)->Arg(DM_TYPE_PLAIN)->Arg(DM_TYPE_REWRITE);

#ifdef VEX_BENCH_HAVE_PCRE2
// The worst map's plan as a full-match expression: 20 repeated sets.
void BM_Pcre2JitWorstCase(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += std::string(i > 0 ? "|" : "") + "[0-9]*";
  const Pcre2Jit re(pattern.c_str());
  if (!re.ok()) state.SkipWithError("PCRE2 JIT unavailable");
  const std::string number(31, '5');
  for (auto _ : state) benchmark::DoNotOptimize(re.Match(number));
}
BENCHMARK(BM_Pcre2JitWorstCase);
#endif

// The console output, and each run's time kept for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        m_times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }

  // The median time of a benchmark over its repetitions; 0 if it did not run.
  double Median(const std::string& name) const {
    const auto it = m_times.find(name);
    if (it == m_times.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  void PrintRatios() const {
    std::printf("\nEight-alternative plan, peer time / digit map time (above 1: the digit map is faster)\n");
    std::printf("(PCRE2 JIT: pcre2_jit_match; PCRE2 match: pcre2_match running the same JIT code)\n");
    std::printf("%7s %12s %12s %9s %12s %9s %12s %9s\n", "digits", "digit map", "std::regex", "ratio",
                "PCRE2 JIT", "ratio", "PCRE2 match", "ratio");
    double sum_map = 0, sum_regex = 0, sum_pcre = 0, sum_checked = 0, min_pcre_ratio = 0;
    for (int n = 1; n <= 12; ++n) {
      const double map = Median("BM_MatchEight/" + std::to_string(n));
      const double regex = Median("BM_RegexEight/" + std::to_string(n));
      const double pcre = Median("BM_Pcre2JitEight/" + std::to_string(n));
      const double checked = Median("BM_Pcre2MatchEight/" + std::to_string(n));
      if (map <= 0) continue;
      sum_map += map;
      sum_regex += regex;
      sum_pcre += pcre;
      sum_checked += checked;
      if (pcre > 0 && (min_pcre_ratio == 0 || pcre / map < min_pcre_ratio)) min_pcre_ratio = pcre / map;
      std::printf("%7d %10.2fns %10.2fns %9.2f %10.2fns %9.2f %10.2fns %9.2f\n", n, map, regex, regex / map,
                  pcre, pcre / map, checked, checked / map);
    }
    if (sum_map > 0)
      std::printf("%7s %10.2fns %10.2fns %9.2f %10.2fns %9.2f %10.2fns %9.2f   (lowest ratio to PCRE2 JIT: %.2f)\n",
                  "1-12", sum_map, sum_regex, sum_regex / sum_map, sum_pcre, sum_pcre / sum_map, sum_checked,
                  sum_checked / sum_map, min_pcre_ratio);
    const double worst = Median("BM_WorstCase/0");
    const double worst_pcre = Median("BM_Pcre2JitWorstCase");
    if (worst > 0)
      std::printf("Worst case (1000 characters, 20 alternatives, 31 digits): %.1f ns; PCRE2 JIT %.1f ns\n", worst,
                  worst_pcre);
  }

 private:
  std::map<std::string, std::vector<double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  // One length at a time, the digit map beside its peers, so that a change
  // of the machine's pace between lengths touches all of them alike.
  for (int n = 1; n <= 12; ++n) {
    benchmark::RegisterBenchmark("BM_MatchEight", BM_MatchEight)->Arg(n);
    benchmark::RegisterBenchmark("BM_RegexEight", BM_RegexEight)->Arg(n);
#ifdef VEX_BENCH_HAVE_PCRE2
    benchmark::RegisterBenchmark("BM_Pcre2JitEight", BM_Pcre2JitEight)->Arg(n);
    benchmark::RegisterBenchmark("BM_Pcre2MatchEight", BM_Pcre2MatchEight)->Arg(n);
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
