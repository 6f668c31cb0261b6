// Reading the address records that the socket calls fill in; the same on
// every system that has Berkeley-style socket addresses.
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/osad.h"

int OSAD_SockAddrIPv4(const struct sockaddr* addr, int addr_len, uint32_t* ip, uint16_t* port) {
  if (addr == nullptr || addr_len < static_cast<int>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
    return -1;
  }
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
  if (ip != nullptr) *ip = ntohl(in->sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(in->sin_port);
  return 0;
}
