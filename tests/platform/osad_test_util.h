// What the adapter's tests share: a fresh folder per test, and FIFOs for
// tests of code that must refuse them, without letting a call that blocks on
// one hang the suite.
#ifndef VEX_TESTS_PLATFORM_OSAD_TEST_UTIL_H_
#define VEX_TESTS_PLATFORM_OSAD_TEST_UTIL_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/osad_fault.h"

namespace osadtest {

// A fresh folder under /tmp for each test, removed with all it holds; every
// fault the test armed is disarmed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // A drive path: "/tmp" would be a relative one to the Windows path rules.
    std::string tmpl = (std::filesystem::temp_directory_path() / "osad_test_XXXXXX").generic_string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
#else
    char tmpl[] = "/tmp/osad_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    osad_fault::Reset();
#if defined(_WIN32)
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ASSERT_FALSE(ec) << ec.message();
#else
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
#endif
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

#if defined(_WIN32)
// Windows has no FIFOs in the file system: nothing can wait on one.
inline bool MakeFifo(const std::string&) { return false; }
inline bool ReleaseFifoReaders(const std::string&) { return false; }
#else
// Makes a FIFO at `path`; true when made.
inline bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

// Opens the writing end of `fifo` and closes it again. A reader blocked
// opening the FIFO is thereby let through, and then reads an empty file.
// True when someone had the FIFO open for reading, i.e. was waiting on it.
inline bool ReleaseFifoReaders(const std::string& fifo) {
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // ENXIO: no reader
  close(fd);
  return true;
}
#endif

// Reads what `fifo` holds, without waiting, through a reading end opened for
// the purpose and closed again: a writer blocked on the full pipe goes on, and
// one blocked opening the FIFO for writing is let through. True when the FIFO
// could be opened.
#if defined(_WIN32)
inline bool DrainFifo(const std::string&) { return false; }
#else
inline bool DrainFifo(const std::string& fifo) {
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
  return true;
}
#endif

// Runs `fn` on a thread of its own. True when it returned within `limit`.
// Otherwise it is taken to be stuck on a FIFO, and `unblock` is called every
// 20 ms until it returns; when that does not end it within ten seconds either,
// the test program stops (naming `what`), as a hang would only be cut short
// later by ctest.
template <typename Unblock, typename Fn>
bool ReturnsWithinUnblocking(std::chrono::milliseconds limit, const std::string& what,
                             Unblock&& unblock, Fn&& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&fn, &done] {
    std::forward<Fn>(fn)();
    done.set_value();
  });
  bool in_time = finished.wait_for(limit) == std::future_status::ready;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    unblock();
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "call still blocked on %s after release; stopping\n", what.c_str());
      std::abort();
    }
  }
  runner.join();
  return in_time;
}

// As above, for a call that may wait opening `fifo` for reading: its readers
// are released.
template <typename Fn>
bool ReturnsWithin(std::chrono::milliseconds limit, const std::string& fifo, Fn&& fn) {
  return ReturnsWithinUnblocking(
      limit, fifo, [&fifo] { ReleaseFifoReaders(fifo); }, std::forward<Fn>(fn));
}

}  // namespace osadtest

#endif  // VEX_TESTS_PLATFORM_OSAD_TEST_UTIL_H_
