// Records per second into a rotating log, every record flushed: the
// component trace against spdlog's rotating file sink with flush on every
// record, same folder, same size limit, same backup count, a line of the same
// shape (local time with milliseconds, pid, tid, tag, module, source, CR LF).
// And what a record costs that the level filters out, against spdlog's
// filtered call, and a trace while no log runs.
//
// Run the pairs side by side and repeated, for example
//   logging_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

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
BENCHMARK(BM_CmptTrace);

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
BENCHMARK(BM_Spdlog);

// The debug record against a logger at info: spdlog's filtered call.
void BM_SpdlogFiltered(benchmark::State& state) { RunSpdlog(state, spdlog::level::info); }
BENCHMARK(BM_SpdlogFiltered);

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
BENCHMARK(BM_CmptTraceFiltered);

// The same record with no log running.
void BM_CmptTraceNoLog(benchmark::State& state) {
  vex_cmpt_log_stop();
  for (auto _ : state) {
    CMPT_TRACE(3, "Bench::trace", "%s", kMessage.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmptTraceNoLog);

}  // namespace

BENCHMARK_MAIN();
