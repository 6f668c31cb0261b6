#include "logging/log_place.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_fixture.h"

namespace log_test {
namespace {

struct PlaceCase {
  const char* path;
  const char* dir;
  const char* file_name;
};

void CheckPlacements(const char* cwd, char sep, const std::vector<PlaceCase>& cases) {
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.path);
    LogPlacement p = LogPlaceFile(c.path, cwd, sep);
    EXPECT_TRUE(p.placed);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.file_name, c.file_name);
  }
}

TEST(LogPlaceTest, WindowsRules) {
  CheckPlacements("C:\\app", '\\',
                  {
                      // drive form: slashes become backslashes, the last one splits
                      {"D:/logs/vex_cmpt.log", "D:\\logs\\", "vex_cmpt.log"},
                      {"D:\\logs\\/vex_cmpt.log", "D:\\logs\\", "vex_cmpt.log"},
                      {"C:\\x.log", "C:\\", "x.log"},
                      // network form: slashes belong to the names
                      {"\\\\srv\\share/x\\app.log", "\\\\srv\\share/x\\", "app.log"},
                      // relative form
                      {"app.log", "C:\\app\\", "app.log"},
                      {"logs/app.log", "C:\\app\\logs\\", "app.log"},
                      {"../logs/app.log", "C:\\logs\\", "app.log"},
                      {"./a/./b//c\\x.log", "C:\\app\\a\\b\\c\\", "x.log"},
                      {"../../x.log", "C:\\app\\Log\\", "x.log"},
                      {"a/../../../x.log", "C:\\app\\Log\\", "x.log"},
                      {"logs/", "C:\\app\\logs\\", ""},
                  });
}

TEST(LogPlaceTest, WindowsDriveWithoutSeparatorIsNotPlaced) {
  LogPlacement p = LogPlaceFile("C:app.log", "C:\\app", '\\');
  EXPECT_FALSE(p.placed);
  EXPECT_EQ(p.dir, "");
  EXPECT_EQ(p.file_name, "");
}

TEST(LogPlaceTest, PosixRules) {
  CheckPlacements("/home/app", '/',
                  {
                      // '/'-rooted: absolute, used as it is
                      {"/var/log/x.log", "/var/log/", "x.log"},
                      {"/x.log", "/", "x.log"},
                      {"/var/log/../x.log", "/var/log/../", "x.log"},
                      // relative, against the working directory
                      {"app.log", "/home/app/", "app.log"},
                      {"logs/app.log", "/home/app/logs/", "app.log"},
                      {"../logs/app.log", "/home/logs/", "app.log"},
                      {"../../x.log", "/", "x.log"},
                      {"../../../x.log", "/home/app/Log/", "x.log"},
                      {"./a//./b/x.log", "/home/app/a/b/", "x.log"},
                      // backslashes separate as well
                      {"logs\\sub\\a.log", "/home/app/logs/sub/", "a.log"},
                      {"/srv/logs\\/vex_cmpt.log", "/srv/logs/", "vex_cmpt.log"},
                      {"D:\\logs\\/vex_cmpt.log", "/home/app/D:/logs/", "vex_cmpt.log"},
                  });
  CheckPlacements("/", '/',
                  {
                      {"logs/a.log", "/logs/", "a.log"},
                      {"a.log", "/", "a.log"},
                      {"../a.log", "/Log/", "a.log"},
                  });
}

TEST(LogPlaceTest, FallbackDir) {
  EXPECT_EQ(LogFallbackDir("C:\\app", '\\'), "C:\\app\\Log\\");
  EXPECT_EQ(LogFallbackDir("/home/app", '/'), "/home/app/Log/");
  EXPECT_EQ(LogFallbackDir("/", '/'), "/Log/");
}

TEST(LogPlaceTest, DirPrefixes) {
  using ::testing::ElementsAre;
  EXPECT_THAT(LogDirPrefixes("C:\\a\\b\\", '\\'), ElementsAre("C:", "C:\\a", "C:\\a\\b"));
  EXPECT_THAT(LogDirPrefixes("\\\\srv\\share\\x\\y\\", '\\'),
              ElementsAre("\\\\srv\\share", "\\\\srv\\share\\x", "\\\\srv\\share\\x\\y"));
  EXPECT_THAT(LogDirPrefixes("\\\\srv\\", '\\'), ElementsAre());
  EXPECT_THAT(LogDirPrefixes("/a/b/", '/'), ElementsAre("/a", "/a/b"));
}

using LogEnsureDirTest = LogFixture;

TEST_F(LogEnsureDirTest, MakesEveryMissingLevel) {
  std::string dir = Path("a/b\\c/");
  ASSERT_TRUE(LogEnsureDir(dir.c_str(), '/'));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "c"));
  // Existing: nothing to do.
  EXPECT_TRUE(LogEnsureDir(dir.c_str(), '/'));
}

TEST_F(LogEnsureDirTest, Failures) {
  // A level that cannot be made.
  osad_fault::FailNext(osad_fault::kMkDir);
  EXPECT_FALSE(LogEnsureDir(Path("x/y").c_str(), '/'));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  // Longer than a path buffer.
  std::string long_dir = Path(std::string(300, 'd'));
  EXPECT_FALSE(LogEnsureDir(long_dir.c_str(), '/'));
  // A plain file where a directory should be.
  WriteAll(tmp.path() / "file", "x");
  EXPECT_FALSE(LogEnsureDir(Path("file/sub").c_str(), '/'));
}

}  // namespace
}  // namespace log_test
