// The portable forms of the adapter's batched socket calls: a plain loop of
// the single calls, for systems without batched ones.
#ifndef VEX_PLATFORM_OSAD_BATCH_LOOP_H_
#define VEX_PLATFORM_OSAD_BATCH_LOOP_H_

#include "platform/osad.h"

namespace osad_batch {

inline int SendBatchLoop(int sock, OSAD_Datagram* dgrams, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const OSAD_Datagram& d = dgrams[i];
    int n = d.addr != nullptr ? OSAD_Sendto(sock, d.buf, d.size, 0, d.addr, d.addr_len)
                              : OSAD_Send(sock, d.buf, d.size, 0);
    if (n >= 0) ++sent;
  }
  return sent;
}

inline int RecvBatchLoop(int sock, OSAD_Datagram* dgrams, int count) {
  if (count <= 0) return -1;
  OSAD_Datagram& d = dgrams[0];
  int n = d.addr != nullptr ? OSAD_Recvfrom(sock, d.buf, d.size, 0, d.addr, &d.addr_len)
                            : OSAD_Recv(sock, d.buf, d.size, 0);
  if (n <= 0) return n;
  d.len = n;
  return 1;
}

}  // namespace osad_batch

#endif  // VEX_PLATFORM_OSAD_BATCH_LOOP_H_
