// The probe datagram shared by detection client and server, and the
// operations on its header. Multi-byte fields are little-endian on the wire
// whatever the host's byte order; nothing is converted to network order.
//
//   0  2  magic 0x8070          12  4  server receive time (0xFFFFFFFF outbound)
//   2  1  version 1             16 64  eight history records of 8 bytes:
//   3  1  flags                        level(1) unused(1) seq(2) srv time(4)
//   4  2  seq                   80  -  padding 0xFF up to the probe length
//   6  1  level index
//   7  1  unused (0xFF)
//   8  4  client send time
#ifndef VEX_DETECT_DETECT_PKT_H_
#define VEX_DETECT_DETECT_PKT_H_

#include <cstddef>
#include <cstdint>

constexpr uint16_t PKT_MAGIC = 0x8070;
constexpr uint8_t PKT_VERSION = 1;

constexpr uint8_t PKT_FLAG_BACKUP = 0x08;     // times kept in the backup table
constexpr uint8_t PKT_FLAG_ECHO = 0x10;       // set by the server in every echo
constexpr uint8_t PKT_FLAG_END = 0x20;        // a level of the normal run ended
constexpr uint8_t PKT_FLAG_START = 0x40;      // the client's first start
constexpr uint8_t PKT_FLAG_START_ACK = 0x80;  // an echo of a start probe came back

constexpr uint32_t PKT_HEADER_LEN = 80;
constexpr uint32_t PKT_MAX_LEN = 1200;
constexpr uint32_t PKT_HISTORY_NUM = 8;
constexpr uint32_t PKT_HISTORY_OFFSET = 16;
constexpr uint32_t PKT_HISTORY_LEN = 8;
// Size of the client's time tables; a seq at or above it is no probe.
constexpr uint32_t DETECT_MAX_SEQ = 55000;

namespace DetectPkt {

constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 2;
constexpr size_t kOffFlags = 3;
constexpr size_t kOffSeq = 4;
constexpr size_t kOffLevel = 6;
constexpr size_t kOffUnused = 7;
constexpr size_t kOffSendTime = 8;
constexpr size_t kOffRecvTime = 12;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void set_magic(uint8_t* pkt) { put16(pkt + kOffMagic, PKT_MAGIC); }
inline uint16_t get_magic(const uint8_t* pkt) { return get16(pkt + kOffMagic); }
inline void set_version(uint8_t* pkt, uint8_t v) { pkt[kOffVersion] = v; }
inline uint8_t get_version(const uint8_t* pkt) { return pkt[kOffVersion]; }

inline uint8_t get_flags(const uint8_t* pkt) { return pkt[kOffFlags]; }
inline void set_flags(uint8_t* pkt, uint8_t flags) { pkt[kOffFlags] = flags; }
inline void set_pkt_flag(uint8_t* pkt, uint8_t bits) { pkt[kOffFlags] = static_cast<uint8_t>(pkt[kOffFlags] | bits); }
inline void clear_pkt_flag(uint8_t* pkt, uint8_t bits) {
  pkt[kOffFlags] = static_cast<uint8_t>(pkt[kOffFlags] & ~bits);
}
inline bool pkt_flag_is_set(const uint8_t* pkt, uint8_t bits) { return (pkt[kOffFlags] & bits) != 0; }

inline void set_seq(uint8_t* pkt, uint16_t seq) { put16(pkt + kOffSeq, seq); }
inline uint16_t get_seq(const uint8_t* pkt) { return get16(pkt + kOffSeq); }
inline void set_level(uint8_t* pkt, uint8_t level) { pkt[kOffLevel] = level; }
inline uint8_t get_level(const uint8_t* pkt) { return pkt[kOffLevel]; }
inline void set_client_send_time(uint8_t* pkt, uint32_t t) { put32(pkt + kOffSendTime, t); }
inline uint32_t get_client_send_time(const uint8_t* pkt) { return get32(pkt + kOffSendTime); }
inline void set_server_recv_time(uint8_t* pkt, uint32_t t) { put32(pkt + kOffRecvTime, t); }
inline uint32_t get_server_recv_time(const uint8_t* pkt) { return get32(pkt + kOffRecvTime); }

inline uint8_t* history(uint8_t* pkt, uint32_t i) { return pkt + PKT_HISTORY_OFFSET + PKT_HISTORY_LEN * i; }
inline const uint8_t* history(const uint8_t* pkt, uint32_t i) {
  return pkt + PKT_HISTORY_OFFSET + PKT_HISTORY_LEN * i;
}
inline void set_history_level(uint8_t* pkt, uint32_t i, uint8_t level) { history(pkt, i)[0] = level; }
inline uint8_t get_history_level(const uint8_t* pkt, uint32_t i) { return history(pkt, i)[0]; }
inline void set_history_seq(uint8_t* pkt, uint32_t i, uint16_t seq) { put16(history(pkt, i) + 2, seq); }
inline uint16_t get_history_seq(const uint8_t* pkt, uint32_t i) { return get16(history(pkt, i) + 2); }
inline void set_history_time(uint8_t* pkt, uint32_t i, uint32_t t) { put32(history(pkt, i) + 4, t); }
inline uint32_t get_history_time(const uint8_t* pkt, uint32_t i) { return get32(history(pkt, i) + 4); }

// A datagram is a probe when it holds a whole header with the magic, version
// 1 and a seq inside the time tables. Every real probe is 200 bytes or more;
// a shorter datagram would otherwise be read partly from whatever the
// previous datagram left in the receive buffer.
inline bool pkt_is_valid(const uint8_t* pkt, size_t len) {
  if (pkt == nullptr || len < PKT_HEADER_LEN) return false;
  return get_magic(pkt) == PKT_MAGIC && get_version(pkt) == PKT_VERSION && get_seq(pkt) < DETECT_MAX_SEQ;
}

}  // namespace DetectPkt

#endif  // VEX_DETECT_DETECT_PKT_H_
