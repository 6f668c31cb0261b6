// Batched sends and receives over loopback: every mix of sizes and
// destinations arrives whole and in order; a port shared among sockets; the
// address reader.
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "platform/osad.h"
#include "test_loopback.h"

namespace {

using vex_test::Loopback;

int BoundSocket() {
  int s = OSAD_Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(OSAD_Bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return s;
}

class OsadBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OSAD_InitSocket(), 1); }
};

// Destination (0 or 1) and size of each datagram of a batch; the payload's
// first byte numbers it.
struct Item {
  int to;
  int size;
};

TEST_F(OsadBatchTest, EveryMixArrivesWholeAndInOrder) {
  const std::vector<std::vector<Item>> mixes = {
      // an odd one first, then a run that should go grouped
      {{0, 200}, {1, 200}, {1, 200}, {1, 200}, {1, 200}, {1, 200}},
      // runs broken by other sizes and destinations
      {{0, 200}, {0, 200}, {1, 200}, {0, 1200}, {0, 1200}, {0, 80}, {1, 200}, {1, 200}},
      // nothing pairs
      {{0, 100}, {1, 100}, {0, 101}, {1, 102}, {0, 100}},
      // one destination, one size throughout
      std::vector<Item>(20, Item{1, 300}),
  };
  int rx[2] = {BoundSocket(), BoundSocket()};
  sockaddr_in to[2] = {Loopback(OSAD_GetSockPort(rx[0])), Loopback(OSAD_GetSockPort(rx[1]))};
  int tx = BoundSocket();
  for (const auto& mix : mixes) {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<OSAD_Datagram> out;
    for (size_t i = 0; i < mix.size(); ++i) bufs.push_back(std::vector<uint8_t>(mix[i].size, static_cast<uint8_t>(i)));
    for (size_t i = 0; i < mix.size(); ++i) {
      out.push_back(OSAD_Datagram{bufs[i].data(), mix[i].size, 0, reinterpret_cast<sockaddr*>(&to[mix[i].to]),
                                  static_cast<int>(sizeof(sockaddr_in))});
    }
    ASSERT_EQ(OSAD_SendBatch(tx, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    for (int r = 0; r < 2; ++r) {
      for (size_t i = 0; i < mix.size(); ++i) {
        if (mix[i].to != r) continue;
        uint8_t got[2048];
        ASSERT_EQ(OSAD_Recv(rx[r], got, sizeof(got), 0), mix[i].size) << "datagram " << i;
        EXPECT_EQ(got[0], static_cast<uint8_t>(i)) << "datagram " << i << " out of order";
        EXPECT_EQ(got[mix[i].size - 1], static_cast<uint8_t>(i));
      }
    }
  }
  OSAD_CloseSocket(tx);
  OSAD_CloseSocket(rx[0]);
  OSAD_CloseSocket(rx[1]);
}

TEST_F(OsadBatchTest, SharedPortWhereTheSystemSpreadsIt) {
  int a = OSAD_Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int b = OSAD_Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#if defined(__linux__) && !defined(VEX_PORT_PLAIN_POSIX)
  ASSERT_EQ(OSAD_SetReusePort(a), 0);
  ASSERT_EQ(OSAD_SetReusePort(b), 0);
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(OSAD_Bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  addr = Loopback(OSAD_GetSockPort(a));
  EXPECT_EQ(OSAD_Bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
#else
  EXPECT_EQ(OSAD_SetReusePort(a), -1);
#endif
  OSAD_CloseSocket(a);
  OSAD_CloseSocket(b);
}

TEST_F(OsadBatchTest, AddressBytesOfEachFamily) {
  uint8_t bytes[16];
  uint16_t port = 0;
  sockaddr_in v4 = Loopback(20010);
  EXPECT_EQ(OSAD_SockAddrBytes(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), bytes, &port), 4);
  EXPECT_EQ(port, 20010);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(bytes[4], 0);
  sockaddr_in6 v6;
  std::memset(&v6, 0, sizeof(v6));
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(7);
  v6.sin6_addr.s6_addr[15] = 1;
  EXPECT_EQ(OSAD_SockAddrBytes(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), bytes, &port), 6);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(bytes[15], 1);
  EXPECT_EQ(OSAD_SockAddrBytes(reinterpret_cast<sockaddr*>(&v4), 4, bytes, &port), 0) << "too short";
  EXPECT_EQ(OSAD_SockAddrBytes(nullptr, 16, bytes, &port), 0);
}

}  // namespace
