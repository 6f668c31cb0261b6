// Whatever lies in the log's folder under a backup name, the rotation goes on
// and every file stays within its limit: a name that cannot be taken is passed
// over, and when no backup name is left the full file is cut short. The log
// says once what was in the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "logging/log_writer.h"

namespace log_test {
namespace {

constexpr int32_t kLimitKB = 1;
constexpr size_t kLimit = kLimitKB * 1024;
// The function every note of the rotation names.
constexpr const char* kNoteMark = " LogWriter::Rotate]";

class LogBlockedRotationTest : public LogFixture {
 protected:
  std::unique_ptr<LogWriter> Make(int32_t file_count) {
    auto w = std::make_unique<LogWriter>(Path("vex_cmpt.log").c_str());
    w->SetFileCount(file_count);
    w->SetMaxSizeKB(kLimitKB);
    return w;
  }
  static void Record(LogWriterBase& w, int n) {
    w.WriteLine("", "f", "x", 1, 0, "%04d %s", n, std::string(90, 'm').c_str());
  }
  static size_t RecordSize() { return std::string(kStamp).size() + 12 + 95 + 2; }
  // A folder at `name` holding three files, which no removal can take.
  fs::path Folder(const std::string& name) {
    const fs::path dir = tmp.path() / name;
    fs::create_directories(dir);
    for (const char* f : {"a", "b", "c"}) WriteAll(dir / f, f);
    return dir;
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // What a run of records left: the largest regular log file, how many new
  // files were begun, and how many notes of something in the way the new
  // files carried (a note goes right after the banner of the file that
  // follows the rotation).
  struct Run {
    size_t largest = 0;
    int new_files = 0;
    int notes = 0;
  };
  Run Write(LogWriterBase& w, int records) {
    Run run;
    size_t last = 0;
    for (int i = 0; i < records; ++i) {
      Record(w, i);
      const std::string now = ReadAll(tmp.path() / "vex_cmpt.log");
      if (now.size() < last) {
        ++run.new_files;
        run.notes += Occurrences(now, kNoteMark);
      }
      last = now.size();
      for (const auto& [name, text] : Snapshot(tmp.path())) {
        run.largest = std::max(run.largest, text.size());
      }
    }
    return run;
  }
};

TEST_F(LogBlockedRotationTest, NothingUnderABackupNameLetsAFilePassItsLimit) {
  struct Case {
    const char* what;
    int32_t count;
    std::vector<std::string> folders;  // non-empty folders planted at these names
    osad_fault::Op failing;            // kOpCount: none; else every such call fails
    int notes;                         // distinct things in the way
    std::vector<std::string> backups;  // regular backups expected at the end
  } cases[] = {
      {"a folder at the oldest name", 3, {"vex_cmpt_3.log"}, osad_fault::kOpCount, 1,
       {"vex_cmpt_1.log", "vex_cmpt_2.log"}},
      {"a folder at the first name moves up to the oldest and stays", 3, {"vex_cmpt_1.log"},
       osad_fault::kOpCount, 1, {"vex_cmpt_1.log", "vex_cmpt_2.log"}},
      // Both names, then the full file, which is cut short.
      {"folders at every name", 2, {"vex_cmpt_1.log", "vex_cmpt_2.log"}, osad_fault::kOpCount, 3, {}},
      {"nothing can be removed", 2, {}, osad_fault::kRemove, 3, {"vex_cmpt_1.log", "vex_cmpt_2.log"}},
      {"nothing can be renamed", 2, {}, osad_fault::kRename, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    for (const std::string& f : c.folders) Folder(f);
    auto w = Make(c.count);
    if (c.failing != osad_fault::kOpCount) osad_fault::FailNext(c.failing, 1 << 30);
    const Run run = Write(*w, 200);
    LogFixture::TearDown();  // disarms the failure; the fixed clock and ids again
    LogFixture::SetUp();

    EXPECT_LE(run.largest, kLimit + RecordSize());
    // 200 records of about 150 bytes fill a 1 kB file about 30 times.
    EXPECT_GE(run.new_files, 20);
    EXPECT_EQ(run.notes, c.notes);
    // The folders are all still there, wherever the rotation moved them,
    // with everything in them.
    int folders = 0;
    for (const auto& d : fs::directory_iterator(tmp.path())) {
      if (!d.is_directory()) continue;
      ++folders;
      EXPECT_EQ(Snapshot(d.path()).size(), 3u) << d.path();
    }
    EXPECT_EQ(folders, static_cast<int>(c.folders.size()));
    std::vector<std::string> backups;
    for (const auto& [name, text] : Snapshot(tmp.path())) {
      if (name != "vex_cmpt.log") backups.push_back(name);
    }
    EXPECT_EQ(backups, c.backups);
  }
}

TEST_F(LogBlockedRotationTest, NoteNamesWhatWasInTheWayAndWhy) {
  Folder("vex_cmpt_2.log");
  auto w = Make(2);
  Write(*w, 10);  // the first rotation
  const std::string text = ReadAll(tmp.path() / "vex_cmpt.log");
  const size_t at = text.find("is in the way");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
  EXPECT_EQ(line.rfind(std::string(kStamp) + "[Err][", 0), 0u) << line;
  EXPECT_NE(line.find("vex_cmpt_2.log is in the way"), std::string::npos) << line;
  EXPECT_NE(line.find(kNoteMark), std::string::npos) << line;
#if !defined(_WIN32)
  EXPECT_NE(line.find(OSAD_StrError(ENOTEMPTY)), std::string::npos) << line;
#endif
}

#if !defined(_WIN32)
TEST_F(LogBlockedRotationTest, LineEndInANameInTheWayMakesNoRecordOfItsOwn) {
  Folder("vex_cmpt_2.x\r\nforged");
  auto w = Make(2);
  Write(*w, 10);  // the first rotation
  const std::string text = ReadAll(tmp.path() / "vex_cmpt.log");
  EXPECT_NE(text.find("vex_cmpt_2.x??forged is in the way"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nforged"), std::string::npos);
}
#endif

TEST_F(LogBlockedRotationTest, BlockedNameCostsNoFolderScanPerRecord) {
  Folder("vex_cmpt_2.log");
  auto w = Make(2);
  Write(*w, 30);  // past the rotations that meet the folder
  // Any listing of the folder now fails and would stop the writer; records
  // that do not fill the new file must not list it.
  osad_fault::FailNext(osad_fault::kOpenDir);
  const std::string before = ReadAll(tmp.path() / "vex_cmpt.log");
  ASSERT_LT(before.size() + RecordSize(), kLimit);
  Record(*w, 1000);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpenDir), 0);
  EXPECT_EQ(ReadAll(tmp.path() / "vex_cmpt.log").size(), before.size() + RecordSize());
}

// Links planted while the rotation runs, each at the name the next move is to
// take: the move is refused (a move never replaces what is there), and the
// full file must still not go on growing.
class LogLinkDuringRotationTest : public LogBlockedRotationTest {
 protected:
  void TearDown() override {
    g_victim = nullptr;
    LogBlockedRotationTest::TearDown();
  }
  static const fs::path* g_victim;
  // After every move into vex_cmpt_2.log, a link at vex_cmpt_1.log.
  static void PlantAtTheFirstName(const char* /*from*/, const char* to) {
    const fs::path moved(to);
    if (g_victim == nullptr || moved.filename() != "vex_cmpt_2.log") return;
    std::error_code ec;
    fs::create_symlink(*g_victim, moved.parent_path() / "vex_cmpt_1.log", ec);
  }
};
const fs::path* LogLinkDuringRotationTest::g_victim = nullptr;

TEST_F(LogLinkDuringRotationTest, FullFileStaysWithinItsLimit) {
  const fs::path victim = tmp.path() / "victim.txt";
  WriteAll(victim, "not the log's\n");
  {
    std::error_code ec;
    fs::create_symlink(victim, tmp.path() / "probe", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    fs::remove(tmp.path() / "probe");
  }
  WriteAll(tmp.path() / "vex_cmpt_1.log", "one");
  auto w = Make(2);
  g_victim = &victim;
  osad_fault::SetAfterRename(&PlantAtTheFirstName);
  size_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    Record(*w, i);
    largest = std::max(largest, static_cast<size_t>(fs::file_size(tmp.path() / "vex_cmpt.log")));
  }
  osad_fault::SetAfterRename(nullptr);
  EXPECT_LE(largest, kLimit + RecordSize());
  EXPECT_EQ(ReadAll(victim), "not the log's\n");
}

}  // namespace
}  // namespace log_test
