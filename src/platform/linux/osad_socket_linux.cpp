// What Linux's UDP sockets offer beyond POSIX: a port shared among sockets
// with the load spread by sender, and batched sends and receives (sendmmsg,
// UDP segmentation, recvmmsg). posix/osad_socket_plain.cpp is the form for a
// system without them.
#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "platform/osad.h"
#include "platform/osad_batch_loop.h"
#include "platform/osad_fault_state.h"

int OSAD_SetReusePort(int sock) {
  // Linux spreads the datagrams of a port over the sockets that share it by
  // a hash of the sender, so one sender always meets the same socket.
  int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0 ? 0 : -1;
}

int OSAD_SealReusePort(int sock) {
  // Linux lets a socket join a shared port only while every socket bound
  // to it allows sharing; one member that stops allowing it keeps its
  // place in the group (and its share) and shuts the door on the rest.
  int off = 0;
  return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off)) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- batches
// The loop of single calls (platform/osad_batch_loop.h) takes over should the
// kernel refuse the batched ones.
using osad_batch::RecvBatchLoop;
using osad_batch::SendBatchLoop;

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
