#include "detect_stamp_client.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "detect/stamp_sender.h"
#include "detect_access.h"
#include "result_names.h"
#include "vex/vex_detect.h"

namespace {

std::string Us(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(us) / 1000.0);
  return buf;
}

std::string Num(uint64_t v) { return std::to_string(v); }

// Results arrive on the sender's thread; the main thread prints them.
struct Collected {
  std::mutex lock;
  std::vector<StampResult> rows;
};

void Collect(void* context, const StampResult& r) {
  Collected* c = static_cast<Collected*>(context);
  std::lock_guard<std::mutex> g(c->lock);
  c->rows.push_back(r);
}

const char* ReflectorKind(const StampResult& r) { return r.stateful ? "stateful" : "not seen stateful"; }

}  // namespace

std::string StampResultJson(const StampResult& r) {
  const bool rt = r.received > 0;
  auto opt = [rt](uint64_t v) { return rt ? Num(v) : std::string("null"); };
  std::string j = "{\"type\":\"stamp_result\",\"index\":" + Num(r.index) + ",\"sent\":" + Num(r.sent) +
                  ",\"received\":" + Num(r.received) + ",\"round_trip_lost\":" + Num(r.rt_lost) +
                  ",\"round_trip_loss_pct\":" +
                  (r.sent > 0 ? Us(static_cast<int64_t>(r.rt_lost) * 100000 / r.sent) : std::string("null")) +
                  ",\"rtt_min_us\":" + opt(r.rtt_min_us) + ",\"rtt_median_us\":" + opt(r.rtt_median_us) +
                  ",\"rtt_mean_us\":" + opt(r.rtt_mean_us) + ",\"rtt_p95_us\":" + opt(r.rtt_p95_us) +
                  ",\"rtt_max_us\":" + opt(r.rtt_max_us) + ",\"rtt_jitter_us\":" + opt(r.rtt_jitter_us) +
                  ",\"reflector\":\"" + ReflectorKind(r) + "\"";
  if (r.directions_known) {
    j += ",\"lost_out\":" + Num(r.lost_out) + ",\"lost_back\":" + Num(r.lost_back) +
         ",\"lost_unplaced\":" + Num(r.lost_unplaced);
  } else {
    j += ",\"lost_out\":null,\"lost_back\":null,\"lost_unplaced\":null";
  }
  if (r.one_way) {
    j += ",\"one_way_out_us\":" + std::to_string(r.out_mean_us) + ",\"one_way_back_us\":" +
         std::to_string(r.back_mean_us) + ",\"one_way_error_us\":" + Num(r.one_way_error_us);
  } else {
    j += ",\"one_way_out_us\":null,\"one_way_back_us\":null,\"one_way_error_us\":null";
  }
  j += ",\"ttl\":" + Num(r.ttl) + ",\"refused_replies\":" + Num(r.refused) + "}";
  return j;
}

std::string StampResultText(const StampResult& r) {
  char line[256];
  if (r.received == 0) {
    std::snprintf(line, sizeof(line), "%-5u %6u %6u   no reply", r.index, r.sent, r.received);
    return line;
  }
  const std::string loss = r.directions_known ? Num(r.lost_out) + "/" + Num(r.lost_back) : "-/-";
  const std::string one_way =
      r.one_way ? Us(r.out_mean_us) + "/" + Us(r.back_mean_us) + " ±" + Us(static_cast<int64_t>(r.one_way_error_us))
                : "no (clocks not synchronised)";
  std::snprintf(line, sizeof(line), "%-5u %6u %6u %6u %9s %9s %9s %9s %9s %11s  %s", r.index, r.sent, r.received,
                r.rt_lost, Us(r.rtt_min_us).c_str(), Us(r.rtt_median_us).c_str(), Us(r.rtt_mean_us).c_str(),
                Us(r.rtt_p95_us).c_str(), Us(r.rtt_jitter_us).c_str(), loss.c_str(), one_way.c_str());
  return line;
}

int StampClient(const std::string& address, uint32_t port, uint32_t client_port, uint32_t level, uint32_t pkt_len,
                uint32_t cycles, const std::string& key, bool json) {
  if (!key.empty() && pkt_len < 112) {
    return UsageError("detect", "--key with --stamp sends the authenticated format: --pkt-len 112 or more");
  }
  CatchInterrupts();
  Collected got;
  const int32_t rc = DetectStampStart(address, port, client_port, level, pkt_len, cycles, key, Collect, &got);
  if (rc != VEX_DETECT_OK) {
    std::fprintf(stderr, "vexcmpt detect: the STAMP run did not start: %d %s: %s\n", rc, DetectCodeName(rc),
                 DetectCodeMeaning(rc));
    return kExitCheckFailed;
  }
  if (!json) {
    std::printf("STAMP %s:%u, level %u, %u-byte test packets (%s), %u cycle%s of 10 s\n", address.c_str(), port,
                level, pkt_len, key.empty() ? "unauthenticated" : "authenticated", cycles, cycles == 1 ? "" : "s");
    std::printf("%-5s %6s %6s %6s %9s %9s %9s %9s %9s %11s  %s\n", "cycle", "sent", "got", "lost", "rtt min",
                "median", "mean", "p95", "jitter", "lost out/", "one-way out/back ms");
    std::printf("%-5s %6s %6s %6s %9s %9s %9s %9s %9s %11s\n", "", "", "", "", "ms", "ms", "ms", "ms", "ms", "back");
    std::fflush(stdout);
  }
  size_t shown = 0;
  bool any_reply = false;
  bool stateful = false;
  auto flush = [&] {
    std::lock_guard<std::mutex> g(got.lock);
    for (; shown < got.rows.size(); ++shown) {
      const StampResult& r = got.rows[shown];
      any_reply = any_reply || r.received > 0;
      stateful = stateful || r.stateful;
      std::printf("%s\n", json ? StampResultJson(r).c_str() : StampResultText(r).c_str());
    }
    std::fflush(stdout);
  };
  while (!Interrupted() && !DetectStampFinished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flush();
  }
  DetectStampStop();
  flush();
  if (!json) {
    std::printf("reflector: %s\n", stateful ? "stateful (its numbers tell loss on the way out from loss on the way back)"
                                            : "not seen to be stateful: only the round trip's loss is known");
  }
  if (Interrupted()) return InterruptExitCode();
  return any_reply ? kExitOk : kExitCheckFailed;
}
