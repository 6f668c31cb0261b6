// Authenticated probes: a deployment's key, read from a file, and the
// truncated HMAC-SHA-256 a keyed client and server put into the first
// padding bytes of every probe and echo.
//
//   0 .. 79   header and history, as ever
//  80 .. 95   tag: HMAC-SHA-256(key, bytes 0..79 || bytes 96..end), first 16 octets
//  96 ..      padding, as ever
//
// The tag covers every other byte of the datagram, so the echo's flags,
// receive time and history are covered as the probe's seq and send time
// are. A probe and its echo differ in their flag byte (the echo bit), so a
// tag of one never passes for the other. Without a key nothing of this is
// written or checked, and the datagrams are byte for byte those of a
// server or client without the feature.
#ifndef VEX_DETECT_DETECT_AUTH_H_
#define VEX_DETECT_DETECT_AUTH_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/osad_hmac.h"

constexpr size_t kDetectAuthTagOffset = 80;
constexpr size_t kDetectAuthTagLen = 16;
// The shortest probe that can carry the tag; a keyed start refuses shorter.
constexpr uint32_t kDetectAuthMinPktLen = 96;
// A key shorter than 128 bits is refused; a longer file than this is no key.
constexpr size_t kDetectKeyMinLen = 16;
constexpr size_t kDetectKeyMaxLen = 1024;

// Reads the key of a deployment from the regular file `path`: its bytes,
// less one line end (LF or CR LF) at the end, so that a key written with
// `echo` or an editor reads the same as one written with printf.
// false with a short reason in *why (never the key) when the file cannot be
// read, is not a regular file, or holds fewer than kDetectKeyMinLen or more
// than kDetectKeyMaxLen bytes.
bool detect_read_key_file(const char* path, std::string* key, std::string* why);

// The key of one thread of a run: signs what it sends and checks what it
// receives. Unkeyed, it does nothing and admits everything.
class DetectAuth {
 public:
  // An empty key leaves the object unkeyed; false when OpenSSL refuses it.
  bool set_key(const std::string& key);
  bool keyed() const { return m_mac.keyed(); }
  // Writes the tag of the datagram of `len` bytes (len >= kDetectAuthMinPktLen).
  void sign(uint8_t* pkt, size_t len);
  // True when the datagram carries its right tag.
  bool verify(const uint8_t* pkt, size_t len);

 private:
  bool tag(const uint8_t* pkt, size_t len, uint8_t out[kOsadHmacSha256Len]);
  OsadHmacSha256 m_mac;
};

#endif  // VEX_DETECT_DETECT_AUTH_H_
