// Cost of matching, rewriting and creating digit maps through the exported
// functions of the shared library, beside what a host would otherwise reach
// for, each asked for a full match of the same plan: PCRE2 with its JIT and
// Hyperscan, both given the plan as a compact regular expression (character
// classes and counts, as a host would write it), and a plain DFA of the plan
// (one table load per character, the floor of any automaton).
//
// Each match is timed two ways:
// - tight: the engine's own entry in the timing loop (the digit map's export
//   through the shared library's PLT, the DFA's walk inline);
// - called: every engine through the same boundary, a function pointer to a
//   wrapper in another translation unit (digitmap_bench_engines.cpp), the
//   way a harness or a host's dispatch reaches them. These are the figures
//   that compare engines fairly.
//
// Every benchmark runs in several rounds, and a round runs every benchmark
// once, one number at a time with the digit map beside its peers: a change
// of the machine's pace touches all of them alike. The program ends with the
// minimum and median time of each over the rounds, and the ratios of the
// peers' times to ours (above 1: the digit map is faster).
// `--rounds=N` sets the number of rounds (7 unless given).
//
// Every benchmark reports the heap allocations per iteration ("allocs"), and
// a create the bytes a map holds ("bytes"): malloc and its kin are replaced
// here, for the library too.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "digitmap_bench_engines.h"
#include "vex/vex_digitmap.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
namespace {
void* Counted(void* p) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (p != nullptr) g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void Uncount(void* p) {
  if (p != nullptr) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace
void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(size_t n, size_t size) { return Counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t size) {
  Uncount(p);
  return Counted(__libc_realloc(p, size));
}
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
}

void* operator new(size_t size) {
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using digitmap_bench::Called;
using digitmap_bench::Hyperscan;
using digitmap_bench::Pcre2Jit;
using digitmap_bench::PlanDfa;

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

// Twenty alternatives, one per leading code: a few hundred states.
std::string TwentyAlternatives() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += '|';
    text += std::to_string(i);
    text += "[2-9]xxxxxx.T";
  }
  return text;
}

// A plan, the number whose prefixes are matched, and the prefix lengths.
struct Plan {
  std::string name;
  std::string map;
  std::string number;
  std::vector<int> lengths;
  std::string about;
};

std::vector<int> OneTo(int n) {
  std::vector<int> v;
  for (int k = 1; k <= n; ++k) v.push_back(k);
  return v;
}

const std::vector<Plan>& Plans() {
  static const std::vector<Plan> plans = {
      // The project's plan: short codes, fixed lengths, one open-ended tail.
      {"eight", "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T", "911234567890", OneTo(12),
       "the project's plan"},
      // Sets at most places, a long national number, two repeated tails and
      // a timer; the number walks the longest set chain.
      {"sets", "[2-9]11|0T|00|1[2-9]xx[2-9]xxxxxx|[2-9]xx[2-9]xxxxxx|011[2-9]x.T|*[2-9]x|#[0-9*]x.T",
       "121255512345", OneTo(12), "a plan of sets"},
      // Just over the states that an automaton by byte holds.
      {"states128", "[1-8]" + std::string(15, 'x') + "|[1-7]" + std::string(14, 'x') + "|1x.0|2[0-8]xx|[12]x[12]x.T",
       "123456789012", OneTo(12), "128 states"},
      // Alternatives of different lengths whose first sets overlap: which of
      // them are still going on, and how far each has come, makes the states.
      {"over511",
       "[1-7]" + std::string(20, 'x') + "|[2-8]" + std::string(18, 'x') + "|[3-9]" + std::string(16, 'x') +
           "|[4-9]x[1-5]x.T|x.0|[05]" + std::string(11, 'x'),
       "453456789012", OneTo(12), "over 511 states"},
      {"twenty", TwentyAlternatives(), "192345678901", OneTo(12), "20 alternatives"},
      {"worst", WorstMap(), std::string(31, '5'), {1, 2, 4, 8, 16, 31}, "1000 characters, 20 alternatives"},
  };
  return plans;
}

// "/plan/n", the argument part of a benchmark's name.
std::string PlanArg(const Plan& plan, int n) {
  std::string arg = "/";
  arg += plan.name;
  arg += '/';
  arg += std::to_string(n);
  return arg;
}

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

enum class Engine { kDigitMap, kDfa, kPcre2, kHyperscan };
const char* const kEngineNames[] = {"DigitMap", "Dfa", "Pcre2Jit", "Hyperscan"};

// The engine's own entry in the timing loop.
void Tight(benchmark::State& state, Engine engine, const Plan& plan, const std::string& number) {
  uint32_t verdict = 0;
  const char* const text = number.c_str();
  const size_t length = number.size();
  switch (engine) {
    case Engine::kDigitMap: {
      const int32_t handle = MustCreate(state, DM_TYPE_PLAIN, plan.map);
      DigitMapResult result;
      Allocations count(state);
      for (auto _ : state) {
        verdict = vex_digitmap_match(handle, text, &result);
        benchmark::DoNotOptimize(verdict);
        benchmark::DoNotOptimize(result);
      }
      vex_digitmap_destroy_handle(handle);
      break;
    }
    case Engine::kDfa: {
      const PlanDfa dfa(plan.map);
      Allocations count(state);
      for (auto _ : state) {
        verdict = dfa.Match(text);
        benchmark::DoNotOptimize(verdict);
      }
      break;
    }
    case Engine::kPcre2: {
      const Pcre2Jit re(digitmap_bench::CompactRegex(plan.map));
      if (!re.ok()) return state.SkipWithError("PCRE2 JIT unavailable");
      Allocations count(state);
      for (auto _ : state) {
        verdict = re.Match(text, length) > 0;
        benchmark::DoNotOptimize(verdict);
      }
      break;
    }
    case Engine::kHyperscan: {
      const Hyperscan hs(digitmap_bench::CompactRegex(plan.map));
      if (!hs.ok()) return state.SkipWithError("Hyperscan unavailable");
      Allocations count(state);
      for (auto _ : state) {
        verdict = hs.Match(text, length);
        benchmark::DoNotOptimize(verdict);
      }
      break;
    }
  }
  state.counters["verdict"] = verdict;
}

// Every engine through the same call.
void ThroughCall(benchmark::State& state, const Called& call, const std::string& number) {
  const char* const text = number.c_str();
  const size_t length = number.size();
  uint32_t verdict = 0;
  Allocations count(state);
  for (auto _ : state) {
    verdict = call.fn(call.self, text, length);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["verdict"] = verdict;
}

void CalledEngine(benchmark::State& state, Engine engine, const Plan& plan, const std::string& number) {
  switch (engine) {
    case Engine::kDigitMap: {
      const int32_t handle = MustCreate(state, DM_TYPE_PLAIN, plan.map);
      ThroughCall(state, digitmap_bench::CallDigitMap(&handle), number);
      vex_digitmap_destroy_handle(handle);
      return;
    }
    case Engine::kDfa: {
      const PlanDfa dfa(plan.map);
      return ThroughCall(state, digitmap_bench::CallDfa(&dfa), number);
    }
    case Engine::kPcre2: {
      const Pcre2Jit re(digitmap_bench::CompactRegex(plan.map));
      if (!re.ok()) return state.SkipWithError("PCRE2 JIT unavailable");
      return ThroughCall(state, digitmap_bench::CallPcre2(&re), number);
    }
    case Engine::kHyperscan: {
      const Hyperscan hs(digitmap_bench::CompactRegex(plan.map));
      if (!hs.ok()) return state.SkipWithError("Hyperscan unavailable");
      return ThroughCall(state, digitmap_bench::CallHyperscan(&hs), number);
    }
  }
}

// Create and destroy through the export; "bytes" is what a created map holds.
void CreateMap(benchmark::State& state, const std::string& map) {
  int64_t held = 0;
  {
    Allocations count(state);
    for (auto _ : state) {
      const int64_t before = g_live_bytes.load(std::memory_order_relaxed);
      int32_t handle = -1;
      if (vex_digitmap_create_handle(DM_TYPE_PLAIN, map.c_str(), &handle) != 0) {
        state.SkipWithError("create failed");
        break;
      }
      held = g_live_bytes.load(std::memory_order_relaxed) - before;
      vex_digitmap_destroy_handle(handle);
    }
  }
  state.counters["bytes"] = static_cast<double>(held);
}

// What a host pays to have PCRE2 ready for a plan: compile and JIT of its
// compact expression.
void CreatePcre2(benchmark::State& state, const std::string& map) {
  const std::string pattern = digitmap_bench::CompactRegex(map);
  Allocations count(state);
  for (auto _ : state) {
    Pcre2Jit re(pattern);
    if (!re.ok()) {
      state.SkipWithError("PCRE2 JIT unavailable");
      break;
    }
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

const Engine kEngines[] = {Engine::kDigitMap, Engine::kDfa, Engine::kPcre2, Engine::kHyperscan};

std::string MatchName(bool called, Engine engine, const Plan& plan, int n) {
  return std::string(called ? "BM_Called" : "BM_Tight") + kEngineNames[static_cast<int>(engine)] + PlanArg(plan, n);
}

class RatioReporter : public bench_rounds::RoundsReporter {
 public:
  using Figure = bench_rounds::Figure;

  // Per number and summed: our time, and each peer's time over ours, tight
  // and called.
  void PrintPlan(const Plan& plan) const {
    std::printf("\nPlan \"%s\" (%s): %.120s%s\n", plan.name.c_str(), plan.about.c_str(), plan.map.c_str(),
                plan.map.size() > 120 ? "..." : "");
    std::printf("regex: %.120s%s\n", digitmap_bench::CompactRegex(plan.map).c_str(),
                plan.map.size() > 120 ? "..." : "");
    std::printf("%6s |%21s %13s %13s %13s |%21s %13s %13s %13s\n", "digits", "tight: ours min/med", "DFA",
                "PCRE2 JIT", "Hyperscan", "called: ours min/med", "DFA", "PCRE2 JIT", "Hyperscan");
    Figure sum[2][4];
    for (int n : plan.lengths) {
      Figure f[2][4];
      for (int called = 0; called < 2; ++called)
        for (Engine e : kEngines) {
          f[called][static_cast<int>(e)] = Time(MatchName(called != 0, e, plan, n));
          sum[called][static_cast<int>(e)].min += f[called][static_cast<int>(e)].min;
          sum[called][static_cast<int>(e)].median += f[called][static_cast<int>(e)].median;
        }
      if (f[0][0].median <= 0) continue;
      PrintRow(std::to_string(n).c_str(), f);
    }
    PrintRow("sum", sum);
  }

  // The sums over a plan's numbers, called: ours against each peer.
  void PrintGoal(const Plan& plan, Engine peer, const char* bound) const {
    Figure ours[2], theirs[2];
    for (int called = 0; called < 2; ++called)
      for (int n : plan.lengths) {
        const Figure a = Time(MatchName(called != 0, Engine::kDigitMap, plan, n));
        const Figure b = Time(MatchName(called != 0, peer, plan, n));
        ours[called].min += a.min;
        ours[called].median += a.median;
        theirs[called].min += b.min;
        theirs[called].median += b.median;
      }
    if (ours[1].median <= 0 || theirs[1].median <= 0) return;
    std::printf("%-10s vs %-9s called %6.2f / %5.2f  (tight %5.2f / %5.2f)  goal %s\n", plan.name.c_str(),
                kEngineNames[static_cast<int>(peer)], Ratio(theirs[1].min, ours[1].min),
                Ratio(theirs[1].median, ours[1].median), Ratio(theirs[0].min, ours[0].min),
                Ratio(theirs[0].median, ours[0].median), bound);
  }

  void PrintCreate(const Plan& plan, const char* bound) const {
    const Figure a = Time("BM_Create/" + plan.name), b = Time("BM_Pcre2Create/" + plan.name);
    if (a.median <= 0) return;
    const Figure bytes = Counter("BM_Create/" + plan.name, "bytes");
    std::printf("create %-10s ours %8.1f / %8.1f ns, PCRE2 compile + JIT %8.1f / %8.1f ns, ratio %5.2f / %5.2f"
                "  goal %s; a map holds %.0f bytes\n",
                plan.name.c_str(), a.min, a.median, b.min, b.median, Ratio(b.min, a.min),
                Ratio(b.median, a.median), bound, bytes.median);
  }

 private:
  static double Ratio(double peer, double ours) { return bench_rounds::Ratio(peer, ours); }

  static void PrintRow(const char* label, const Figure (&f)[2][4]) {
    std::printf("%6s |", label);
    for (int called = 0; called < 2; ++called) {
      const Figure& ours = f[called][0];
      std::printf("%9.1f /%9.1f  ", ours.min, ours.median);
      for (int e = 1; e < 4; ++e)
        std::printf("%5.2f /%5.2f  ", Ratio(f[called][e].min, ours.min), Ratio(f[called][e].median, ours.median));
      std::printf("%s", called == 0 ? "|" : "\n");
    }
  }
};

void RegisterRound(double min_time) {
  for (const Plan& plan : Plans()) {
    for (int n : plan.lengths) {
      const std::string number = plan.number.substr(0, static_cast<size_t>(n));
      for (int called = 0; called < 2; ++called)
        for (Engine e : kEngines) {
          if (e == Engine::kPcre2 && !digitmap_bench::HavePcre2()) continue;
          if (e == Engine::kHyperscan && !digitmap_bench::HaveHyperscan()) continue;
          benchmark::RegisterBenchmark(MatchName(called != 0, e, plan, n).c_str(),
                                       [=](benchmark::State& s) {
                                         if (called != 0) {
                                           CalledEngine(s, e, plan, number);
                                         } else {
                                           Tight(s, e, plan, number);
                                         }
                                       })
              ->MinTime(min_time);
        }
    }
    benchmark::RegisterBenchmark(("BM_Create/" + plan.name).c_str(),
                                 [=](benchmark::State& s) { CreateMap(s, plan.map); })
        ->MinTime(min_time);
    if (digitmap_bench::HavePcre2())
      benchmark::RegisterBenchmark(("BM_Pcre2Create/" + plan.name).c_str(),
                                   [=](benchmark::State& s) { CreatePcre2(s, plan.map); })
          ->MinTime(min_time);
  }
}

const Plan& PlanNamed(const char* name) {
  for (const Plan& plan : Plans())
    if (plan.name == name) return plan;
  std::abort();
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
  for (int r = 0; r < rounds; ++r) RegisterRound(0.01);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\npeer time / digit map time (above 1: the digit map is faster), min / median over %d rounds\n",
              rounds);
  for (const Plan& plan : Plans()) reporter.PrintPlan(plan);
  std::printf("\nGoals (sums over each plan's numbers; called: every engine through the same function pointer)\n");
  reporter.PrintGoal(PlanNamed("eight"), Engine::kDfa, ">= 0.9");
  reporter.PrintGoal(PlanNamed("eight"), Engine::kPcre2, ">= 1.5");
  reporter.PrintGoal(PlanNamed("eight"), Engine::kHyperscan, "");
  reporter.PrintGoal(PlanNamed("sets"), Engine::kDfa, ">= 0.9");
  reporter.PrintGoal(PlanNamed("sets"), Engine::kPcre2, ">= 1.5");
  reporter.PrintGoal(PlanNamed("states128"), Engine::kDfa, ">= 0.85");
  reporter.PrintGoal(PlanNamed("over511"), Engine::kDfa, ">= 0.8");
  reporter.PrintGoal(PlanNamed("over511"), Engine::kPcre2, "> 1");
  reporter.PrintGoal(PlanNamed("over511"), Engine::kHyperscan, "> 1");
  reporter.PrintGoal(PlanNamed("twenty"), Engine::kDfa, "");
  reporter.PrintGoal(PlanNamed("worst"), Engine::kDfa, "");
  reporter.PrintGoal(PlanNamed("worst"), Engine::kPcre2, "");
  for (const Plan& plan : Plans())
    reporter.PrintCreate(plan, plan.name == "twenty" || plan.name == "worst" ? ">= 1.0" : "");
  benchmark::Shutdown();
  return 0;
}
