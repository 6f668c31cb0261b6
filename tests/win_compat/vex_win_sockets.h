// Windows builds of the tests only: the BSD socket calls the tests make on
// their own loopback sockets, over Winsock 2. Reached through the stand-in
// <sys/socket.h>, <netinet/in.h>, <arpa/inet.h> and <poll.h> of this folder,
// which only the Windows test builds put on their include path.
#ifndef VEX_TESTS_WIN_COMPAT_VEX_WIN_SOCKETS_H_
#define VEX_TESTS_WIN_COMPAT_VEX_WIN_SOCKETS_H_

#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>

// <windef.h> defines these away for 16-bit code; tests use them as names.
#undef far
#undef near

#include <cstddef>
#include <cstdint>
#include <vector>

#define SOCK_CLOEXEC 0
#define MSG_NOSIGNAL 0
#define SHUT_RDWR SD_BOTH

// Winsock must be started before the first socket; tests make theirs before
// the library has had any reason to.
namespace vex_win_compat {
struct WsaStarted {
  WsaStarted() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
inline WsaStarted g_wsa_started;
inline SOCKET Sk(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
// A test's descriptor is a socket or a C runtime file.
inline int Close(int fd) {
  if (::closesocket(Sk(fd)) == 0) return 0;
  return _close(fd);
}
}  // namespace vex_win_compat

// Overloads for the calls whose Winsock forms take char buffers; the others
// (socket, bind, getsockname) take an int for the SOCKET as they are.
inline int setsockopt(int fd, int level, int opt, const void* v, size_t len) {
  return ::setsockopt(vex_win_compat::Sk(fd), level, opt, static_cast<const char*>(v),
                      static_cast<int>(len));
}
inline ssize_t send(int fd, const void* b, size_t n, int f) {
  return ::send(vex_win_compat::Sk(fd), static_cast<const char*>(b), static_cast<int>(n), f);
}
inline ssize_t sendto(int fd, const void* b, size_t n, int f, const sockaddr* to, size_t tl) {
  return ::sendto(vex_win_compat::Sk(fd), static_cast<const char*>(b), static_cast<int>(n), f, to,
                  static_cast<int>(tl));
}
inline ssize_t recv(int fd, void* b, size_t n, int f) {
  return ::recv(vex_win_compat::Sk(fd), static_cast<char*>(b), static_cast<int>(n), f);
}
inline ssize_t recvfrom(int fd, void* b, size_t n, int f, sockaddr* from, socklen_t* fl) {
  return ::recvfrom(vex_win_compat::Sk(fd), static_cast<char*>(b), static_cast<int>(n), f, from, fl);
}
inline int poll(pollfd* fds, unsigned long n, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
}

// close() of the C runtime does not close sockets. The library headers that
// declare a close() member are read first, so that only calls that follow
// are redirected.
#include <fstream>
#include <iostream>
#include <sstream>
#define close(fd) vex_win_compat::Close(fd)

#endif  // VEX_TESTS_WIN_COMPAT_VEX_WIN_SOCKETS_H_
