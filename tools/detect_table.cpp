#include "detect_table.h"

#include <cstdio>
#include <vector>

#include "cli_args.h"
#include "json_schema_version.h"

namespace {

// Both tables fit 80 columns.
constexpr const char* kSpecFormat = "%-5s %9s %9s %9s %9s %9s %13s %9s\n";
constexpr const char* kExactFormat = "%-5s %13s %9s %13s %6s %9s %4s %10s\n";

std::string Pair(int32_t a, int32_t b) { return std::to_string(a) + "/" + std::to_string(b); }

// The first of the forms that fits `width` columns.
std::string Fit(size_t width, double a, double b, const std::vector<std::pair<int, int>>& decimals) {
  char buf[64] = "";
  for (const auto& d : decimals) {
    std::snprintf(buf, sizeof(buf), "%.*f/%.*f", d.first, a, d.second, b);
    if (std::string(buf).size() <= width) break;
  }
  return buf;
}

// A mean delay that whole milliseconds show as 0 is shown to the
// microsecond ("0.042"); a worst second below 1 ms as "<1".
std::string SpecDelayCell(const DetectRow& r) {
  const QosStat& q = r.q;
  if (!r.have_delay_us() || q.avg_delay != 0) return Pair(q.avg_delay, q.max_delay);
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%.3f", r.rec.delay_mean_us / 1000.0);
  return std::string(buf) + "/" + (q.max_delay == 0 ? "<1" : std::to_string(q.max_delay));
}

std::string Mos(const DetectRow& r) {
  char mos[32] = "-";
  if (r.reply) std::snprintf(mos, sizeof(mos), "%.2f (%.0f)", r.mos, r.r_factor);
  return mos;
}

void PrintSpecRow(const DetectRow& r, const std::string& first) {
  const QosStat& q = r.q;
  std::printf(kSpecFormat, first.c_str(), r.reply ? SpecDelayCell(r).c_str() : "no reply",
              r.reply ? Pair(q.avg_jitter, q.max_jitter).c_str() : "no reply",
              Pair(q.avg_s_loss_rate, q.max_s_loss_rate).c_str(), Pair(q.avg_r_loss_rate, q.max_r_loss_rate).c_str(),
              Pair(q.max_s_cont_loss_num, q.max_r_cont_loss_num).c_str(),
              Pair(q.ttl_loss_s_seconds, q.ttl_loss_r_seconds).c_str(), Mos(r).c_str());
}

void PrintExactRow(const DetectRow& r, const std::string& first) {
  const DetectResult& e = r.rec;
  char jitter[24], unknown[16], dup[16];
  std::snprintf(jitter, sizeof(jitter), "%.3f", e.jitter_out_ms);
  std::snprintf(unknown, sizeof(unknown), "%.2f", e.loss_unknown_pct);
  std::snprintf(dup, sizeof(dup), "%u", e.duplicates);
  const std::string delay = r.have_delay_us()
                                ? Fit(13, r.fine_avg_delay_ms(), r.fine_max_delay_ms(), {{3, 3}, {3, 1}, {1, 0}, {0, 0}})
                                : std::string("no reply");
  std::printf(kExactFormat, first.c_str(), delay.c_str(), r.reply ? jitter : "no reply",
              Fit(13, e.loss_out_pct, e.loss_back_pct, {{2, 2}, {1, 1}, {0, 0}}).c_str(), unknown,
              (std::to_string(e.lost_run_out) + "/" + std::to_string(e.lost_run_back)).c_str(), dup, Mos(r).c_str());
}

}  // namespace

void PrintTableHeader(const TableStyle& style) {
  const char* first = style.continuous ? "cycle" : "level";
  if (style.spec_figures) {
    std::printf(kSpecFormat, first, "delay ms", "jitter ms", "send loss", "recv loss", "lost run",
                style.continuous ? "loss s total" : "loss seconds", "MOS (R)");
    std::printf(kSpecFormat, "", "avg/max", "avg/max", "avg/max %", "avg/max %", "send/recv", "send/recv",
                "estimate");
    return;
  }
  std::printf(kExactFormat, first, "delay ms", "jitter ms", "loss %", "unk %", "lost run", "dup", "MOS (R)");
  std::printf(kExactFormat, "", "RTT/2 avg/max", "out", "out/back", "", "out/back", "", "estimate");
}

void PrintTableRow(const TableStyle& style, const DetectRow& r, const std::string& first) {
  if (style.spec_figures || !r.have_record) {
    PrintSpecRow(r, first);
  } else {
    PrintExactRow(r, first);
  }
  // What the figures do not show goes on lines of its own below the row.
  for (const std::string& note : RowNotes(r)) std::printf("      %s\n", note.c_str());
}

std::string RowJson(const DetectRow& r, bool continuous, uint32_t index, const CodecImpairment& codec) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof(elapsed), "%.1f", r.elapsed_s);
  std::string s = "{\"type\":\"result\",\"mode\":\"";
  s += continuous ? "continuous" : "levels";
  s += "\",\"index\":" + std::to_string(index) + ",\"level\":" + std::to_string(r.level);
  s += ",\"time_utc\":" + JsonQuote(r.time_utc) + ",\"elapsed_s\":" + elapsed;
  s += ",\"reply\":" + std::string(r.reply ? "true" : "false");
  for (const RowField& f : RowFields()) s += ",\"" + FieldName(f, continuous, false) + "\":" + FieldJson(f, r);
  s += ",\"codec\":" + JsonQuote(codec.name) + ",\"assumed\":[";
  if (r.have_record) {
    for (size_t i = 0; i < sizeof(kEModelAssumed) / sizeof(kEModelAssumed[0]); ++i)
      s += std::string(i == 0 ? "" : ",") + JsonQuote(kEModelAssumed[i]);
  } else {
    s += JsonQuote("simplified E-model on the library's whole-percent loss and whole-ms delay and jitter");
  }
  return WithSchemaVersion(s + "]}");
}
