// A FIFO under one of the log's names in the caller's folder. Opened as a log
// it would take records until its pipe is full and then hold every tracing
// thread in its write, and "w" would wait for a reader that never comes. Each
// test runs the writes on a thread of its own; should they block, the pipe is
// drained after a bound so that the test fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_fixture.h"
#include "logging/cmpt_trace.h"
#include "logging/log_writer.h"
#include "platform/osad_test_util.h"
#include "vex/vex_log.h"

namespace log_test {
namespace {

using namespace std::chrono_literals;

// More than a pipe holds (64 KiB by default): a writer that ends up writing
// into the FIFO blocks before the last record.
constexpr int kRecords = 256;
const std::string kText(1000, 'x');

class LogFifoTest : public LogFixture {
 protected:
  void TearDown() override {
    vex_cmpt_log_stop();
    LogFixture::TearDown();
  }
  fs::path Logs() const { return tmp.path() / "logs"; }
  // FIFOs at these names in the test folder (made with the folder).
  void MakeFifos(const fs::path& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir);
#if defined(_WIN32)
    // Windows has no FIFOs in the file system; there a directory is the name
    // that cannot be opened as a file.
    for (const std::string& n : names) ASSERT_TRUE(fs::create_directory(dir / n)) << n;
#else
    for (const std::string& n : names) ASSERT_TRUE(osadtest::MakeFifo((dir / n).string())) << n;
#endif
  }
  // True when `p` is still what MakeFifos made there.
  static bool IsMadeFifo(const fs::path& p) {
#if defined(_WIN32)
    return fs::is_directory(p);
#else
    return fs::is_fifo(p);
#endif
  }
  // True when `fn` returned without waiting on any FIFO in `dir`.
  template <typename Fn>
  static bool ReturnsPromptly(const fs::path& dir, Fn&& fn) {
    auto drain = [dir] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_fifo(ec)) osadtest::DrainFifo(e.path().string());
      }
    };
    return osadtest::ReturnsWithinUnblocking(5000ms, "a FIFO in " + dir.string(), drain,
                                             std::forward<Fn>(fn));
  }
  static void Record(LogWriterBase& w, const std::string& text) {
    w.WriteLine("", "f", "x", 1, 0, "%s", text.c_str());
  }
  static std::string Line(const std::string& text) {
    return std::string(kStamp) + "[Err][x:1 f]" + text + "\r\n";
  }
  // The regular files in `dir`, by name.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& [name, text] : Snapshot(dir)) out.push_back(name);
    return out;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(LogFifoTest, ComponentLogStartsAndTracesInTheFallbackFile) {
  MakeFifos(Logs(), {"vex_cmpt.log"});
  const std::string dir = Logs().string();
  int32_t started = -1;
  EXPECT_TRUE(ReturnsPromptly(Logs(), [&] {
    started = vex_cmpt_log_start(0, 1024, 2, dir.c_str());
    for (int i = 0; i < kRecords; ++i) CMPT_TRACE(0, "T", "%s", kText.c_str());
  })) << "tracing waited on the FIFO";
  EXPECT_EQ(started, VEX_LOG_OK);
  const std::string text = ReadAll(Logs() / "MyLog.log");
  EXPECT_EQ(text.rfind(kBanner, 0), 0u);
  EXPECT_EQ(Count(text, "log started"), 1u);
  EXPECT_EQ(Count(text, kText + "\r\n"), static_cast<size_t>(kRecords));
  EXPECT_TRUE(IsMadeFifo(Logs() / "vex_cmpt.log"));
}

TEST_F(LogFifoTest, WriterPassesOverFifosAsFilesItCannotOpen) {
  struct Case {
    const char* what;
    std::vector<std::string> fifos;
    const char* lands_in;  // null: every record is dropped
  } cases[] = {
      {"the log's own name", {"vex_cmpt.log"}, "MyLog.log"},
      {"the fallback name as well", {"vex_cmpt.log", "MyLog.log"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp.path() / (c.lands_in != nullptr ? "one" : "both");
    MakeFifos(dir, c.fifos);
    LogWriter w((dir / "vex_cmpt.log").string().c_str());
    EXPECT_TRUE(ReturnsPromptly(dir, [&] {
      for (int i = 0; i < kRecords; ++i) Record(w, kText);
    })) << "the writer waited on a FIFO";
    if (c.lands_in != nullptr) {
      EXPECT_EQ(Names(dir), std::vector<std::string>{c.lands_in});
      std::string expected = kBanner;
      for (int i = 0; i < kRecords; ++i) expected += Line(kText);
      // Compared whole but not printed: a quarter of a megabyte of x.
      const std::string text = ReadAll(dir / c.lands_in);
      EXPECT_TRUE(text == expected) << text.size() << " bytes, not the banner and every record";
    } else {
      EXPECT_EQ(Names(dir), std::vector<std::string>{});
    }
    for (const std::string& n : c.fifos) EXPECT_TRUE(IsMadeFifo(dir / n)) << n;
  }
}

TEST_F(LogFifoTest, RefusedNamesAreTriedAgainAtMostOnceASecond) {
  MakeFifos(Logs(), {"vex_cmpt.log", "MyLog.log"});
  LogWriter w((Logs() / "vex_cmpt.log").string().c_str());
  EXPECT_TRUE(ReturnsPromptly(Logs(), [&] { Record(w, "dropped 1"); }));
  for (const char* n : {"vex_cmpt.log", "MyLog.log"}) fs::remove(Logs() / n);
  osad_fault::SetMonotonicOffsetMs(900);
  Record(w, "dropped 2");
  EXPECT_TRUE(Snapshot(Logs()).empty());
  osad_fault::SetMonotonicOffsetMs(1000);
  Record(w, "kept");
  EXPECT_EQ(Snapshot(Logs()),
            (std::map<std::string, std::string>{{"vex_cmpt.log", kBanner + Line("kept")}}));
}

TEST_F(LogFifoTest, RotationAfterTheNameBecameAFifoGoesOnInTheFallbackFile) {
#if defined(_WIN32)
  if (RunningUnderWine()) GTEST_SKIP() << kWineKeepsDeletedNames;
#endif
  LogWriter w((Logs() / "vex_cmpt.log").string().c_str());
  w.SetMaxSizeKB(0);  // every record after the first rotates
  w.SetFileCount(1);
  Record(w, "first");
  // The full file's name now names a FIFO; the file itself is gone.
  fs::remove(Logs() / "vex_cmpt.log");
  MakeFifos(Logs(), {"vex_cmpt.log"});
  EXPECT_TRUE(ReturnsPromptly(Logs(), [&] {
    for (int i = 0; i < kRecords; ++i) Record(w, kText + std::to_string(i));
  })) << "the rotation waited on the FIFO";
  EXPECT_EQ(std::string(w.file_name()), "MyLog.log");
  const std::string last = kText + std::to_string(kRecords - 1);
  const std::string before = kText + std::to_string(kRecords - 2);
  EXPECT_EQ(Names(Logs()), (std::vector<std::string>{"MyLog.log", "MyLog_1.log"}));
  EXPECT_EQ(ReadAll(Logs() / "MyLog.log"), kBanner + Line(last));
  EXPECT_EQ(ReadAll(Logs() / "MyLog_1.log"), kBanner + Line(before));
  EXPECT_TRUE(IsMadeFifo(Logs() / "vex_cmpt.log"));
}

}  // namespace
}  // namespace log_test
