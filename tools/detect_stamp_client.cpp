#include "detect_stamp_client.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "detect/stamp_sender.h"
#include "detect_access.h"
#include "detect_rows.h"
#include "detect_table.h"
#include "result_names.h"
#include "svg_plot.h"
#include "vex/vex_detect.h"

namespace {

std::string Ms(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(us) / 1000.0);
  return buf;
}

// Results arrive on the sender's thread; the main thread shows them.
struct Collected {
  std::mutex lock;
  std::vector<StampResult> results;
};

void Collect(void* context, const StampResult& r) {
  Collected* c = static_cast<Collected*>(context);
  std::lock_guard<std::mutex> g(c->lock);
  c->results.push_back(r);
}

}  // namespace

std::string StampResultJsonMembers(const StampResult& r) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::string j = ",\"protocol\":\"stamp\",\"reflector\":\"" +
                  std::string(r.stateful ? "stateful" : "not_seen_stateful") + "\",\"round_trip_lost\":" +
                  n(r.rt_lost) + ",\"rtt_min_us\":" + n(r.rtt_min_us) + ",\"rtt_median_us\":" + n(r.rtt_median_us) +
                  ",\"rtt_p95_us\":" + n(r.rtt_p95_us) + ",\"rtt_max_us\":" + n(r.rtt_max_us);
  if (r.one_way) {
    j += ",\"one_way_out_us\":" + std::to_string(r.out_mean_us) + ",\"one_way_back_us\":" +
         std::to_string(r.back_mean_us) + ",\"one_way_error_us\":" + n(r.one_way_error_us);
  } else {
    j += ",\"one_way_out_us\":null,\"one_way_back_us\":null,\"one_way_error_us\":null";
  }
  return j + ",\"reflector_ttl\":" + n(r.ttl) + ",\"refused_replies\":" + n(r.refused);
}

std::string StampResultText(const StampResult& r) {
  std::string line = "      STAMP: round trip min/median/p95 " + Ms(r.rtt_min_us) + "/" + Ms(r.rtt_median_us) + "/" +
                     Ms(r.rtt_p95_us) + " ms, " + std::to_string(r.rt_lost) + " of " + std::to_string(r.sent) +
                     " lost; ";
  line += r.directions_known ? "reflector stateful: " + std::to_string(r.lost_out) + " lost out, " +
                                   std::to_string(r.lost_back) + " back, " + std::to_string(r.lost_unplaced) +
                                   " at the ends"
                             : "reflector not seen stateful: loss by direction unknown";
  line += r.one_way ? "; one-way out/back " + Ms(r.out_mean_us) + "/" + Ms(r.back_mean_us) + " ms ±" +
                          Ms(static_cast<int64_t>(r.one_way_error_us))
                    : "; no one-way delay (clocks not synchronised)";
  if (r.refused > 0) line += "; " + std::to_string(r.refused) + " replies refused";
  return line;
}

int StampClient(const StampRunOptions& o) {
  if (!o.key.empty() && o.pkt_len < 112) {
    return UsageError("detect", "--key with --stamp sends the authenticated format: --pkt-len 112 or more");
  }
  FILE* csv = nullptr;
  if (!o.csv.empty() && (csv = std::fopen(o.csv.c_str(), "w")) == nullptr) {
    return UsageError("detect", "cannot write " + o.csv);
  }
  if (csv != nullptr) WriteCsvHeader(csv, true);
  CatchInterrupts();
  Collected got;
  const int32_t rc = DetectStampStart(o.address, o.port, o.client_port, o.level, o.pkt_len, o.cycles, o.key,
                                      Collect, &got);
  if (rc != VEX_DETECT_OK) {
    std::fprintf(stderr, "vexcmpt detect: the STAMP run did not start: %d %s: %s\n", rc, DetectCodeName(rc),
                 DetectCodeMeaning(rc));
    if (csv != nullptr) std::fclose(csv);
    return kExitCheckFailed;
  }
  const TableStyle style{true, false};
  if (!o.json) {
    std::printf("STAMP %s:%u, level %u, %u-byte test packets (%s), %u cycle%s of 10 s\n", o.address.c_str(), o.port,
                o.level, o.pkt_len, o.key.empty() ? "unauthenticated" : "authenticated", o.cycles,
                o.cycles == 1 ? "" : "s");
    PrintTableHeader(style);
    std::fflush(stdout);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<DetectRow> rows;
  size_t shown = 0;
  bool any_reply = false;
  auto show = [&] {
    std::lock_guard<std::mutex> g(got.lock);
    for (; shown < got.results.size(); ++shown) {
      const StampResult& s = got.results[shown];
      DetectRow r;
      r.level = s.record.level;
      r.reply = s.record.echoes > 0;
      r.q = s.record.stat;
      r.time_utc = UtcNow();
      r.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      AttachRecord(&r, s.record, *o.codec);
      any_reply = any_reply || r.reply;
      if (o.json) {
        std::string line = RowJson(r, true, s.index, *o.codec);
        line.insert(line.size() - 1, StampResultJsonMembers(s));
        std::printf("%s\n", line.c_str());
      } else {
        PrintTableRow(style, r, std::to_string(s.index));
        std::printf("%s\n", StampResultText(s).c_str());
      }
      if (csv != nullptr) {
        WriteCsvRow(csv, r);
        std::fflush(csv);
      }
      rows.push_back(r);
    }
    std::fflush(stdout);
  };
  bool no_first_reply = false;
  while (!Interrupted() && !DetectStampFinished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    show();
    // As our client does: a reflector that never answers ends the run soon.
    if (DetectStampReplies() == 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(o.wait_first)) {
      no_first_reply = true;
      break;
    }
  }
  DetectStampStop();
  show();
  if (csv != nullptr) std::fclose(csv);
  int code = any_reply ? kExitOk : kExitCheckFailed;
  if (!o.svg.empty() && !WriteSvg(o.svg, rows, "vexcmpt detect --stamp " + o.address)) {
    std::fprintf(stderr, "vexcmpt detect: cannot write %s\n", o.svg.c_str());
    code = kExitCheckFailed;
  }
  if (!any_reply) {
    const std::string within = no_first_reply ? " within " + std::to_string(o.wait_first) + " s" : "";
    std::fprintf(stderr,
                 "vexcmpt detect: no STAMP reply came back from %s:%u%s; check that a reflector answers there%s "
                 "and that UDP is open both ways%s\n",
                 o.address.c_str(), o.port, within.c_str(), o.key.empty() ? "" : " with the same key",
                 no_first_reply ? "; --wait-first S waits longer" : "");
  }
  return Interrupted() ? InterruptExitCode() : code;
}
