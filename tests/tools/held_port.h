// A UDP port of the test's own, bound as another program would hold it:
// datagrams to it are taken and never answered.
#ifndef VEX_TESTS_TOOLS_HELD_PORT_H_
#define VEX_TESTS_TOOLS_HELD_PORT_H_

#include <cstdint>

#include "platform/osad.h"
#include "platform/osad_inet.h"

class HeldPort {
 public:
  // `address`: a dotted IPv4 address, or null for the wildcard address.
  explicit HeldPort(uint32_t port, const char* address = nullptr) {
    OSAD_InitSocket();
    sock_ = OSAD_Socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = address != nullptr ? OSAD_InetAddr(address) : htonl(INADDR_ANY);
    bound_ = sock_ != -1 && OSAD_Bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~HeldPort() {
    if (sock_ != -1) OSAD_CloseSocket(sock_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool bound() const { return bound_; }

 private:
  int sock_ = -1;
  bool bound_ = false;
};

#endif  // VEX_TESTS_TOOLS_HELD_PORT_H_
