// Cost of matching, rewriting and creating digit maps, beside std::regex as
// the baseline a host would otherwise reach for. Every benchmark reports the
// heap allocations per iteration ("allocs"): the digit map code's malloc calls
// are counted through linker wrappers, operator new by replacing it here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <vector>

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
BENCHMARK(BM_MatchEight)->DenseRange(1, 12);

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
BENCHMARK(BM_RegexEight)->DenseRange(1, 12);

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

}  // namespace

BENCHMARK_MAIN();
