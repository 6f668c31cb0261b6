#include "detect/stamp_pkt.h"

#include <cstring>

#include "platform/osad.h"

namespace Stamp {

namespace {

// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01.
constexpr int64_t kNtpUnixOffset = 2208988800LL;

bool is_auth(const OsadHmacSha256* mac) { return mac != nullptr && mac->keyed(); }

}  // namespace

uint64_t ntp_from_unix_us(int64_t unix_us) {
  int64_t sec = unix_us / 1000000;
  int64_t us = unix_us % 1000000;
  if (us < 0) {
    us += 1000000;
    --sec;
  }
  const uint64_t frac = (static_cast<uint64_t>(us) << 32) / 1000000u;
  return (static_cast<uint64_t>(sec + kNtpUnixOffset) << 32) | (frac & 0xFFFFFFFFu);
}

int64_t unix_us_from_ntp(uint64_t ntp) {
  const int64_t sec = static_cast<int64_t>(ntp >> 32) - kNtpUnixOffset;
  const int64_t us = static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * 1000000u + 0x80000000u) >> 32);
  return sec * 1000000 + us;
}

int64_t ntp_diff_us(uint64_t earlier, uint64_t later) {
  // Differences of a few hours at most: the 64-bit wrap is harmless.
  const int64_t d = static_cast<int64_t>(later - earlier);
  const int64_t sec = d >> 32;
  const int64_t frac = d & 0xFFFFFFFFLL;
  return sec * 1000000 + ((frac * 1000000 + 0x80000000LL) >> 32);
}

uint16_t error_estimate(bool synced, uint64_t error_us) {
  // In units of 2^-32 s, rounded up; then halved (rounding up) until it
  // fits the 8-bit multiplier, each halving one step of the scale.
  uint64_t units = error_us >= (1ull << 31) ? ~0ull : ((error_us << 32) + 999999u) / 1000000u;
  uint32_t scale = 0;
  while (units > 255 && scale < 63) {
    units = (units >> 1) + (units & 1);
    ++scale;
  }
  if (units > 255) units = 255;
  if (units == 0) units = 1;
  return static_cast<uint16_t>((synced ? kErrSynced : 0) | (scale << 8) | units);
}

bool error_synced(uint16_t ee) { return (ee & kErrSynced) != 0; }

uint64_t error_us(uint16_t ee) {
  const uint32_t scale = (ee >> 8) & 0x3F;
  const uint64_t mult = ee & 0xFF;
  // mult x 2^scale units of 2^-32 s; past 2^32 s nothing real.
  if (scale >= 32) return (mult << (scale - 32)) * 1000000u;
  return ((mult << scale) * 1000000u + 0xFFFFFFFFu) >> 32;
}

void Clock::start() {
  m_anchor_counter = OSAD_PerfCounter();
  m_freq = OSAD_PerfFrequency();
  if (m_freq == 0) m_freq = 1;
  m_anchor_unix_us = OSAD_UnixTimeUs();
}

uint64_t Clock::now_us() const {
  const uint64_t ticks = OSAD_PerfCounter() - m_anchor_counter;
  return ticks / m_freq * 1000000u + ticks % m_freq * 1000000u / m_freq;
}

uint16_t own_error_estimate() {
  uint64_t err = 0;
  const bool synced = OSAD_WallClockSynced(&err) != 0;
  return error_estimate(synced, err == 0 ? 1 : err);
}

void write_hmac(uint8_t* pkt, OsadHmacSha256& mac) {
  const OsadBytes piece = {pkt, kHmacOffset};
  uint8_t full[kOsadHmacSha256Len];
  if (mac.mac(&piece, 1, full)) std::memcpy(pkt + kHmacOffset, full, kHmacLen);
}

bool hmac_ok(const uint8_t* pkt, OsadHmacSha256& mac) {
  const OsadBytes piece = {pkt, kHmacOffset};
  uint8_t full[kOsadHmacSha256Len];
  return mac.mac(&piece, 1, full) && OsadEqualConstTime(full, pkt + kHmacOffset, kHmacLen);
}

void reflect_tlvs(const uint8_t* in, size_t from, size_t len, uint8_t* out) {
  size_t pos = from;
  while (pos + kTlvHeader <= len) {
    const size_t value = get16(in + pos + 2);
    if (value > len - pos - kTlvHeader) {
      // The rest is no TLV: it goes back as it came, its first header
      // marked malformed, and nothing after it is read.
      std::memcpy(out + pos, in + pos, len - pos);
      out[pos] = static_cast<uint8_t>(out[pos] | kTlvFlagM);
      return;
    }
    const size_t whole = kTlvHeader + value;
    std::memcpy(out + pos, in + pos, whole);
    if (in[pos + 1] != kTlvExtraPadding) out[pos] = static_cast<uint8_t>(out[pos] | kTlvFlagU);
    pos += whole;
  }
  // Fewer octets than a TLV header: padding, copied.
  if (pos < len) std::memcpy(out + pos, in + pos, len - pos);
}

ReflectVerdict check(const uint8_t* pkt, size_t len, OsadHmacSha256* mac) {
  const bool auth = is_auth(mac);
  if (pkt == nullptr || len < (auth ? kSenderAuth : kSenderUnauth).base) return ReflectVerdict::kShort;
  if (auth && !hmac_ok(pkt, *mac)) return ReflectVerdict::kBadHmac;
  return ReflectVerdict::kReply;
}

ReflectVerdict reflect(const ReflectIn& in, OsadHmacSha256* mac, uint8_t* out) {
  const ReflectVerdict v = check(in.pkt, in.len, mac);
  if (v == ReflectVerdict::kReply) build_reply(in, is_auth(mac), out);
  return v;
}

void build_reply(const ReflectIn& in, bool auth, uint8_t* out) {
  const SenderLayout& s = auth ? kSenderAuth : kSenderUnauth;
  const ReflectorLayout& r = auth ? kReflectorAuth : kReflectorUnauth;
  std::memset(out, 0, r.base);
  put32(out + r.seq, in.seq);
  put16(out + r.ee, in.error_estimate);
  std::memcpy(out + r.ssid, in.pkt + s.ssid, 2);
  put64(out + r.rx_ts, in.rx_ntp);
  std::memcpy(out + r.s_seq, in.pkt + s.seq, 4);
  std::memcpy(out + r.s_ts, in.pkt + s.ts, 8);
  std::memcpy(out + r.s_ee, in.pkt + s.ee, 2);
  out[r.ttl] = static_cast<uint8_t>(in.ttl < 0 ? 0 : (in.ttl > 255 ? 255 : in.ttl));
  reflect_tlvs(in.pkt, s.base, in.len, out);
}

void finish_reply(uint8_t* reply, size_t len, uint64_t tx_ntp, OsadHmacSha256* mac) {
  const bool auth = is_auth(mac);
  const ReflectorLayout& r = auth ? kReflectorAuth : kReflectorUnauth;
  if (len < r.base) return;
  put64(reply + r.ts, tx_ntp);
  if (auth) write_hmac(reply, *mac);
}

}  // namespace Stamp
