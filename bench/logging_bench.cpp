// What a trace costs, each against its peer in the same process:
// - a record written and flushed: the component trace against spdlog's
//   rotating file sink flushing every record (same folder, size limit, backup
//   count, a line of the same shape: local time with milliseconds, pid, tid,
//   tag, module, source, CR LF), with a formatted write(2) as the floor;
// - a record the level filters out: the component trace against the inline
//   atomic level test it is built on, and spdlog's filtered call;
// - a trace while no log runs.
//
// Every benchmark runs in rounds that Google Benchmark interleaves at random
// (7 unless --benchmark_repetitions says otherwise); the table at the end gives
// each one's min and median over its rounds and the ratios of the pairs.
//   logging_bench                      # the table, as the README quotes it
//   VEX_BENCH_DIR=/dev/shm logging_bench   # the same on a RAM disk
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "bench_rounds.h"
#include "logging/cmpt_trace.h"
#include "vex/vex_log.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxKB = 5120;
constexpr int kBackups = 3;
const std::string kMessage(100, 'm');

// A fresh folder beside the others, under the system's temp folder unless
// VEX_BENCH_DIR says where (a log is only as fast as the disk below it).
class BenchDir {
 public:
  BenchDir() {
    const char* base = getenv("VEX_BENCH_DIR");
    fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
    std::string pattern = (root / "vexlogbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// ---------------------------------------------------------------- written

void BM_CmptTrace(benchmark::State& state) {
  BenchDir dir;
  if (vex_cmpt_log_start(3, kMaxKB, kBackups, dir.path().c_str()) != VEX_LOG_OK) {
    state.SkipWithError("log did not start");
    return;
  }
  for (auto _ : state) {
    CMPT_TRACE(3, "Bench::trace", "%s", kMessage.c_str());
  }
  vex_cmpt_log_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmptTrace)->ComputeStatistics("min", Min);

// spdlog's logger on a rotating file sink, flushing every record, with the
// line shape of the component log, at `level`.
void RunSpdlog(benchmark::State& state, spdlog::level::level_enum level) {
  BenchDir dir;
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (dir.path() / "spdlog.log").string(), static_cast<size_t>(kMaxKB) * 1024, kBackups);
  spdlog::logger logger("bench", sink);
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d %H:%M:%S.%e][P:%P/T:%t][%l][Cmpt][logging_bench.cpp:%# %!]%v",
      spdlog::pattern_time_type::local, "\r\n"));
  logger.set_level(level);
  logger.flush_on(spdlog::level::trace);
  for (auto _ : state) {
    logger.log(spdlog::source_loc{__FILE__, __LINE__, "Bench::trace"}, spdlog::level::debug, "{}",
               kMessage);
  }
  logger.flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) { RunSpdlog(state, spdlog::level::trace); }
BENCHMARK(BM_Spdlog)->ComputeStatistics("min", Min);

// The floor: the same line formatted by the C library (local time included)
// and handed to the system with one write(2), no rotation, no lock.
void BM_FormattedWrite(benchmark::State& state) {
  BenchDir dir;
  int fd = open((dir.path() / "write.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("no file");
    return;
  }
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
  char line[512];
  size_t since_cut = 0;
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    int n = std::snprintf(line, sizeof(line),
                          "[%d-%02d-%02d %02d:%02d:%02d.%03d][P:%u/T:%u][Dbg][Cmpt]"
                          "[logging_bench.cpp:%d %s]%s\r\n",
                          t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), pid, tid, __LINE__,
                          "Bench::trace", kMessage.c_str());
    if (n <= 0 || write(fd, line, static_cast<size_t>(n)) != n) {
      state.SkipWithError("write failed");
      break;
    }
    // As large as the rotating logs get, without their renames.
    since_cut += static_cast<size_t>(n);
    if (since_cut >= static_cast<size_t>(kMaxKB) * 1024) {
      if (ftruncate(fd, 0) != 0) break;
      since_cut = 0;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormattedWrite)->ComputeStatistics("min", Min);

// ---------------------------------------------------------------- filtered

// A record above the log's level: what a per-packet trace costs while the
// log runs at a lower level.
void BM_CmptTraceFiltered(benchmark::State& state) {
  BenchDir dir;
  if (vex_cmpt_log_start(2, kMaxKB, kBackups, dir.path().c_str()) != VEX_LOG_OK) {
    state.SkipWithError("log did not start");
    return;
  }
  for (auto _ : state) {
    CMPT_TRACE(3, "Bench::trace", "%s", kMessage.c_str());
  }
  vex_cmpt_log_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmptTraceFiltered)->ComputeStatistics("min", Min);

// The floor of a filtered trace: an atomic level read and compared inline,
// the call behind it never made.
std::atomic<int32_t> g_floor_level{2};
__attribute__((noinline)) void FloorCall(const char* text) { benchmark::DoNotOptimize(text); }

void BM_InlineLevelTest(benchmark::State& state) {
  for (auto _ : state) {
    if (3 <= g_floor_level.load(std::memory_order_acquire)) FloorCall(kMessage.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InlineLevelTest)->ComputeStatistics("min", Min);

// The debug record against a logger at info: spdlog's filtered call.
void BM_SpdlogFiltered(benchmark::State& state) { RunSpdlog(state, spdlog::level::info); }
BENCHMARK(BM_SpdlogFiltered)->ComputeStatistics("min", Min);

// The same record with no log running.
void BM_CmptTraceNoLog(benchmark::State& state) {
  vex_cmpt_log_stop();
  for (auto _ : state) {
    CMPT_TRACE(3, "Bench::trace", "%s", kMessage.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmptTraceNoLog)->ComputeStatistics("min", Min);

// ---------------------------------------------------------------- the table

// Shows the aggregates only, keeps every round's time, and prints the pairs.
class PairReporter : public bench_rounds::RoundsReporter {
 public:
  PairReporter() : RoundsReporter(true) {}

  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nrounds interleaved at random; min and median of each, ns per record\n");
    PrintTimes();
    PrintPairHeading("ratios (peer / ours: above 1 means ours is faster; ours / floor for the filtered trace)",
                     "peer ns min/med", "ours ns min/med");
    PrintTimeRatio("written and flushed vs spdlog", "BM_Spdlog", "BM_CmptTrace");
    PrintTimeRatio("written and flushed vs formatted write(2)", "BM_FormattedWrite", "BM_CmptTrace");
    PrintTimeRatio("filtered vs spdlog filtered", "BM_SpdlogFiltered", "BM_CmptTraceFiltered");
    PrintPairHeading("", "ours ns min/med", "floor ns min/med");
    PrintTimeRatio("filtered / inline level test", "BM_CmptTraceFiltered", "BM_InlineLevelTest");
    PrintTimeRatio("no log / inline level test", "BM_CmptTraceNoLog", "BM_InlineLevelTest");
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bench_rounds::RunInRounds<PairReporter>(argc, argv, 7);
}
