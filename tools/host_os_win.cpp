// host_os.h on Windows (MinGW-w64, msvcrt).
#include "host_os.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

void (*g_on_interrupt)(int) = nullptr;

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Both are the console's Ctrl-C; a shell shows 130 for it.
  if (g_on_interrupt != nullptr) g_on_interrupt(130);
  return TRUE;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A console delivers a line to a read only once Enter (or Ctrl-Z, Enter) is
// pressed; until then a read would block.
bool ConsoleHasLine(HANDLE h) {
  DWORD count = 0;
  if (!GetNumberOfConsoleInputEvents(h, &count) || count == 0) return false;
  INPUT_RECORD records[128];
  DWORD got = 0;
  if (!PeekConsoleInputW(h, records, count < 128 ? count : 128, &got)) return true;
  for (DWORD i = 0; i < got; ++i) {
    const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
    if (records[i].EventType == KEY_EVENT && k.bKeyDown && k.wVirtualKeyCode == VK_RETURN) return true;
  }
  return false;
}

bool InputReady(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      DWORD avail = 0;
      // A pipe whose writer has gone fails here; the read then sees the end.
      return !PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0;
    }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      // NUL and other character devices never block.
      return !GetConsoleMode(h, &mode) || ConsoleHasLine(h);
    }
    default:
      return true;  // a disk file
  }
}

}  // namespace

void HostSetUpStandardStreams() {
  // Text mode would write "\r\n" for every "\n" and stop reading input at
  // Ctrl-Z; the host's output must be the same bytes as on other systems
  // (its tests compare them), and input lines lose a trailing "\r" anyway.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // msvcrt has no line buffering (_IOLBF buffers fully), so standard output
  // is unbuffered: a line reaches a pipe or file as soon as it is printed,
  // in its order with standard error.
  setvbuf(stdout, nullptr, _IONBF, 0);
}

void HostCatchInterrupts(void (*on_interrupt)(int)) {
  g_on_interrupt = on_interrupt;
  // A process started in a new process group ignores Ctrl-C until it asks
  // for it; Ctrl-Break always comes. A blocking read is not interrupted
  // (Windows has no EINTR), so the loops that read wait for input with a
  // bound (HostWaitForInput) and look at the flag in between.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int HostOpenInput(const char* path, bool* is_directory) {
  *is_directory = false;
  // Opening a directory fails with EACCES here; it is told apart first.
  HostFileKind kind = HostFileKind::kOther;
  long long size = 0;
  if (HostFileInfo(path, &kind, &size) == 0 && kind == HostFileKind::kDirectory) {
    *is_directory = true;
    return -1;
  }
  return _open(path, _O_RDONLY | _O_BINARY);
}

int HostFileInfo(const char* path, HostFileKind* kind, long long* size) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return errno;
  const unsigned type = st.st_mode & _S_IFMT;
  *kind = type == _S_IFREG ? HostFileKind::kRegular : type == _S_IFDIR ? HostFileKind::kDirectory : HostFileKind::kOther;
  *size = static_cast<long long>(st.st_size);
  return 0;
}

int HostCheckReadable(const char* path) {
  int fd = _open(path, _O_RDONLY | _O_BINARY);
  if (fd < 0) return errno;
  _close(fd);
  return 0;
}

long HostRead(int fd, char* buf, unsigned size) { return _read(fd, buf, size); }

void HostClose(int fd) { _close(fd); }

bool HostWaitForInput(int fd, int timeout_ms) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return true;  // the read reports the error
  if (InputReady(h)) return true;
  // Neither pipes nor consoles are reliably waitable: look again once after
  // the bound.
  Sleep(static_cast<DWORD>(timeout_ms));
  return InputReady(h);
}

FILE* HostDivertStdoutToStderr() {
  std::fflush(stdout);
  int keep = _dup(_fileno(stdout));
  if (keep < 0) return stdout;
  FILE* out = _fdopen(keep, "wb");
  if (out == nullptr) {
    _close(keep);
    return stdout;
  }
  // _dup2 on descriptor 1 also moves STD_OUTPUT_HANDLE, which is what the
  // library's own writes reach.
  if (_dup2(_fileno(stderr), _fileno(stdout)) < 0) {
    std::fclose(out);
    return stdout;
  }
  return out;
}

bool HostStderrIsLiveTerminal() {
  // A console erases a line on "\033[K" only with virtual terminal
  // processing (Windows 10 and later); one that refuses it gets no live line.
  HANDLE h = OsHandle(_fileno(stderr));
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  const DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return (mode & kVirtualTerminal) != 0 || SetConsoleMode(h, mode | kVirtualTerminal) != 0;
}

int HostUdpPortRefused(const char* address, unsigned port, int wait_ms) {
  // Either family, by the numeric text alone (no name is looked up).
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* to = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &to) != 0 || to == nullptr) return -1;
  SOCKET s = socket(to->ai_family, SOCK_DGRAM, 0);
  int verdict = -1;
  if (s != INVALID_SOCKET && connect(s, to->ai_addr, static_cast<int>(to->ai_addrlen)) == 0 &&
      send(s, "", 0, 0) == 0) {
    // Windows reports an ICMP port unreachable to the next receive of a
    // UDP socket as WSAECONNRESET; other stacks say WSAECONNREFUSED.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    verdict = 0;
    if (select(0, &readable, nullptr, nullptr, &tv) > 0) {
      char byte;
      if (recv(s, &byte, 1, 0) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        if (err == WSAECONNRESET || err == WSAECONNREFUSED) verdict = 1;
      }
    }
  }
  freeaddrinfo(to);
  if (s != INVALID_SOCKET) closesocket(s);
  return verdict;
}

int HostUdpPortTaken(int family, unsigned port) {
  SOCKET s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(static_cast<u_short>(port));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(static_cast<u_short>(port));
  const int rc = family == 6 ? bind(s, reinterpret_cast<sockaddr*>(&any6), sizeof(any6))
                             : bind(s, reinterpret_cast<sockaddr*>(&any4), sizeof(any4));
  const int err = WSAGetLastError();
  closesocket(s);
  if (rc == 0) return 0;
  return err == WSAEADDRINUSE ? 1 : -1;
}

std::string HostUdpPortHolder(unsigned port) {
  // The owner of a port is in the IP Helper's tables, which this host does
  // not link; the message names the port alone.
  (void)port;
  return std::string();
}
