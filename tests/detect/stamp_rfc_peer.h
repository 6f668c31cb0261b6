// A STAMP session-sender and session-reflector written for the tests from
// the packet figures of RFC 8762 (sections 4.2 and 4.3) and RFC 8972
// (section 3, the Session-Sender Identifier; section 4, TLVs), with their
// own byte offsets, byte order, NTP conversion and HMAC, and nothing of the
// library's STAMP code: what the library sends and answers is checked
// against the RFC's layout, not against itself.
#ifndef VEX_TESTS_DETECT_STAMP_RFC_PEER_H_
#define VEX_TESTS_DETECT_STAMP_RFC_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_loopback.h"

namespace rfc_stamp {

inline void Be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void Be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t Rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Rd32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}
inline uint64_t Rd64(const uint8_t* p) { return static_cast<uint64_t>(Rd32(p)) << 32 | Rd32(p + 4); }

// NTP timestamp of the wall clock now (RFC 5905: seconds since 1900, then
// the fraction).
inline uint64_t NtpNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  const uint64_t sec = static_cast<uint64_t>(tv.tv_sec) + 2208988800ull;
  const uint64_t frac = (static_cast<uint64_t>(tv.tv_usec) << 32) / 1000000ull;
  return sec << 32 | frac;
}
inline double NtpSeconds(uint64_t t) { return static_cast<double>(t >> 32) + static_cast<double>(t & 0xFFFFFFFFu) / 4294967296.0; }

// HMAC-SHA-256 truncated to 128 bits over the first 96 octets, at 96.
inline std::vector<uint8_t> Hmac96(const std::string& key, const uint8_t* pkt) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), pkt, 96, md, &len);
  return std::vector<uint8_t>(md, md + 16);
}

// Sender test packet: unauthenticated (44 octets: seq 0, timestamp 4,
// error estimate 12, SSID 14, MBZ to 43) or authenticated (112 octets: seq
// 0, MBZ 4-15, timestamp 16, error estimate 24, SSID 26, MBZ 28-95, HMAC
// 96-111); `extra` is appended after the base (TLVs or padding).
inline std::vector<uint8_t> SenderPacket(uint32_t seq, uint64_t ts, uint16_t ee, uint16_t ssid,
                                         const std::string& key = "", const std::vector<uint8_t>& extra = {}) {
  const bool auth = !key.empty();
  std::vector<uint8_t> p(auth ? 112 : 44, 0);
  Be32(&p[0], seq);
  Be64(&p[auth ? 16 : 4], ts);
  Be16(&p[auth ? 24 : 12], ee);
  Be16(&p[auth ? 26 : 14], ssid);
  if (auth) {
    std::vector<uint8_t> h = Hmac96(key, p.data());
    std::memcpy(&p[96], h.data(), 16);
  }
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// A reflector reply read field by field at the RFC's offsets.
struct Reply {
  uint32_t seq;
  uint64_t ts;
  uint16_t ee;
  uint16_t ssid;
  uint64_t rx_ts;
  uint32_t s_seq;
  uint64_t s_ts;
  uint16_t s_ee;
  uint8_t ttl;
  bool mbz_zero;  // every MBZ octet of the base is zero
};
inline Reply ParseReply(const std::vector<uint8_t>& r, bool auth) {
  Reply out{};
  const uint8_t* p = r.data();
  if (!auth) {
    out = {Rd32(p), Rd64(p + 4), Rd16(p + 12), Rd16(p + 14), Rd64(p + 16), Rd32(p + 24), Rd64(p + 28),
           Rd16(p + 36), p[40], true};
    for (int i : {38, 39, 41, 42, 43}) out.mbz_zero = out.mbz_zero && p[i] == 0;
  } else {
    out = {Rd32(p), Rd64(p + 16), Rd16(p + 24), Rd16(p + 26), Rd64(p + 32), Rd32(p + 48), Rd64(p + 64),
           Rd16(p + 72), p[80], true};
    auto zero = [&](int from, int to) {
      for (int i = from; i < to; ++i) out.mbz_zero = out.mbz_zero && p[i] == 0;
    };
    zero(4, 16);
    zero(28, 32);
    zero(40, 48);
    zero(52, 64);
    zero(74, 80);
    zero(81, 96);
  }
  return out;
}

// A UDP socket on 127.0.0.1 that sends test packets with a chosen TTL.
class Sender {
 public:
  explicit Sender(int ttl = 64) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    sockaddr_in a = vex_test::Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~Sender() { close(fd_); }
  void Send(uint16_t port, const std::vector<uint8_t>& p) {
    sockaddr_in a = vex_test::Loopback(port);
    sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // The reply, or empty after `timeout_ms`.
  std::vector<uint8_t> Recv(int timeout_ms) {
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> b(4096);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  std::vector<uint8_t> RoundTrip(uint16_t port, const std::vector<uint8_t>& p, int timeout_ms = 1000) {
    Send(port, p);
    return Recv(timeout_ms);
  }

 private:
  int fd_ = -1;
};

// A session-reflector on 127.0.0.1: stateless (its sequence number is the
// sender's) or stateful (its own count of the packets it reflected);
// `drop` decides, by the sender's sequence number, which test packets it
// never sees (loss on the way out); its error estimate is `ee`.
class Reflector {
 public:
  Reflector(bool stateful, std::string key = "", uint16_t ee = 0x0001,
            std::function<bool(uint32_t)> drop = nullptr, std::function<bool(uint32_t)> drop_reply = nullptr)
      : stateful_(stateful), key_(std::move(key)), ee_(ee), drop_(std::move(drop)),
        drop_reply_(std::move(drop_reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = vex_test::Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Reflector() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint32_t reflected() const { return reflected_.load(); }

 private:
  void Run() {
    const bool auth = !key_.empty();
    const size_t base = auth ? 112 : 44;
    uint32_t own_seq = 0;
    std::vector<uint8_t> in(4096);
    while (!stop_.load()) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      const uint64_t rx = NtpNow();
      if (n < static_cast<ssize_t>(base)) continue;
      if (auth && Hmac96(key_, in.data()) != std::vector<uint8_t>(in.begin() + 96, in.begin() + 112)) continue;
      const uint32_t s_seq = Rd32(in.data());
      if (drop_ && drop_(s_seq)) continue;
      std::vector<uint8_t> out(static_cast<size_t>(n), 0);
      const uint32_t seq = stateful_ ? own_seq++ : s_seq;
      Be32(&out[0], seq);
      if (!auth) {
        Be16(&out[12], ee_);
        std::memcpy(&out[14], &in[14], 2);
        Be64(&out[16], rx);
        std::memcpy(&out[24], &in[0], 4);
        std::memcpy(&out[28], &in[4], 8);
        std::memcpy(&out[36], &in[12], 2);
        out[40] = 64;
      } else {
        Be16(&out[24], ee_);
        std::memcpy(&out[26], &in[26], 2);
        Be64(&out[32], rx);
        std::memcpy(&out[48], &in[0], 4);
        std::memcpy(&out[64], &in[16], 8);
        std::memcpy(&out[72], &in[24], 2);
        out[80] = 64;
      }
      std::memcpy(&out[base], &in[base], static_cast<size_t>(n) - base);
      Be64(&out[auth ? 16 : 4], NtpNow());
      if (auth) {
        std::vector<uint8_t> h = Hmac96(key_, out.data());
        std::memcpy(&out[96], h.data(), 16);
      }
      reflected_.fetch_add(1);
      if (drop_reply_ && drop_reply_(s_seq)) continue;
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  bool stateful_;
  std::string key_;
  uint16_t ee_;
  std::function<bool(uint32_t)> drop_;
  std::function<bool(uint32_t)> drop_reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> reflected_{0};
  std::thread thread_;
};

}  // namespace rfc_stamp

#endif  // VEX_TESTS_DETECT_STAMP_RFC_PEER_H_
