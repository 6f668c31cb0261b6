// A writer that lost its file gets it back: an open that failed is tried again
// once a second, and an open file whose last name was removed (its directory
// deleted) is replaced by a new file at the same path. Time is moved with the
// adapter's monotonic clock offset, so nothing here sleeps.
#include <gtest/gtest.h>

#include <memory>

#include "log_fixture.h"
#include "logging/cmpt_trace.h"
#include "logging/log_writer.h"
#include "vex/vex_log.h"

namespace log_test {
namespace {

class LogRecoveryTest : public LogFixture {
 protected:
  void TearDown() override {
    vex_cmpt_log_stop();
    LogFixture::TearDown();
  }
  // A writer on logs/vex_cmpt.log in the test folder.
  std::unique_ptr<LogWriter> Make() {
    return std::make_unique<LogWriter>(Path("logs/vex_cmpt.log").c_str());
  }
  static void Record(LogWriterBase& w, const std::string& text) {
    w.WriteLine("", "f", "x", 1, 0, "%s", text.c_str());
  }
  static std::string Line(const std::string& text) {
    return std::string(kStamp) + "[Err][x:1 f]" + text + "\r\n";
  }
  fs::path Logs() const { return tmp.path() / "logs"; }
  std::string Contents() const { return ReadAll(Logs() / "vex_cmpt.log"); }
  // Moves the monotonic clock by `ms` from the real one; the test itself takes
  // far less than a second of real time between two steps.
  static void ClockAt(int64_t ms) { osad_fault::SetMonotonicOffsetMs(ms); }
};

TEST_F(LogRecoveryTest, FailedOpenIsRetriedAtMostOnceASecond) {
  auto w = Make();
  // Both the file and the fallback name fail, then once more at the first
  // retry.
  osad_fault::FailNext(osad_fault::kOpen, 4);
  Record(*w, "dropped 1");
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpen), 2);
  Record(*w, "dropped 2");
  ClockAt(900);
  Record(*w, "dropped 3");
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpen), 2);  // no retry within the second

  ClockAt(1000);
  Record(*w, "dropped 4");
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpen), 4);  // one retry, both names
  ClockAt(1900);
  Record(*w, "dropped 5");
  EXPECT_TRUE(Snapshot(Logs()).empty());

  ClockAt(2000);
  Record(*w, "kept 1");
  Record(*w, "kept 2");
  // The retry opens the file under its own name, not the fallback the failed
  // attempts ended on, and starts it like any newly opened file.
  EXPECT_EQ(std::string(w->file_name()), "vex_cmpt.log");
  EXPECT_EQ(Snapshot(Logs()).size(), 1u);
  EXPECT_EQ(Contents(), kBanner + Line("kept 1") + Line("kept 2"));
}

TEST_F(LogRecoveryTest, DirectoryGoneBeforeTheFirstRecordIsMadeAgainAtTheRetry) {
  auto w = Make();
  fs::remove_all(Logs());
  // The open fails for both names in the missing directory.
  Record(*w, "dropped");
  EXPECT_FALSE(fs::exists(Logs()));
  ClockAt(1000);
  Record(*w, "kept");
  EXPECT_EQ(Contents(), kBanner + Line("kept"));
}

// The log's directory removed while the file is open, then either made again
// by someone else or not: within a second the writer writes to a new file at
// the same path, starting with a banner, and loses nothing from then on.
TEST_F(LogRecoveryTest, RemovedDirectoryIsNoticedWithinASecond) {
#if defined(_WIN32)
  if (RunningUnderWine()) GTEST_SKIP() << kWineKeepsDeletedNames;
#endif
  for (bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "directory made again" : "directory left missing");
    ClockAt(0);
    auto w = Make();
    Record(*w, "before");
    ASSERT_EQ(Contents(), kBanner + Line("before"));
    fs::remove_all(Logs());
    if (made_again) fs::create_directory(Logs());
    // Not yet looked at: this record goes to the file that has no name.
    Record(*w, "lost");
    EXPECT_FALSE(fs::exists(Logs() / "vex_cmpt.log"));
    ClockAt(1000);
    Record(*w, "after 1");
    Record(*w, "after 2");
    EXPECT_EQ(Contents(), kBanner + Line("after 1") + Line("after 2"));
    w.reset();
    fs::remove_all(Logs());
  }
}

TEST_F(LogRecoveryTest, FullFileWithoutANameIsReplacedInsteadOfRotated) {
#if defined(_WIN32)
  if (RunningUnderWine()) GTEST_SKIP() << kWineKeepsDeletedNames;
#endif
  auto w = Make();
  w->SetMaxSizeKB(0);  // every record rotates
  Record(*w, "before");
  fs::remove_all(Logs());
  // The rotation cannot list a directory that is gone; it opens the path
  // again instead of stopping the writer.
  Record(*w, "after 1");
  Record(*w, "after 2");
  EXPECT_EQ(Contents(), kBanner + Line("after 2"));
  EXPECT_EQ(ReadAll(Logs() / "vex_cmpt_1.log"), kBanner + Line("after 1"));
}

TEST_F(LogRecoveryTest, ComponentLogComesBackAfterItsDirectoryIsRemoved) {
#if defined(_WIN32)
  if (RunningUnderWine()) GTEST_SKIP() << kWineKeepsDeletedNames;
#endif
  const std::string p = Path("logs");
  ASSERT_EQ(vex_cmpt_set_log_params(2, 1024, 1, p.c_str()), VEX_LOG_OK);
  fs::remove_all(Logs());
  ClockAt(1000);
  CMPT_TRACE(2, "T", "after");
  const std::string text = Contents();
  EXPECT_EQ(text.rfind(kBanner, 0), 0u);
  EXPECT_NE(text.find("[Inf][Cmpt][log_recovery_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find(" T]after\r\n"), std::string::npos);
}

}  // namespace
}  // namespace log_test
