// Arbitrary datagrams into STAMP: the reflector's check and reply (both
// formats, TLVs included) and the sender's taking of a reply.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detect/stamp_pkt.h"
#include "detect/stamp_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OsadHmacSha256* mac = [] {
    OsadHmacSha256* m = new OsadHmacSha256();
    static const char kKey[] = "fuzzing-key-of-sixteen";
    m->set_key(reinterpret_cast<const uint8_t*>(kKey), sizeof(kKey) - 1);
    return m;
  }();
  static StampSender* sender = new StampSender();
  static uint8_t out[Stamp::kMaxLen];
  if (size == 0) return 0;
  // The first byte picks the format; the rest is the datagram.
  const bool auth = (data[0] & 1) != 0;
  const uint8_t* pkt = data + 1;
  const size_t len = size - 1 < Stamp::kMaxLen ? size - 1 : Stamp::kMaxLen;
  std::memset(out, 0xA5, sizeof(out));
  const Stamp::ReflectIn in = {pkt, len, 0x1122334455667788ull, data[0] >> 1, static_cast<uint32_t>(len * 7u), 0x0001};
  const Stamp::ReflectVerdict v = Stamp::reflect(in, auth ? mac : nullptr, out);
  const size_t base = auth ? Stamp::kAuthLen : Stamp::kUnauthLen;
  if (v == Stamp::ReflectVerdict::kReply) {
    if (len < base) __builtin_trap();
    Stamp::finish_reply(out, len, 0x0102030405060708ull, auth ? mac : nullptr);
    // Nothing past the test packet's length is written.
    for (size_t i = len; i < len + 16 && i < sizeof(out); ++i) {
      if (out[i] != 0xA5) __builtin_trap();
    }
    if (auth && !Stamp::hmac_ok(out, *mac)) __builtin_trap();
    // The sender's own numbers come back where the RFC puts them.
    const Stamp::ReflectorLayout& r = auth ? Stamp::kReflectorAuth : Stamp::kReflectorUnauth;
    if (std::memcmp(out + r.s_seq, pkt, 4) != 0) __builtin_trap();
  } else if (len >= base && !auth) {
    __builtin_trap();  // every long enough unauthenticated packet gets a reply
  }
  // The same bytes as a reply to the (idle) sender, and a cycle's figures.
  sender->take_reply(pkt, len, 1000);
  if (v == Stamp::ReflectVerdict::kReply) sender->take_reply(out, len, 2000);
  StampResult res = sender->evaluate(static_cast<uint32_t>(len), 64);
  if (res.received > res.sent) __builtin_trap();
  return 0;
}
