// UDP sockets of both families, one datagram per call. A port adds its
// batched calls and port sharing beside this file (linux/osad_socket_linux.cpp,
// or posix/osad_socket_plain.cpp where the system has neither).
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

int OSAD_InitSocket(void) { return 1; }

void OSAD_DInitSocket(void) {}

int OSAD_Socket(int domain, int type, int protocol) {
  if (osad_fault::Fail(osad_fault::kSocket)) return -1;
  int s = socket(domain, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? -1 : s;
}

int OSAD_Bind(int sock, const struct sockaddr* addr, int addr_len) {
  if (osad_fault::Fail(osad_fault::kBind)) return -1;
  if (addr == nullptr || addr_len < 0) return -1;
  return bind(sock, addr, static_cast<socklen_t>(addr_len)) == 0 ? 0 : -1;
}

int OSAD_Connect(int sock, const struct sockaddr* addr, int addr_len) {
  if (osad_fault::Fail(osad_fault::kConnect)) return -1;
  if (addr == nullptr || addr_len < 0) return -1;
  return connect(sock, addr, static_cast<socklen_t>(addr_len)) == 0 ? 0 : -1;
}

int OSAD_Send(int sock, const void* buf, int len, int flags) {
  if (osad_fault::Fail(osad_fault::kSend)) return -1;
  if (buf == nullptr || len < 0) return -1;
  ssize_t n = send(sock, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int OSAD_Sendto(int sock, const void* buf, int len, int flags, const struct sockaddr* to, int to_len) {
  if (osad_fault::Fail(osad_fault::kSend)) return -1;
  if (buf == nullptr || len < 0 || to_len < 0) return -1;
  ssize_t n = sendto(sock, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                     static_cast<socklen_t>(to_len));
  return n < 0 ? -1 : static_cast<int>(n);
}

int OSAD_Recv(int sock, void* buf, int len, int flags) {
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (buf == nullptr || len < 0) return -1;
  ssize_t n;
  do {
    n = recv(sock, buf, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int OSAD_Recvfrom(int sock, void* buf, int len, int flags, struct sockaddr* from, int* from_len) {
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (buf == nullptr || len < 0) return -1;
  socklen_t fl = from_len != nullptr && *from_len > 0 ? static_cast<socklen_t>(*from_len) : 0;
  ssize_t n;
  do {
    n = recvfrom(sock, buf, static_cast<size_t>(len), flags, fl > 0 ? from : nullptr,
                 fl > 0 ? &fl : nullptr);
  } while (n < 0 && errno == EINTR);
  if (from_len != nullptr) *from_len = static_cast<int>(fl);
  return n < 0 ? -1 : static_cast<int>(n);
}

int OSAD_EnableRecvTtl(int sock) {
  const int on = 1;
  int rc = -1;
#if defined(IP_RECVTTL)
  if (setsockopt(sock, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0) rc = 0;
#endif
  if (OSAD_SockFamily(sock) == AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on)) == 0) {
    rc = 0;
  }
  return rc;
}

int OSAD_RecvfromTtl(int sock, void* buf, int len, struct sockaddr* from, int* from_len, int* ttl) {
  *ttl = -1;
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (buf == nullptr || len < 0) return -1;
  struct iovec v;
  v.iov_base = buf;
  v.iov_len = static_cast<size_t>(len);
  alignas(struct cmsghdr) char control[64];
  struct msghdr m;
  std::memset(&m, 0, sizeof(m));
  m.msg_name = from;
  m.msg_namelen = from_len != nullptr && *from_len > 0 ? static_cast<socklen_t>(*from_len) : 0;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(sock, &m, 0);
  } while (n < 0 && errno == EINTR);
  if (from_len != nullptr) *from_len = static_cast<int>(m.msg_namelen);
  if (n < 0) return -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL;
    const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT;
    if ((v4 || v6) && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int value;
      std::memcpy(&value, CMSG_DATA(c), sizeof(value));
      *ttl = value;
    }
  }
  return static_cast<int>(n);
}

int OSAD_ShutdownSocket(int sock) {
  // An unconnected UDP socket answers ENOTCONN, but the kernel still marks it
  // shut and wakes every blocked receive, which is what callers want.
  if (shutdown(sock, SHUT_RDWR) == 0 || errno == ENOTCONN) return 0;
  return -1;
}

int OSAD_CloseSocket(int sock) {
  if (sock < 0) return -1;
  OSAD_ShutdownSocket(sock);
  return close(sock) == 0 ? 0 : -1;
}

uint16_t OSAD_GetSockPort(int sock) {
  if (sock < 0) return 0;
  struct sockaddr_storage a;
  socklen_t len = sizeof(a);
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

int OSAD_SocketDual(void) {
  if (osad_fault::Fail(osad_fault::kSocket)) return -1;
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s >= 0) {
    // Linux's default depends on a sysctl; ask for both families outright.
    int off = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0) return s;
    close(s);
  }
  // A kernel without IPv6: the IPv4 socket of old.
  s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return s < 0 ? -1 : s;
}

int OSAD_SockFamily(int sock) {
  if (sock < 0) return -1;
  struct sockaddr_storage a;
  socklen_t len = sizeof(a);
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return -1;
  return a.ss_family == AF_INET || a.ss_family == AF_INET6 ? a.ss_family : -1;
}

int OSAD_SetDscp(int sock, int dscp) {
  if (sock < 0 || dscp < 0 || dscp > 63) return -1;
  // The class sits in the upper six bits; the two ECN bits stay 0.
  int tos = dscp << 2;
  int family = OSAD_SockFamily(sock);
  if (family == AF_INET) return setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0 ? 0 : -1;
  if (family != AF_INET6) return -1;
  if (setsockopt(sock, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) != 0) return -1;
  // What the socket sends to v4-mapped peers leaves as IPv4 and takes its
  // class from the IPv4 option; an IPv6-only socket has no use for it.
  int v6only = 0;
  socklen_t len = sizeof(v6only);
  if (getsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0 && v6only == 0) {
    if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) return -1;
  }
  return 0;
}

int OSAD_DscpSupported(void) { return 1; }

int OSAD_SelectExcept(int sock, uint32_t timeout_us) {
  fd_set except;
  FD_ZERO(&except);
  int nfds = 0;
  // A descriptor beyond what an fd_set holds is left out: the call is then
  // only the wait.
  if (sock >= 0 && sock < FD_SETSIZE) {
    FD_SET(sock, &except);
    nfds = sock + 1;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeout_us / 1000000u);
  tv.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000u);
  int rc = select(nfds, nullptr, nullptr, &except, &tv);
  return rc < 0 ? -1 : rc;
}
