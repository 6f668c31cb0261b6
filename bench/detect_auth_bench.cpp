// What a deployment's key costs per probe: the echo server's handling of one
// probe with a key (check the probe's tag, sign the echo) against the same
// handling without, the client's check of one echo against none, and the
// STAMP reflector's reply in the authenticated format against the
// unauthenticated one. Probes of 200 bytes (the continuous run's shortest)
// and 1200 (the normal run's); the tag covers every byte.
//   detect_auth_bench
// The table at the end gives min and median per probe and the ratio to the
// keyless floor of the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "detect/detect_auth.h"
#include "detect/detect_pkt.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect/stamp_reflector.h"

namespace {

const std::string kKey = "a deployment's key of 32 bytes..";

std::vector<uint8_t> Probe(size_t len) {
  std::vector<uint8_t> p(len, 0xFF);
  DetectPkt::set_magic(p.data());
  DetectPkt::set_version(p.data(), PKT_VERSION);
  DetectPkt::set_flags(p.data(), 0);
  DetectPkt::set_seq(p.data(), 7);
  DetectPkt::set_level(p.data(), 0);
  return p;
}

// The server's whole handling of one probe, as its thread runs it.
void ServerEcho(benchmark::State& state, bool keyed) {
  DetectServer server;
  DetectServerOptions o;
  if (keyed) o.key = kKey;
  DetectTestAccess::set_run_options(server, o);
  const std::vector<uint8_t> probe = Probe(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf = probe;
  DetectAuth client_side;
  client_side.set_key(kKey);
  if (keyed) {
    DetectTestAccess::set_run_key(server, kKey);
    client_side.sign(buf.data(), buf.size());
  }
  const std::vector<uint8_t> signed_probe = buf;
  uint32_t t = 1;
  for (auto _ : state) {
    // The echo is made in place: every round starts from the probe again.
    buf = signed_probe;
    benchmark::DoNotOptimize(DetectTestAccess::handle_probe(server, buf.data(), static_cast<int>(buf.size()), ++t));
  }
}
void BM_ServerEchoKeyed(benchmark::State& state) { ServerEcho(state, true); }
void BM_ServerEchoFloor(benchmark::State& state) { ServerEcho(state, false); }
BENCHMARK(BM_ServerEchoKeyed)->Arg(200)->Arg(1200);
BENCHMARK(BM_ServerEchoFloor)->Arg(200)->Arg(1200);

// The client's check of one echo (and, at sending, its signing: the same
// MAC over the same bytes).
void BM_ClientCheckEcho(benchmark::State& state) {
  DetectAuth a;
  a.set_key(kKey);
  std::vector<uint8_t> echo = Probe(static_cast<size_t>(state.range(0)));
  a.sign(echo.data(), echo.size());
  for (auto _ : state) benchmark::DoNotOptimize(a.verify(echo.data(), echo.size()));
}
BENCHMARK(BM_ClientCheckEcho)->Arg(200)->Arg(1200);

// The STAMP reflector's decision and reply for one test packet, with a
// table of its own.
void StampReply(benchmark::State& state, bool keyed) {
  StampReflector refl;
  DetectServerOptions o;
  DetectTestAccess::prepare_reflector(refl, o, keyed ? kKey : std::string());
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> pkt(len, 0);
  if (keyed) Stamp::write_hmac(pkt.data(), DetectTestAccess::reflector_mac(refl));
  uint8_t out[Stamp::kMaxLen];
  const StampDatagram d = {pkt.data(), static_cast<int>(len), DetectPeerKey::ipv4(0x7F000001u, 40000), 64};
  for (auto _ : state) {
    const int n = refl.handle(d, 1, out);
    refl.finish(out, n);
    benchmark::DoNotOptimize(out);
  }
}
void BM_StampReplyKeyed(benchmark::State& state) { StampReply(state, true); }
void BM_StampReplyFloor(benchmark::State& state) { StampReply(state, false); }
BENCHMARK(BM_StampReplyKeyed)->Arg(112)->Arg(1200);
BENCHMARK(BM_StampReplyFloor)->Arg(112)->Arg(1200);

class AuthReporter : public bench_rounds::RoundsReporter {
 public:
  AuthReporter() : RoundsReporter(true) {}
  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nrounds interleaved at random; min and median of each\n");
    PrintTimes();
    PrintPairHeading("keyed / keyless (ns per probe)", "keyed min/med", "keyless min/med");
    PrintTimeRatio("server echo, 200 bytes", "BM_ServerEchoKeyed/200", "BM_ServerEchoFloor/200");
    PrintTimeRatio("server echo, 1200 bytes", "BM_ServerEchoKeyed/1200", "BM_ServerEchoFloor/1200");
    PrintTimeRatio("STAMP reply, 112 bytes", "BM_StampReplyKeyed/112", "BM_StampReplyFloor/112");
    PrintTimeRatio("STAMP reply, 1200 bytes", "BM_StampReplyKeyed/1200", "BM_StampReplyFloor/1200");
  }
};

}  // namespace

int main(int argc, char** argv) { return bench_rounds::RunInRounds<AuthReporter>(argc, argv, 7); }
