// The forms for a POSIX system without Linux's socket extras
// (linux/osad_socket_linux.cpp): batches as a loop of single calls, and no
// shared ports.
#include "platform/osad.h"
#include "platform/osad_batch_loop.h"

int OSAD_SetReusePort(int sock) {
  // Sharing a port does not spread the load here (BSD gives every datagram
  // to the last socket bound), so it is not offered.
  (void)sock;
  return -1;
}

int OSAD_SealReusePort(int sock) {
  // No shared port is ever made here, so there is no group to close.
  (void)sock;
  return -1;
}

int OSAD_SendBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr || count <= 0) return 0;
  return osad_batch::SendBatchLoop(sock, dgrams, count);
}

int OSAD_RecvBatch(int sock, OSAD_Datagram* dgrams, int count) {
  if (dgrams == nullptr) return -1;
  return osad_batch::RecvBatchLoop(sock, dgrams, count);
}
