// The IPv4 loopback address with a port: where the tests' sockets bind and
// what they send to (no test reaches any other address).
#ifndef VEX_TESTS_TEST_LOOPBACK_H_
#define VEX_TESTS_TEST_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace vex_test {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace vex_test

#endif  // VEX_TESTS_TEST_LOOPBACK_H_
