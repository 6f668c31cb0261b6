// Shared helpers of the logging tests: a temporary folder per test, a fixed
// clock, process and thread id, and file reading without any translation.
#ifndef VEX_TESTS_LOGGING_LOG_FIXTURE_H_
#define VEX_TESTS_LOGGING_LOG_FIXTURE_H_

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/osad_fault.h"

namespace log_test {

#if defined(_WIN32)
// Why the tests that delete what a writer holds open skip under Wine.
constexpr const char* kWineKeepsDeletedNames =
    "Wine keeps the name of a file deleted while open until its last handle closes, and so "
    "refuses to remove its directory; current Windows on NTFS deletes with POSIX semantics "
    "(the name goes at once, as on Linux), which is what this test needs";
#endif

namespace fs = std::filesystem;

// The moment, process and thread of the examples the log lines are checked
// against.
inline void ExampleTime(OSAD_LocalTime* t) {
  *t = OSAD_LocalTime{2024, 3, 4, 7, 9, 5, 2, 45};
}
constexpr uint32_t kPid = 4660;
constexpr uint32_t kTid = 7012;
constexpr const char* kStamp = "[2024-03-07 09:05:02.045][P:4660/T:7012]";
constexpr const char* kBanner = "Scrivo(v3.0) Begin Time:2024-03-07 09:05:02.045\r\n";

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// File name -> contents of every plain file in the folder.
inline std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadAll(e.path());
  }
  return out;
}

// A folder of its own under VEX_TEST_TMP, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VEX_TEST_TMP");
    fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "log-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return m_path; }
#if defined(_WIN32)
  // Forward slashes: the text goes into JSON commands as it is.
  std::string str() const { return m_path.generic_string(); }
#else
  std::string str() const { return m_path.string(); }
#endif

 private:
  fs::path m_path;
};

// Each test gets a fresh folder and the fixed clock and ids; the fault seam is
// disarmed afterwards.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    osad_fault::SetLocalTime(&ExampleTime);
    osad_fault::SetPid(kPid);
    osad_fault::SetTid(kTid);
  }
  void TearDown() override { osad_fault::Reset(); }

#if defined(_WIN32)
  std::string Path(const std::string& name) const { return (tmp.path() / name).generic_string(); }
#else
  std::string Path(const std::string& name) const { return (tmp.path() / name).string(); }
#endif

  // A directory as the writer keeps it: with the native separators.
  static std::string NativeDir(std::string dir) {
#if defined(_WIN32)
    std::replace(dir.begin(), dir.end(), '/', '\\');
#endif
    return dir;
  }

  TempDir tmp;
};

// Runs the test body with the working directory moved into a folder and back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(m_old, ec);
  }

 private:
  fs::path m_old;
};

}  // namespace log_test

#endif  // VEX_TESTS_LOGGING_LOG_FIXTURE_H_
