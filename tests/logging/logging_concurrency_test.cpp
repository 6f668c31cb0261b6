// Races between tracing threads and the log's control, and between writers
// sharing one file. Run under ThreadSanitizer as well.
#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_fixture.h"
#include "logging/cmpt_trace.h"
#include "logging/log_writer.h"
#include "vex/vex_log.h"

namespace log_test {
#if defined(_WIN32)
using TestLatch = VexLatch;  // see tests/win_compat/vex_win_test_compat.h
#else
using TestLatch = std::latch;
#endif

namespace {

class LoggingConcurrencyTest : public LogFixture {
 protected:
  void TearDown() override {
    vex_cmpt_log_stop();
    LogFixture::TearDown();
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line end>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Every line is a banner or a whole record.
void ExpectWholeLines(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    bool banner = line == "Scrivo(v3.0) Begin Time:2024-03-07 09:05:02.045";
    bool record = line.rfind(kStamp, 0) == 0 && line.find("<no line end>") == std::string::npos;
    EXPECT_TRUE(banner || record) << line;
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LoggingConcurrencyTest, StopRacingTracesNeverTouchesADestroyedWriter) {
  const std::string p = Path("logs");
  std::atomic<bool> done{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 3; ++t) {
    tracers.emplace_back([&done, t] {
      int i = 0;
      while (!done.load()) {
        CMPT_TRACE(2, "Tracer", "thread %d record %d", t, i++);
      }
    });
  }
  // A limit far above what the tracers can write in the test, so no start
  // line is rotated away on a slow machine, where the tracers get more of the
  // processor between two starts.
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(vex_cmpt_set_log_params(2, 4 * 1024 * 1024, 1, p.c_str()), VEX_LOG_OK);
    std::this_thread::yield();
    vex_cmpt_log_stop();
  }
  done.store(true);
  for (std::thread& t : tracers) t.join();
  std::string text = ReadAll(tmp.path() / "logs" / "vex_cmpt.log");
  EXPECT_EQ(Count(text, "log started"), 40u);
  EXPECT_EQ(Count(text, "stop log"), 40u);
  ExpectWholeLines(text);
}

// Level changes racing the trace call's filter: a record at a level that the
// log accepts throughout is never dropped by a level read in passing.
TEST_F(LoggingConcurrencyTest, LevelChangesRacingTracesLoseNoAcceptedRecord) {
  constexpr int kThreads = 3;
  constexpr int kRecords = 300;
  const std::string p = Path("logs");
  ASSERT_EQ(vex_cmpt_set_log_params(2, 4 * 1024 * 1024, 1, p.c_str()), VEX_LOG_OK);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> tracers;
  for (int t = 0; t < kThreads; ++t) {
    tracers.emplace_back([&running, t] {
      for (int i = 0; i < kRecords; ++i) {
        CMPT_TRACE(2, "Tracer", "kept %d.%d", t, i);
        CMPT_TRACE(3, "Tracer", "detail %d.%d", t, i);
      }
      running.fetch_sub(1);
    });
  }
  for (uint32_t level = 3; running.load() > 0; level = level == 3 ? 2 : 3) {
    ASSERT_EQ(vex_cmpt_set_log_params(level, 4 * 1024 * 1024, 1, p.c_str()), VEX_LOG_OK);
  }
  for (std::thread& t : tracers) t.join();
  vex_cmpt_log_stop();
  const std::string text = ReadAll(tmp.path() / "logs" / "vex_cmpt.log");
  ExpectWholeLines(text);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string line = "]kept " + std::to_string(t) + "." + std::to_string(i) + "\r\n";
      EXPECT_EQ(Count(text, line), 1u) << line;
    }
  }
}

TEST_F(LoggingConcurrencyTest, RacingStartsMakeOneWriter) {
  constexpr int kThreads = 4;
  for (bool same_path : {true, false}) {
    SCOPED_TRACE(same_path ? "same path" : "different paths");
    fs::remove_all(tmp.path() / "logs");
    TestLatch go(kThreads);
    std::vector<int32_t> results(kThreads, -1);
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      std::string path = Path("logs/" + std::to_string(same_path ? 0 : t));
      starters.emplace_back([&go, &results, t, path] {
        go.arrive_and_wait();
        // A size, so that a start taken as a change does not rotate.
        results[t] = vex_cmpt_set_log_params(2, 100, 1, path.c_str());
      });
    }
    for (std::thread& t : starters) t.join();
    for (int32_t r : results) EXPECT_TRUE(r == VEX_LOG_OK || r == VEX_LOG_ALREADY_CONFIGURED) << r;
    // One writer: exactly one start line over all files, one registered log.
    size_t started = 0;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "logs")) {
      if (!e.is_regular_file()) continue;
      ++files;
      started += Count(ReadAll(e.path()), "log started");
    }
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(files, 1u);
    const int32_t handle = g_cmpt_log.load();
    ASSERT_NE(g_log_registry.Find(handle), nullptr);
    for (int t = 0; t < kThreads; ++t) {
      int32_t h = 0;
      std::string key = Path("logs/" + std::to_string(same_path ? 0 : t)) + "/vex_cmpt.log";
      if (g_log_registry.FindByKey(key.c_str(), &h) != nullptr) {
        EXPECT_EQ(h, handle);
      }
    }
    vex_cmpt_log_stop();
    EXPECT_EQ(g_log_registry.Find(handle), nullptr);
  }
}

TEST_F(LoggingConcurrencyTest, WritersSharingARotatingFileLoseNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 150;
  auto w = std::make_unique<LogWriter>(Path("vex_cmpt.log").c_str());
  w->SetMaxSizeKB(2);
  w->SetFileCount(1000);
  TestLatch go(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRecords; ++i) {
        w->WriteLine("Cmpt", "W", "w.cpp", t, 2, "thread %d record %03d %s", t, i,
                     std::string(40, 'x').c_str());
        if (i % 50 == 0) w->WriteScope("Cmpt", "W", "w.cpp", t, 1);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  w.reset();
  std::set<std::string> seen;
  size_t files = 0;
  for (const auto& [name, text] : Snapshot(tmp.path())) {
    ++files;
    EXPECT_EQ(text.rfind("Scrivo(v3.0) Begin Time:", 0), 0u) << name;
    ExpectWholeLines(text);
    for (const std::string& line : Lines(text)) {
      size_t at = line.find("thread ");
      if (at != std::string::npos) {
        EXPECT_TRUE(seen.insert(line.substr(at, 19)).second) << line;
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  EXPECT_GT(files, 5u);
}

}  // namespace
}  // namespace log_test
