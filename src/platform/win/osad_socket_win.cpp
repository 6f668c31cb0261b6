// IPv4 UDP sockets on Windows, with Winsock 2.
//
// The adapter's interface carries sockets as int. A SOCKET is pointer sized
// on x64, but it is a kernel handle, and Windows keeps handles within 32 bits
// (sign-extended) so that 32- and 64-bit processes can share them; the value
// therefore survives the round trip, which OSAD_Socket checks anyway.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/osad.h"
#include "platform/osad_batch_loop.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_lock.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {

SOCKET S(int sock) { return static_cast<SOCKET>(static_cast<intptr_t>(sock)); }

// Winsock is started once, on first use, and left running until the process
// ends: starting or stopping it from DllMain is forbidden, and stopping it at
// unload would pull it from under a host that uses Winsock itself.
bool Started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// Windows' errors keep their own numbers; callers look at errno values.
void SetErrnoFromWsa() {
  switch (WSAGetLastError()) {
    case WSAEADDRINUSE: errno = EADDRINUSE; break;
    case WSAEACCES: errno = EACCES; break;
    case WSAEINVAL: errno = EINVAL; break;
    case WSAENOTSOCK: case WSAEBADF: errno = EBADF; break;
    case WSAECONNREFUSED: case WSAECONNRESET: errno = ECONNREFUSED; break;
    case WSAEWOULDBLOCK: errno = EAGAIN; break;
    case WSAEMSGSIZE: errno = EMSGSIZE; break;
    case WSAENOBUFS: errno = ENOBUFS; break;
    case WSAESHUTDOWN: errno = EPIPE; break;
    default: errno = EIO; break;
  }
}

// A shutdown does not wake a receive blocked on a UDP socket under Wine (and
// Windows documents no such effect either), so receives block for short
// slices (SO_RCVTIMEO) and look at this list of shut sockets in between. The
// socket itself is never closed under a waiting thread. A receive that finds
// data waiting costs one call, as on Linux; only an idle one wakes every
// slice.
constexpr DWORD kWakeSliceMs = 20;
OSAD_Mutex g_shut_lock = OSAD_MUTEX_INITIALIZER;  // a leaf: no other lock is taken under it
std::vector<SOCKET> g_shut VEX_GUARDED_BY(g_shut_lock);

bool IsShut(SOCKET s) {
  OsadLockGuard lock(&g_shut_lock);
  return std::find(g_shut.begin(), g_shut.end(), s) != g_shut.end();
}

void MarkShut(SOCKET s, bool shut) {
  OsadLockGuard lock(&g_shut_lock);
  auto it = std::find(g_shut.begin(), g_shut.end(), s);
  if (shut && it == g_shut.end()) g_shut.push_back(s);
  if (!shut && it != g_shut.end()) g_shut.erase(it);
}

// Runs `receive` until it gets a datagram or fails for another reason than
// the slice running out; 0 once the socket was shut down.
template <typename Receive>
int ReceiveUntilShut(SOCKET s, Receive receive) {
  for (;;) {
    if (IsShut(s)) return 0;
    const int n = receive();
    if (n != SOCKET_ERROR) return IsShut(s) && n == 0 ? 0 : n;
    const int err = WSAGetLastError();
    if (err == WSAETIMEDOUT || err == WSAEINTR) continue;
    if (IsShut(s)) return 0;
    SetErrnoFromWsa();
    return -1;
  }
}

}  // namespace

int OSAD_InitSocket(void) { return Started() ? 1 : 0; }

void OSAD_DInitSocket(void) {}

namespace {

int NewSocket(int domain, int type, int protocol) {
  if (!Started()) return -1;
  // Not inherited by a host's child processes.
  SOCKET s = WSASocketW(domain, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 refuse the flag.
    s = WSASocketW(domain, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
      SetErrnoFromWsa();
      return -1;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  const int id = static_cast<int>(static_cast<intptr_t>(s));
  if (S(id) != s || id == -1) {
    closesocket(s);
    errno = EMFILE;
    return -1;
  }
  // The receive slice (see ReceiveUntilShut).
  DWORD slice = kWakeSliceMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&slice), sizeof(slice));
  if (type == SOCK_DGRAM) {
    // Windows reports an ICMP "port unreachable" for an earlier datagram as a
    // failed receive on an unconnected UDP socket, which would end an echo
    // server's loop whenever one client went away; Linux reports nothing.
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &got, nullptr, nullptr);
  }
  MarkShut(s, false);  // a reused handle value starts open
  return id;
}

}  // namespace

int OSAD_Socket(int domain, int type, int protocol) {
  if (osad_fault::Fail(osad_fault::kSocket)) return -1;
  return NewSocket(domain, type, protocol);
}

int OSAD_SocketDual(void) {
  if (osad_fault::Fail(osad_fault::kSocket)) return -1;
  int id = NewSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (id != -1) {
    // Windows makes IPv6 sockets IPv6-only unless told otherwise.
    DWORD off = 0;
    if (setsockopt(S(id), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off)) == 0) {
      return id;
    }
    OSAD_CloseSocket(id);
  }
  return NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

int OSAD_SockFamily(int sock) {
  if (sock < 0) return -1;
  struct sockaddr_storage a;
  int len = sizeof(a);
  if (getsockname(S(sock), reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
    // An unbound socket has no name yet on Windows; its protocol info
    // still tells the family.
    WSAPROTOCOL_INFOW info;
    int info_len = sizeof(info);
    if (getsockopt(S(sock), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &info_len) != 0) {
      return -1;
    }
    return info.iAddressFamily == AF_INET || info.iAddressFamily == AF_INET6 ? info.iAddressFamily : -1;
  }
  return a.ss_family == AF_INET || a.ss_family == AF_INET6 ? a.ss_family : -1;
}

// Windows accepts IP_TOS on a socket and then sends with the class a QoS
// policy (Group Policy or the qWAVE API with administrator rights) gives, or
// none: an apparent success would mark nothing. So the class is refused
// here, and callers say so.
int OSAD_SetDscp(int, int) { return -1; }

int OSAD_DscpSupported(void) { return 0; }

int OSAD_Bind(int sock, const struct sockaddr* addr, int addr_len) {
  if (osad_fault::Fail(osad_fault::kBind)) return -1;
  if (addr == nullptr || addr_len < 0) return -1;
  // Without this, Windows lets a second socket take a port another one is
  // bound to as long as either asked for SO_REUSEADDR; Linux never does.
  BOOL exclusive = TRUE;
  setsockopt(S(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof(exclusive));
  if (bind(S(sock), addr, addr_len) != 0) {
    SetErrnoFromWsa();
    return -1;
  }
  return 0;
}

int OSAD_Connect(int sock, const struct sockaddr* addr, int addr_len) {
  if (osad_fault::Fail(osad_fault::kConnect)) return -1;
  if (addr == nullptr || addr_len < 0) return -1;
  if (connect(S(sock), addr, addr_len) != 0) {
    SetErrnoFromWsa();
    return -1;
  }
  return 0;
}

int OSAD_Send(int sock, const void* buf, int len, int flags) {
  if (osad_fault::Fail(osad_fault::kSend)) return -1;
  if (buf == nullptr || len < 0) return -1;
  const int n = send(S(sock), static_cast<const char*>(buf), len, flags);
  if (n == SOCKET_ERROR) {
    SetErrnoFromWsa();
    return -1;
  }
  return n;
}

int OSAD_Sendto(int sock, const void* buf, int len, int flags, const struct sockaddr* to, int to_len) {
  if (osad_fault::Fail(osad_fault::kSend)) return -1;
  if (buf == nullptr || len < 0 || to_len < 0) return -1;
  const int n = sendto(S(sock), static_cast<const char*>(buf), len, flags, to, to_len);
  if (n == SOCKET_ERROR) {
    SetErrnoFromWsa();
    return -1;
  }
  return n;
}

int OSAD_Recv(int sock, void* buf, int len, int flags) {
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (buf == nullptr || len < 0) return -1;
  return ReceiveUntilShut(S(sock), [&] { return recv(S(sock), static_cast<char*>(buf), len, flags); });
}

int OSAD_Recvfrom(int sock, void* buf, int len, int flags, struct sockaddr* from, int* from_len) {
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (buf == nullptr || len < 0) return -1;
  const int cap = from_len != nullptr && *from_len > 0 ? *from_len : 0;
  int fl = 0;
  const int n = ReceiveUntilShut(S(sock), [&] {
    fl = cap;
    return recvfrom(S(sock), static_cast<char*>(buf), len, flags, cap > 0 ? from : nullptr,
                    cap > 0 ? &fl : nullptr);
  });
  if (from_len != nullptr) *from_len = fl;
  return n;
}

// Winsock hands the TTL over only through WSARecvMsg, which a socket that
// blocks in slices (see ReceiveUntilShut) cannot use as it stands: the TTL
// is reported unknown here.
int OSAD_EnableRecvTtl(int) { return -1; }

int OSAD_RecvfromTtl(int sock, void* buf, int len, struct sockaddr* from, int* from_len, int* ttl) {
  *ttl = -1;
  return OSAD_Recvfrom(sock, buf, len, 0, from, from_len);
}

int OSAD_ShutdownSocket(int sock) {
  if (sock < 0) return -1;
  MarkShut(S(sock), true);
  // An unconnected UDP socket refuses the shutdown (not connected); it is
  // marked shut all the same, which is what wakes the receives.
  if (shutdown(S(sock), SD_BOTH) == 0 || WSAGetLastError() == WSAENOTCONN) return 0;
  return -1;
}

int OSAD_CloseSocket(int sock) {
  if (sock < 0) return -1;
  OSAD_ShutdownSocket(sock);
  const int rc = closesocket(S(sock));
  MarkShut(S(sock), false);
  return rc == 0 ? 0 : -1;
}

uint16_t OSAD_GetSockPort(int sock) {
  if (sock < 0) return 0;
  struct sockaddr_storage a;
  int len = sizeof(a);
  if (getsockname(S(sock), reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

int OSAD_SetReusePort(int sock) {
  // Windows has no port shared out among sockets by sender.
  (void)sock;
  return -1;
}

int OSAD_SealReusePort(int sock) {
  (void)sock;
  return -1;
}

int OSAD_SelectExcept(int sock, uint32_t timeout_us) {
  // Windows' select fails at once on three empty sets, so with no socket the
  // call is a plain sleep.
  if (sock < 0) {
    Sleep((timeout_us + 999) / 1000);
    return 0;
  }
  fd_set except;
  FD_ZERO(&except);
  FD_SET(S(sock), &except);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout_us / 1000000u);
  tv.tv_usec = static_cast<long>(timeout_us % 1000000u);
  const int rc = select(0, nullptr, nullptr, &except, &tv);
  return rc == SOCKET_ERROR ? -1 : rc;
}

// Winsock has no batched datagram calls: the portable loops.
int OSAD_SendBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr || count <= 0) return 0;
  return osad_batch::SendBatchLoop(sock, dgrams, count);
}

int OSAD_RecvBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr) return -1;
  return osad_batch::RecvBatchLoop(sock, dgrams, count);
}
