// Windows builds of the tests only (force-included by cmake/windows.cmake):
// the few POSIX calls the tests use to set their scene, in terms of the
// Windows C runtime. The library itself never sees this file.
#ifndef VEX_TESTS_WIN_COMPAT_VEX_WIN_TEST_COMPAT_H_
#define VEX_TESTS_WIN_COMPAT_VEX_WIN_TEST_COMPAT_H_
#if defined(_WIN32) && defined(__cplusplus)

#include <direct.h>
#include <io.h>
#include <process.h>

#include <condition_variable>
#include <mutex>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

// True under Wine rather than Windows, for the few tests whose premise Wine
// does not imitate (each says why where it skips).
// (vex_win_test_compat.cpp; kept out of this header so that <windows.h> and
// its macros reach no test that did not ask for them.)
bool RunningUnderWine();

// std::latch on a mutex and a condition variable. MinGW's libstdc++ 12 waits
// on atomics without a futex, where a wake-up can be missed (GCC bug 106183);
// a test whose threads met at a std::latch then hangs now and then.
class VexLatch {
 public:
  explicit VexLatch(int count) : count_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    if (--count_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_;
};

// The C runtime reads TZ itself; _putenv_s with an empty value removes it.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
  __time64_t t64 = *t;
  return _gmtime64_s(out, &t64) == 0 ? out : nullptr;
}
inline struct tm* localtime_r(const time_t* t, struct tm* out) {
  __time64_t t64 = *t;
  return _localtime64_s(out, &t64) == 0 ? out : nullptr;
}

inline int symlink(const char* target, const char* link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return ec ? -1 : 0;
}

// POSIX's mkdir takes a mode, which Windows has no use for.
inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }

// 64-bit results: i686's time_t ends in 2038.
inline __time64_t timegm(struct tm* tm) { return _mkgmtime64(tm); }

// A fresh directory from a template ending in XXXXXX.
inline char* mkdtemp(char* templ) {
  const size_t n = std::strlen(templ);
  if (n < 6 || std::strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned v = static_cast<unsigned>(_getpid()) * 7919u + (++counter) * 104729u +
                 static_cast<unsigned>(std::clock());
    for (size_t i = n - 6; i < n; ++i, v /= 36) templ[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[v % 36];
    if (_mkdir(templ) == 0) return templ;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#endif
#endif  // VEX_TESTS_WIN_COMPAT_VEX_WIN_TEST_COMPAT_H_
