// STAMP test packets (RFC 8762 with the RFC 8972 extensions): the layouts a
// session-sender and a session-reflector exchange, their NTP timestamps and
// error estimates, and the reflection of one test packet. Every multi-byte
// field is in network byte order, unlike our own probe.
//
// Unauthenticated, 44 octets and longer:
//   sender                          reflector
//    0  4 sequence number            0  4 sequence number (its own when stateful)
//    4  8 timestamp                  4  8 timestamp (when the reply leaves)
//   12  2 error estimate            12  2 error estimate
//   14  2 session-sender identifier 14  2 session-sender identifier (copied)
//   16 28 MBZ                       16  8 receive timestamp
//                                   24  4 sender's sequence number
//                                   28  8 sender's timestamp
//                                   36  2 sender's error estimate
//                                   38  2 MBZ
//                                   40  1 sender's TTL / hop limit
//                                   41  3 MBZ
//   44  - TLVs                      44  - TLVs
//
// Authenticated, 112 octets and longer (each field starts a 16-octet block
// or follows the one before; the HMAC covers octets 0 to 95):
//   sender                          reflector
//    0  4 sequence number            0  4 sequence number
//    4 12 MBZ                        4 12 MBZ
//   16  8 timestamp                 16  8 timestamp
//   24  2 error estimate            24  2 error estimate
//   26  2 session-sender identifier 26  2 session-sender identifier
//   28 68 MBZ                       28  4 MBZ
//                                   32  8 receive timestamp
//                                   40  8 MBZ
//                                   48  4 sender's sequence number
//                                   52 12 MBZ
//                                   64  8 sender's timestamp
//                                   72  2 sender's error estimate
//                                   74  6 MBZ
//                                   80  1 sender's TTL / hop limit
//                                   81 15 MBZ
//   96 16 HMAC-SHA-256, truncated   96 16 HMAC-SHA-256, truncated
//  112  - TLVs                     112  - TLVs
#ifndef VEX_DETECT_STAMP_PKT_H_
#define VEX_DETECT_STAMP_PKT_H_

#include <cstddef>
#include <cstdint>

#include "platform/osad_hmac.h"

namespace Stamp {

constexpr uint16_t kDefaultPort = 862;
constexpr size_t kUnauthLen = 44;
constexpr size_t kAuthLen = 112;
constexpr size_t kHmacOffset = 96;
constexpr size_t kHmacLen = 16;
// The longest datagram handled; a longer one is cut to this by the receive
// and then no test packet.
constexpr size_t kMaxLen = 2048;

// Where each field of a layout lies (the tables above).
struct SenderLayout {
  size_t seq, ts, ee, ssid, base;
};
struct ReflectorLayout {
  size_t seq, ts, ee, ssid, rx_ts, s_seq, s_ts, s_ee, ttl, base;
};
constexpr SenderLayout kSenderUnauth = {0, 4, 12, 14, 44};
constexpr SenderLayout kSenderAuth = {0, 16, 24, 26, 112};
constexpr ReflectorLayout kReflectorUnauth = {0, 4, 12, 14, 16, 24, 28, 36, 40, 44};
constexpr ReflectorLayout kReflectorAuth = {0, 16, 24, 26, 32, 48, 64, 72, 80, 112};

// TLV header: flags, type, length of the value (network order). The
// reflector sets U on a type it does not know and M on one whose length
// runs past the datagram.
constexpr size_t kTlvHeader = 4;
constexpr uint8_t kTlvFlagU = 0x80;
constexpr uint8_t kTlvFlagM = 0x40;
constexpr uint8_t kTlvFlagI = 0x20;
constexpr uint8_t kTlvExtraPadding = 1;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}
inline uint64_t get64(const uint8_t* p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }

// NTP timestamps: seconds since 1900 in the high 32 bits, the fraction of
// a second in the low 32.
uint64_t ntp_from_unix_us(int64_t unix_us);
int64_t unix_us_from_ntp(uint64_t ntp);
// The signed difference later - earlier of two NTP timestamps, in us.
int64_t ntp_diff_us(uint64_t earlier, uint64_t later);

// Error estimate: S (the clock is synchronised to UTC by an outside
// source), Z (0: NTP format), a 6-bit scale and an 8-bit multiplier; the
// error is multiplier x 2^(scale - 32) seconds.
constexpr uint16_t kErrSynced = 0x8000;
constexpr uint16_t kErrPtp = 0x4000;
// The estimate of an error of `error_us` (rounded up; at least the
// smallest the field can say, since a multiplier of 0 is not allowed).
uint16_t error_estimate(bool synced, uint64_t error_us);
bool error_synced(uint16_t ee);
// The error the field states, in us (rounded up).
uint64_t error_us(uint16_t ee);

// The clock of STAMP timestamps: the counter our probes are timed with,
// read as microseconds, and set to the wall clock once at a start, so that
// its times never jump with the wall clock during a run.
class Clock {
 public:
  void start();
  // Microseconds of the counter since start().
  uint64_t now_us() const;
  uint64_t ntp_at(uint64_t us) const { return ntp_from_unix_us(m_anchor_unix_us + static_cast<int64_t>(us)); }
  uint64_t now_ntp() const { return ntp_at(now_us()); }

 private:
  int64_t m_anchor_unix_us = 0;
  uint64_t m_anchor_counter = 0;
  uint64_t m_freq = 1;
};

// This system's error estimate now: S when the system keeps its wall
// clock to UTC, and the error it admits (at least the clock's 1 us step).
uint16_t own_error_estimate();

// What the reflector knows of one test packet besides its bytes.
struct ReflectIn {
  const uint8_t* pkt;
  size_t len;
  uint64_t rx_ntp;      // when it arrived
  int ttl;              // its TTL or hop limit; -1 unknown (sent as 0)
  uint32_t seq;         // the reflector's sequence number for the reply
  uint16_t error_estimate;  // the reflector's own
};

enum class ReflectVerdict { kReply, kShort, kBadHmac };

// Whether a test packet gets a reply: long enough for its format and,
// authenticated (`mac` keyed), carrying the right HMAC.
ReflectVerdict check(const uint8_t* pkt, size_t len, OsadHmacSha256* mac);
// The reply to a packet that passed check(), in `out` (room for in.len
// bytes), all but its timestamp and HMAC.
void build_reply(const ReflectIn& in, bool auth, uint8_t* out);

// Builds the reply to a test packet in `out` (room for in.len bytes), all
// but its timestamp and HMAC (finish_reply writes them as it leaves). The
// reply is as long as the test packet. `mac` keyed: the authenticated
// format, whose HMAC is checked first; null or unkeyed: the unauthenticated
// one. No reply for a packet shorter than its format, or with a wrong HMAC.
ReflectVerdict reflect(const ReflectIn& in, OsadHmacSha256* mac, uint8_t* out);
// Writes the reply's timestamp and, authenticated, its HMAC.
void finish_reply(uint8_t* reply, size_t len, uint64_t tx_ntp, OsadHmacSha256* mac);

// The truncated HMAC of octets 0 to 95 into octets 96 to 111; and its check.
void write_hmac(uint8_t* pkt, OsadHmacSha256& mac);
bool hmac_ok(const uint8_t* pkt, OsadHmacSha256& mac);

// Copies the TLVs of `in` (from `from` to `len`) to `out`, marking those the
// reflector does not know with U and the first that runs past the end with
// M (the bytes after it are copied as they are).
void reflect_tlvs(const uint8_t* in, size_t from, size_t len, uint8_t* out);

}  // namespace Stamp

#endif  // VEX_DETECT_STAMP_PKT_H_
