// Rounds of benchmarks run beside their peers in one process, and the table
// made of them. Each round of a benchmark is one run (a repetition, or a
// registration of its own); the reporter keeps every round's time and
// counters, and the end of the program prints each benchmark's minimum and
// median over its rounds with the ratio to its peer beside it. Rounds of
// different benchmarks interleave, so a change of the machine's pace touches
// a benchmark and its peer alike.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_rounds {

struct Figure {
  double min = 0;
  double median = 0;
  size_t rounds = 0;
};

inline Figure FigureOf(std::vector<double> v) {
  Figure f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  f.min = v.front();
  f.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  f.rounds = n;
  return f;
}

// top / bottom; 0 when either did not run.
inline double Ratio(double top, double bottom) { return top > 0 && bottom > 0 ? top / bottom : 0; }

// The console output, and each round's time (ns per iteration, whatever the
// unit shown) and counters of every benchmark that did not fail, by its
// registered name and arguments (without the run settings the library
// appends, so the rounds of one benchmark share a name).
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  // With aggregates_only the console shows the aggregates over the
  // repetitions rather than every round.
  // Colours only on a terminal, as the library's own reporter does.
  explicit RoundsReporter(bool aggregates_only = false)
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular),
        m_aggregates_only(aggregates_only) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) Keep(run);
      if (!m_aggregates_only || run.run_type == Run::RT_Aggregate) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // ns per iteration over the rounds.
  Figure Time(const std::string& name) const {
    const auto it = m_rounds.find(name);
    return it == m_rounds.end() ? Figure{} : FigureOf(it->second.ns);
  }

  // A counter's value over the rounds (as the library reports it).
  Figure Counter(const std::string& name, const std::string& counter) const {
    const auto it = m_rounds.find(name);
    if (it == m_rounds.end()) return {};
    const auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? Figure{} : FigureOf(c->second);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : m_rounds) names.push_back(entry.first);
    return names;
  }

  // Every benchmark's min and median time, ns per iteration.
  void PrintTimes() const {
    std::printf("\n%-44s %12s %12s %7s\n", "ns per iteration", "min", "median", "rounds");
    for (const auto& entry : m_rounds) {
      const Figure f = FigureOf(entry.second.ns);
      std::printf("%-44s %12.2f %12.2f %7zu\n", entry.first.c_str(), f.min, f.median, f.rounds);
    }
  }

  // One line: the two figures and top / bottom, each as min / median.
  static void PrintPair(const char* what, const Figure& top, const Figure& bottom) {
    if (top.rounds == 0 || bottom.rounds == 0) return;
    std::printf("%-44s %10.2f /%10.2f  %10.2f /%10.2f  %6.2f /%6.2f\n", what, top.min, top.median, bottom.min,
                bottom.median, Ratio(top.min, bottom.min), Ratio(top.median, bottom.median));
  }
  // A label too long for the first column gets a line of its own.
  static void PrintPairHeading(const std::string& what, const char* top, const char* bottom) {
    const bool own_line = what.size() > 44;
    if (own_line) std::printf("\n%s", what.c_str());
    std::printf("\n%-44s %21s  %21s  %13s\n", own_line ? "" : what.c_str(), top, bottom, "ratio min/med");
  }

  // The time of `top` over the time of `bottom`.
  void PrintTimeRatio(const char* what, const std::string& top, const std::string& bottom) const {
    PrintPair(what, Time(top), Time(bottom));
  }

 private:
  struct Rounds {
    std::vector<double> ns;
    std::map<std::string, std::vector<double>> counters;
  };

  void Keep(const Run& run) {
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    Rounds& r = m_rounds[name];
    r.ns.push_back(run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
    for (const auto& [key, counter] : run.counters) r.counters[key].push_back(counter.value);
  }

  bool m_aggregates_only;
  std::map<std::string, Rounds> m_rounds;
};

// The program's arguments with `rounds` repetitions interleaved at random
// added, unless the caller chose either; the strings live as long as this.
class RoundArgs {
 public:
  RoundArgs(int argc, char** argv, int rounds)
      : m_args(argv, argv + argc),
        m_reps("--benchmark_repetitions=" + std::to_string(rounds)),
        m_interleave("--benchmark_enable_random_interleaving=true") {
    bool chose_reps = false;
    bool chose_interleave = false;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      chose_reps = chose_reps || a.rfind("--benchmark_repetitions", 0) == 0;
      chose_interleave = chose_interleave || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!chose_reps) m_args.push_back(m_reps.data());
    if (!chose_interleave) m_args.push_back(m_interleave.data());
    m_argc = static_cast<int>(m_args.size());
  }
  RoundArgs(const RoundArgs&) = delete;
  RoundArgs& operator=(const RoundArgs&) = delete;

  int* argc() { return &m_argc; }
  char** argv() { return m_args.data(); }

 private:
  std::vector<char*> m_args;
  std::string m_reps;
  std::string m_interleave;
  int m_argc = 0;
};

// A benchmark program's main: the registered benchmarks in `rounds`
// interleaved rounds (unless the command line chose otherwise), reported by
// a Reporter.
template <typename Reporter>
int RunInRounds(int argc, char** argv, int rounds) {
  RoundArgs args(argc, argv, rounds);
  benchmark::Initialize(args.argc(), args.argv());
  if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_rounds
