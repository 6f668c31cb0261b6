// Files, directories and error texts on Windows: the C runtime's calls,
// which take paths in the ANSI code page (VEX_Utf8ToLocale's output).
#include <direct.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

OSAD_FILE OSAD_Fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return OSAD_INVALID_FILE;
  if (osad_fault::Fail(osad_fault::kOpen)) return OSAD_INVALID_FILE;
  // "N": not inherited, so a host's child processes do not hold the file.
  std::string m(mode);
  m.push_back('N');
  FILE* f = std::fopen(path, m.c_str());
  return f == nullptr ? OSAD_INVALID_FILE : reinterpret_cast<OSAD_FILE>(f);
}

int OSAD_Access(const char* path, int mode) {
  if (path == nullptr) return -1;
  // _access takes the same 0, 2, 4 and 6.
  return _access(path, mode & 6) == 0 ? 0 : -1;
}

int OSAD_MkDir(const char* path, int /*mode*/) {
  if (path == nullptr) return -1;
  if (osad_fault::Fail(osad_fault::kMkDir)) return -1;
  return _mkdir(path) == 0 ? 0 : -1;
}

char* OSAD_GetCwd(char* buf, int size) {
  if (buf == nullptr || size <= 0) return nullptr;
  return _getcwd(buf, size);
}

const char* OSAD_StrError(int err) {
  // No thread_local with a destructor (winpthreads runs those unsafely at
  // thread exit); a plain per-thread buffer has none.
  thread_local char buf[128];
  if (strerror_s(buf, sizeof(buf), err) != 0) return "unknown error";
  return buf;
}
