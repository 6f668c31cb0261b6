// UDP sockets of both families.
#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/osad.h"
#include "platform/osad_batch_loop.h"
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

int OSAD_SetReusePort(int sock) {
#if defined(__linux__) && defined(SO_REUSEPORT)
  // Linux spreads the datagrams of a port over the sockets that share it by
  // a hash of the sender, so one sender always meets the same socket.
  int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0 ? 0 : -1;
#else
  // Elsewhere sharing a port does not spread the load (BSD gives every
  // datagram to the last socket bound), so it is not offered.
  (void)sock;
  return -1;
#endif
}

int OSAD_SealReusePort(int sock) {
#if defined(__linux__) && defined(SO_REUSEPORT)
  // Linux lets a socket join a shared port only while every socket bound
  // to it allows sharing; one member that stops allowing it keeps its
  // place in the group (and its share) and shuts the door on the rest.
  int off = 0;
  return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off)) == 0 ? 0 : -1;
#else
  (void)sock;
  return -1;
#endif
}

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

// ---------------------------------------------------------------- batches
// The portable forms (platform/osad_batch_loop.h) serve systems without
// batched socket calls, and Linux should the kernel refuse the batched ones.
using osad_batch::RecvBatchLoop;
using osad_batch::SendBatchLoop;

#if defined(__linux__)

namespace {

// At most this many datagrams per system call; longer batches take several.
constexpr int kBatchMax = 64;

void FillHeader(struct mmsghdr& m, struct iovec& v, OSAD_Datagram& d) {
  v.iov_base = d.buf;
  v.iov_len = d.size > 0 ? static_cast<size_t>(d.size) : 0;
  m = {};
  m.msg_hdr.msg_iov = &v;
  m.msg_hdr.msg_iovlen = 1;
  if (d.addr != nullptr && d.addr_len > 0) {
    m.msg_hdr.msg_name = d.addr;
    m.msg_hdr.msg_namelen = static_cast<socklen_t>(d.addr_len);
  }
}

// Set once the kernel or the route has refused segmentation offload; from
// then on every batch goes datagram by datagram.
std::atomic<bool> g_no_udp_gso{false};

bool SameDestination(const OSAD_Datagram& a, const OSAD_Datagram& b) {
  if (a.addr == nullptr || b.addr == nullptr) return a.addr == b.addr;
  return a.addr_len == b.addr_len && a.addr_len > 0 &&
         std::memcmp(a.addr, b.addr, static_cast<size_t>(a.addr_len)) == 0;
}

// How many datagrams from the first on have its size and destination, as
// far as one segmented send can carry them.
int SegmentRun(const OSAD_Datagram* d, int count) {
  if (d[0].buf == nullptr || d[0].size <= 0) return 1;
  int n = 1;
  int total = d[0].size;
  while (n < count && n < kBatchMax && d[n].buf != nullptr && d[n].size == d[0].size &&
         total + d[n].size <= 65000 && SameDestination(d[0], d[n])) {
    total += d[n].size;
    ++n;
  }
  return n;
}

// Sends `n` equal datagrams to one destination as one segmented send: the
// kernel cuts the joined payload back into the same datagrams, in order, but
// takes them through the stack once (and a receiver on this host is woken
// once for all of them). 1 when sent, 0 when segmentation is not available
// (nothing was sent), -1 when the send failed.
int SendSegmented(int sock, OSAD_Datagram* d, int n) {
  struct iovec iov[kBatchMax];
  for (int i = 0; i < n; ++i) {
    iov[i].iov_base = d[i].buf;
    iov[i].iov_len = static_cast<size_t>(d[i].size);
  }
  union {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    struct cmsghdr align;
  } control;
  std::memset(&control, 0, sizeof(control));
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  if (d[0].addr != nullptr) {
    msg.msg_name = d[0].addr;
    msg.msg_namelen = static_cast<socklen_t>(d[0].addr_len);
  }
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t segment = static_cast<uint16_t>(d[0].size);
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  ssize_t r;
  do {
    r = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) return 1;
  if (errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EIO) {
    // No segmentation on this system or route: say so once and for all.
    g_no_udp_gso.store(true, std::memory_order_relaxed);
    return 0;
  }
  return -1;
}

}  // namespace

int OSAD_SendBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr || count <= 0) return 0;
  if (osad_fault::Fail(osad_fault::kSend)) return 0;
  struct mmsghdr msgs[kBatchMax];
  struct iovec iov[kBatchMax];
  int sent = 0;
  int at = 0;
  while (at < count) {
    int n = count - at < kBatchMax ? count - at : kBatchMax;
    if (!g_no_udp_gso.load(std::memory_order_relaxed)) {
      int run = SegmentRun(dgrams + at, n);
      if (run > 1) {
        int r = SendSegmented(sock, dgrams + at, run);
        if (r == 1) {
          sent += run;
          at += run;
          continue;
        }
        if (r < 0) {
          // As a loop of single sends: the first takes the error, the
          // others still go.
          ++at;
          continue;
        }
      } else {
        // Only the datagrams before the next run of equal ones go singly;
        // that run is segmented again on the next turn, so one odd
        // datagram at the head does not ungroup the rest of the batch.
        int single = 1;
        while (single < n && SegmentRun(dgrams + at + single, n - single) == 1) ++single;
        n = single;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (dgrams[at + i].buf == nullptr || dgrams[at + i].size < 0) return sent;
      FillHeader(msgs[i], iov[i], dgrams[at + i]);
    }
    int r = sendmmsg(sock, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return sent + SendBatchLoop(sock, dgrams + at, count - at);
      // The datagram at `at` failed; the ones after it still go.
      ++at;
      continue;
    }
    sent += r;
    at += r;
  }
  return sent;
}

int OSAD_RecvBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr || count <= 0) return -1;
  if (osad_fault::Fail(osad_fault::kRecv)) return -1;
  if (count > kBatchMax) count = kBatchMax;
  struct mmsghdr msgs[kBatchMax];
  struct iovec iov[kBatchMax];
  for (int i = 0; i < count; ++i) {
    if (dgrams[i].buf == nullptr || dgrams[i].size < 0) return -1;
    FillHeader(msgs[i], iov[i], dgrams[i]);
  }
  int r;
  do {
    // The first datagram is waited for; the others are only those waiting.
    r = recvmmsg(sock, msgs, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == ENOSYS) return RecvBatchLoop(sock, dgrams, count);
  if (r <= 0) return r < 0 ? -1 : 0;
  for (int i = 0; i < r; ++i) {
    dgrams[i].len = static_cast<int>(msgs[i].msg_len);
    if (dgrams[i].addr != nullptr) dgrams[i].addr_len = static_cast<int>(msgs[i].msg_hdr.msg_namelen);
  }
  return r;
}

#else

int OSAD_SendBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr || count <= 0) return 0;
  return SendBatchLoop(sock, dgrams, count);
}

int OSAD_RecvBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr) return -1;
  return RecvBatchLoop(sock, dgrams, count);
}

#endif
