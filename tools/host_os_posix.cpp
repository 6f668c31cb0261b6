// host_os.h on POSIX systems.
#include "host_os.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void (*g_on_interrupt)() = nullptr;

void OnSignal(int) {
  if (g_on_interrupt != nullptr) g_on_interrupt();
}

}  // namespace

void HostSetUpStandardStreams() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void HostCatchInterrupts(void (*on_interrupt)()) {
  g_on_interrupt = on_interrupt;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking read returns EINTR.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int HostOpenInput(const char* path, bool* is_directory) {
  *is_directory = false;
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *is_directory = true;
    close(fd);
    return -1;
  }
  // Reads block from here on; poll tells when a pipe has more.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int HostFileInfo(const char* path, HostFileKind* kind, long long* size) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  *kind = S_ISREG(st.st_mode) ? HostFileKind::kRegular
          : S_ISDIR(st.st_mode) ? HostFileKind::kDirectory
                                : HostFileKind::kOther;
  *size = static_cast<long long>(st.st_size);
  return 0;
}

int HostCheckReadable(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

long HostRead(int fd, char* buf, unsigned size) { return static_cast<long>(read(fd, buf, size)); }

void HostClose(int fd) { close(fd); }

bool HostWaitForInput(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

FILE* HostDivertStdoutToStderr() {
  std::fflush(stdout);
  int keep = dup(STDOUT_FILENO);
  if (keep < 0) return stdout;
  FILE* out = fdopen(keep, "w");
  if (out == nullptr) {
    close(keep);
    return stdout;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return stdout;
  }
  setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

bool HostStderrIsLiveTerminal() { return isatty(STDERR_FILENO) != 0; }
