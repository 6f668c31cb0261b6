// HMAC-SHA-256 over OpenSSL, keyed once and used for many short messages.
// One object per thread: it keeps OpenSSL's working state between calls.
#ifndef VEX_PLATFORM_OSAD_HMAC_H_
#define VEX_PLATFORM_OSAD_HMAC_H_

#include <cstddef>
#include <cstdint>

constexpr size_t kOsadHmacSha256Len = 32;

// A run of bytes that one MAC covers; a message may be made of several.
struct OsadBytes {
  const uint8_t* data;
  size_t len;
};

class OsadHmacSha256 {
 public:
  OsadHmacSha256() = default;
  ~OsadHmacSha256();
  OsadHmacSha256(const OsadHmacSha256&) = delete;
  OsadHmacSha256& operator=(const OsadHmacSha256&) = delete;

  // Takes `key` (copied by OpenSSL); false when OpenSSL refuses it. A new
  // key replaces the old one; an empty key makes the object unkeyed.
  bool set_key(const uint8_t* key, size_t len);
  bool keyed() const { return m_ctx != nullptr; }
  // The MAC of the pieces, in order; false (and `out` untouched) when the
  // object has no key or OpenSSL fails.
  bool mac(const OsadBytes* pieces, size_t count, uint8_t out[kOsadHmacSha256Len]);

 private:
  void release();
  void* m_mac = nullptr;  // EVP_MAC
  void* m_ctx = nullptr;  // EVP_MAC_CTX
};

// Compares in time that does not depend on where the bytes differ.
bool OsadEqualConstTime(const uint8_t* a, const uint8_t* b, size_t len);

#endif  // VEX_PLATFORM_OSAD_HMAC_H_
