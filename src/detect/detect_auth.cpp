#include "detect/detect_auth.h"

#include <cerrno>
#include <cstring>

#include "platform/osad.h"

bool detect_read_key_file(const char* path, std::string* key, std::string* why) {
  key->clear();
  if (path == nullptr || path[0] == '\0') return *why = "no key file named", false;
  OSAD_FILE f = OSAD_FopenRegular(path);
  if (f == OSAD_INVALID_FILE) {
    *why = errno == EISDIR || errno == EINVAL ? "not a regular file" : "cannot be read";
    return false;
  }
  // One byte more than a key may hold tells a file that is too long.
  char buf[kDetectKeyMaxLen + 3];
  size_t n = OSAD_Fread(f, buf, sizeof(buf));
  OSAD_Fclose(f);
  if (n > 0 && buf[n - 1] == '\n') --n;
  if (n > 0 && buf[n - 1] == '\r') --n;
  if (n > kDetectKeyMaxLen) return *why = "longer than 1024 bytes", false;
  if (n < kDetectKeyMinLen) return *why = "shorter than 16 bytes", false;
  key->assign(buf, n);
  // The stack copy of the key goes as soon as it is no longer needed.
  vex_memset_s(buf, sizeof(buf), 0, sizeof(buf));
  return true;
}

bool DetectAuth::set_key(const std::string& key) {
  if (key.empty()) {
    m_mac.set_key(nullptr, 0);
    return true;
  }
  return m_mac.set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

bool DetectAuth::tag(const uint8_t* pkt, size_t len, uint8_t out[kOsadHmacSha256Len]) {
  const size_t tail = kDetectAuthTagOffset + kDetectAuthTagLen;
  const OsadBytes pieces[2] = {{pkt, kDetectAuthTagOffset}, {pkt + tail, len - tail}};
  return m_mac.mac(pieces, 2, out);
}

void DetectAuth::sign(uint8_t* pkt, size_t len) {
  if (!keyed() || len < kDetectAuthMinPktLen) return;
  uint8_t full[kOsadHmacSha256Len];
  if (!tag(pkt, len, full)) return;
  std::memcpy(pkt + kDetectAuthTagOffset, full, kDetectAuthTagLen);
}

bool DetectAuth::verify(const uint8_t* pkt, size_t len) {
  if (!keyed()) return true;
  if (len < kDetectAuthMinPktLen) return false;
  uint8_t full[kOsadHmacSha256Len];
  return tag(pkt, len, full) && OsadEqualConstTime(full, pkt + kDetectAuthTagOffset, kDetectAuthTagLen);
}
