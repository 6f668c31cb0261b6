#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "logging/log_writer.h"

namespace log_test {
namespace {

using Files = std::map<std::string, std::string>;

class LogRotationTest : public LogFixture {
 protected:
  // A writer on vex_cmpt.log in the test folder that rotates at every record
  // after its first.
  std::unique_ptr<LogWriter> Make(int32_t file_count, const std::string& name = "vex_cmpt.log") {
    auto w = std::make_unique<LogWriter>(Path(name).c_str());
    w->SetFileCount(file_count);
    w->SetMaxSizeKB(0);
    return w;
  }
  static void Record(LogWriterBase& w, const std::string& text) {
    w.WriteLine("", "f", "x", 1, 0, "%s", text.c_str());
  }
  static std::string Line(const std::string& text) {
    return std::string(kStamp) + "[Err][x:1 f]" + text + "\r\n";
  }
  // The files without the rotation's notes of what was in its way, whose
  // texts go to `notes`.
  static Files WithoutNotes(Files files, std::vector<std::string>* notes = nullptr) {
    const std::string mark = " LogWriter::Rotate]";
    for (auto& [name, text] : files) {
      std::string kept;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        const size_t m = line.find(mark);
        if (m == std::string::npos) {
          kept += line;
        } else if (notes != nullptr) {
          notes->push_back(line.substr(m + mark.size(), line.size() - m - mark.size() - 2));
        }
        at = end;
      }
      text = kept;
    }
    return files;
  }
  void Seed(const Files& files) {
    for (const auto& [name, text] : files) WriteAll(tmp.path() / name, text);
  }
};

TEST_F(LogRotationTest, BackupsMoveUpAndTheOldestGoes) {
  const std::string first = std::string("full\r\n") + kBanner + Line("r1");
  const std::string second = std::string(kBanner) + Line("r2");
  struct Case {
    const char* what;
    int32_t count;
    Files before;  // besides vex_cmpt.log, which holds "full"
    Files after;   // besides vex_cmpt.log (second) and vex_cmpt_1.log (first)
  } cases[] = {
      {"count 3, a full set and strangers",
       3,
       {{"vex_cmpt_1.log", "one"},
        {"vex_cmpt_2.log", "two"},
        {"vex_cmpt_3.log", "three"},
        {"vex_cmpt_7.log", "seven"},
        {"vex_cmpt_0.log", "zero"},
        {"vex_cmpt_x.log", "x"},
        {"other.log", "other"}},
       {{"vex_cmpt_2.log", "one"},
        {"vex_cmpt_3.log", "two"},
        {"vex_cmpt_7.log", "seven"},
        {"vex_cmpt_0.log", "zero"},
        {"vex_cmpt_x.log", "x"},
        {"other.log", "other"}}},
      {"another extension counts by its number",
       3,
       {{"vex_cmpt_1.log", "one"}, {"vex_cmpt_2.txt", "two"}},
       {{"vex_cmpt_2.log", "one"}, {"vex_cmpt_3.log", "two"}}},
      {"the count's own number is deleted whatever its extension",
       2,
       {{"vex_cmpt_1.log", "one"}, {"vex_cmpt_2.txt", "two"}},
       {{"vex_cmpt_2.log", "one"}}},
      {"count 1 keeps one backup", 1, {{"vex_cmpt_1.log", "one"}}, {}},
      {"no backups yet", 3, {}, {}},
      {"a gap stays a gap", 3, {{"vex_cmpt_2.log", "two"}}, {{"vex_cmpt_3.log", "two"}}},
      {"of two files with one number the writer's own moves",
       3,
       {{"vex_cmpt_1.log", "one"}, {"vex_cmpt_2.log", "two"}, {"vex_cmpt_2.txt", "stray"}},
       {{"vex_cmpt_2.log", "one"}, {"vex_cmpt_3.log", "two"}, {"vex_cmpt_2.txt", "stray"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : Snapshot(tmp.path())) fs::remove(tmp.path() / name);
    WriteAll(tmp.path() / "vex_cmpt.log", "full\r\n");
    Seed(c.before);
    auto w = Make(c.count);
    Record(*w, "r1");  // opens the file: no rotation check on this one
    Record(*w, "r2");  // rotates first
    Files expected = c.after;
    expected["vex_cmpt.log"] = second;
    expected["vex_cmpt_1.log"] = first;
    EXPECT_EQ(Snapshot(tmp.path()), expected);
  }
}

TEST_F(LogRotationTest, SizeZeroGivesEveryRecordAFileOfItsOwn) {
  auto w = Make(5);
  for (int i = 1; i <= 4; ++i) Record(*w, "r" + std::to_string(i));
  Files expected = {{"vex_cmpt.log", kBanner + Line("r4")},
                    {"vex_cmpt_1.log", kBanner + Line("r3")},
                    {"vex_cmpt_2.log", kBanner + Line("r2")},
                    {"vex_cmpt_3.log", kBanner + Line("r1")}};
  EXPECT_EQ(Snapshot(tmp.path()), expected);
}

TEST_F(LogRotationTest, RotatesAtTheLimitPassingItByOneRecordAtMost) {
  auto w = std::make_unique<LogWriter>(Path("vex_cmpt.log").c_str());
  w->SetMaxSizeKB(1);
  const std::string rec = Line(std::string(100, 'm'));
  size_t n = 0;
  while (!fs::exists(tmp.path() / "vex_cmpt_1.log") && n < 100) {
    Record(*w, std::string(100, 'm'));
    ++n;
  }
  std::string full = ReadAll(tmp.path() / "vex_cmpt_1.log");
  EXPECT_GE(full.size(), 1024u);
  EXPECT_LT(full.size(), 1024u + rec.size());
  EXPECT_EQ(ReadAll(tmp.path() / "vex_cmpt.log"), kBanner + rec);
  EXPECT_EQ(full.size() + rec.size() + std::string(kBanner).size(),
            std::string(kBanner).size() * 2 + rec.size() * n);
}

TEST_F(LogRotationTest, NameWithoutDotStopsTheWriterWhenFull) {
  auto w = Make(3, "vexlog");
  Record(*w, "r1");
  Record(*w, "r2");
  Record(*w, "r3");
  EXPECT_EQ(Snapshot(tmp.path()), (Files{{"vexlog", kBanner + Line("r1")}}));
}

// A full file that cannot become a backup is cut short rather than grow past
// its limit until the obstacle goes.
TEST_F(LogRotationTest, FailedMoveOfTheFullFileCutsItShort) {
  auto w = Make(3);
  Record(*w, "r1");
  osad_fault::FailNext(osad_fault::kRename);
  Record(*w, "r2");
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kRename), 1);
  std::vector<std::string> notes;
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path()), &notes), (Files{{"vex_cmpt.log", kBanner + Line("r2")}}));
  EXPECT_EQ(notes, (std::vector<std::string>{"vex_cmpt.log could not become a backup (" +
                                             std::string(OSAD_StrError(5)) + "); it was cut short"}));
  Record(*w, "r3");
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path())), (Files{{"vex_cmpt.log", kBanner + Line("r3")},
                                                       {"vex_cmpt_1.log", kBanner + Line("r2")}}));
}

TEST_F(LogRotationTest, FailedMoveOfTheFullFilePutsTheBackupsBack) {
  Seed({{"vex_cmpt_1.log", "one"}, {"vex_cmpt_2.log", "two"}});
  auto w = Make(3);
  Record(*w, "r1");
  // _2 -> _3 and _1 -> _2 succeed, the full file's move fails.
  osad_fault::FailNext(osad_fault::kRename, 1, 5, 2);
  Record(*w, "r2");
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path())), (Files{{"vex_cmpt.log", kBanner + Line("r2")},
                                                       {"vex_cmpt_1.log", "one"},
                                                       {"vex_cmpt_2.log", "two"}}));
  Record(*w, "r3");
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path())), (Files{{"vex_cmpt.log", kBanner + Line("r3")},
                                                       {"vex_cmpt_1.log", kBanner + Line("r2")},
                                                       {"vex_cmpt_2.log", "one"},
                                                       {"vex_cmpt_3.log", "two"}}));
}

// The oldest name cannot be freed: the backups keep to the names below it,
// the newest kept first, and nothing is overwritten.
TEST_F(LogRotationTest, FailedDeleteOverwritesNothing) {
  Seed({{"vex_cmpt_1.log", "one"}, {"vex_cmpt_2.log", "two"}});
  auto w = Make(2);
  Record(*w, "r1");
  osad_fault::FailNext(osad_fault::kRemove);
  Record(*w, "r2");
  std::vector<std::string> notes;
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path()), &notes), (Files{{"vex_cmpt.log", kBanner + Line("r2")},
                                                              {"vex_cmpt_1.log", kBanner + Line("r1")},
                                                              {"vex_cmpt_2.log", "two"}}));
  EXPECT_EQ(notes, (std::vector<std::string>{"vex_cmpt_2.log is in the way (" + std::string(OSAD_StrError(5)) +
                                             "); the backups pass over that name"}));
  Record(*w, "r3");
  EXPECT_EQ(WithoutNotes(Snapshot(tmp.path())), (Files{{"vex_cmpt.log", kBanner + Line("r3")},
                                                       {"vex_cmpt_1.log", kBanner + Line("r2")},
                                                       {"vex_cmpt_2.log", kBanner + Line("r1")}}));
}

TEST_F(LogRotationTest, DeletedFullFileIsReplacedByANewOne) {
#if defined(_WIN32)
  if (RunningUnderWine()) GTEST_SKIP() << kWineKeepsDeletedNames;
#endif
  auto w = Make(3);
  Record(*w, "r1");
  fs::remove(tmp.path() / "vex_cmpt.log");
  Record(*w, "r2");
  EXPECT_EQ(Snapshot(tmp.path()), (Files{{"vex_cmpt.log", kBanner + Line("r2")}}));
}

}  // namespace
}  // namespace log_test
