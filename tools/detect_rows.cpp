#include "detect_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/osad.h"

namespace {

// The library's placeholder for a level or cycle without one valid second.
constexpr int32_t kNoEchoDelay = 10000;
constexpr int32_t kSecondsPerResult = 10;
// Columns before the figures.
const char* const kLeadColumns[] = {"time_utc", "elapsed_s", "level"};

using Have = std::function<bool(const DetectRow&)>;
const Have kAlways = [](const DetectRow&) { return true; };
const Have kReply = [](const DetectRow& r) { return r.reply; };
const Have kRecord = [](const DetectRow& r) { return r.have_record; };
const Have kDelayUs = [](const DetectRow& r) { return r.have_delay_us(); };

// A figure of the client's record: member `m`, read back as a whole number.
RowField RecordField(const char* name, uint32_t DetectResult::*m, const Have& have = kRecord) {
  return RowField{name, name, -1, false, have, [m](const DetectRow& r) { return static_cast<double>(r.rec.*m); },
                  [m](DetectRow& r, double v) { r.rec.*m = static_cast<uint32_t>(v); }};
}
RowField RecordReal(const char* name, double DetectResult::*m, int decimals) {
  return RowField{name, name, decimals, false, kRecord, [m](const DetectRow& r) { return r.rec.*m; },
                  [m](DetectRow& r, double v) { r.rec.*m = v; }};
}
RowField BurstReal(const char* name, DetectBurstFigures DetectResult::*dir, double DetectBurstFigures::*m,
                   int decimals) {
  return RowField{name, name, decimals, false, kRecord, [dir, m](const DetectRow& r) { return r.rec.*dir.*m; },
                  [dir, m](DetectRow& r, double v) { r.rec.*dir.*m = v; }};
}
RowField RowReal(const char* name, double DetectRow::*m, int decimals, const Have& have) {
  return RowField{name, name, decimals, false, have, [m](const DetectRow& r) { return r.*m; },
                  [m](DetectRow& r, double v) { r.*m = v; }};
}

std::vector<RowField> MakeFields() {
  std::vector<RowField> f;
  // The library's figures, as it reported them; delays and jitters mean
  // nothing without a reply.
  for (const QosField& q : kQosFields) {
    const bool ms = std::string(q.unit) == "ms";
    int32_t QosStat::*m = q.field;
    f.push_back(RowField{q.host_member, q.column, -1, q.run_total, ms ? kReply : kAlways,
                         [m](const DetectRow& r) { return static_cast<double>(r.q.*m); },
                         [m](DetectRow& r, double v) { r.q.*m = static_cast<int32_t>(v); }});
  }
  f.push_back(RecordField("avg_delay_us", &DetectResult::delay_mean_us, kDelayUs));
  f.push_back(RecordField("max_delay_us", &DetectResult::delay_max_second_us, kDelayUs));
  f.push_back(RecordField("min_delay_us", &DetectResult::delay_min_us, kDelayUs));
  f.push_back(RecordField("median_delay_us", &DetectResult::delay_median_us, kDelayUs));
  f.push_back(RecordField("p95_delay_us", &DetectResult::delay_p95_us, kDelayUs));
  f.push_back(RowField{"outage_seconds", "outage_seconds", -1, false, kAlways,
                       [](const DetectRow& r) { return static_cast<double>(r.outage_seconds); },
                       [](DetectRow& r, double v) { r.outage_seconds = static_cast<int32_t>(v); }});
  f.push_back(RowReal("mos_loss_pct", &DetectRow::mos_loss_pct, 3, kReply));
  f.push_back(RowReal("r_factor", &DetectRow::r_factor, 1, kReply));
  f.push_back(RowReal("mos", &DetectRow::mos, 2, kReply));
  f.push_back(RowReal("burst_ratio", &DetectRow::mos_burst_ratio, 3, kReply));
  f.push_back(RowField{"rate_reached", "rate_reached", -2, false, kRecord,
                       [](const DetectRow& r) { return RateNotReached(r) ? 0.0 : 1.0; }, nullptr});
  f.push_back(RecordField("probes_asked", &DetectResult::probes_asked));
  f.push_back(RecordField("probes_sent", &DetectResult::probes_sent));
  f.push_back(RowField{"sending_s", "sending_s", 3, false, kRecord, [](const DetectRow& r) { return r.sending_s(); },
                       [](DetectRow& r, double v) { r.rec.span_ms = static_cast<uint32_t>(v * 1000 + 0.5); }});
  f.push_back(RowField{"start_s", "start_s", 3, false, kRecord,
                       [](const DetectRow& r) { return r.rec.start_ms / 1000.0; },
                       [](DetectRow& r, double v) { r.rec.start_ms = static_cast<uint32_t>(v * 1000 + 0.5); }});
  f.push_back(RecordField("echoes", &DetectResult::echoes));
  f.push_back(RecordField("lost_out", &DetectResult::lost_out));
  f.push_back(RecordField("lost_back", &DetectResult::lost_back));
  f.push_back(RecordField("lost_unknown", &DetectResult::lost_unknown));
  f.push_back(RecordReal("loss_out_pct", &DetectResult::loss_out_pct, 3));
  f.push_back(RecordReal("loss_back_pct", &DetectResult::loss_back_pct, 3));
  f.push_back(RecordReal("loss_unknown_pct", &DetectResult::loss_unknown_pct, 3));
  f.push_back(RecordField("duplicates", &DetectResult::duplicates));
  f.push_back(RecordField("lost_run_out", &DetectResult::lost_run_out));
  f.push_back(RecordField("lost_run_back", &DetectResult::lost_run_back));
  f.push_back(RecordField("lost_run_unknown", &DetectResult::lost_run_unknown));
  f.push_back(RowField{"steady_loss", "steady_loss", -2, false, kRecord,
                       [](const DetectRow& r) { return r.rec.steady_loss ? 1.0 : 0.0; },
                       [](DetectRow& r, double v) { r.rec.steady_loss = v != 0; }});
  f.push_back(RecordField("delay_samples", &DetectResult::delay_samples));
  f.push_back(RecordReal("jitter_out_ms", &DetectResult::jitter_out_ms, 3));
  f.push_back(RecordField("jitter_samples", &DetectResult::jitter_samples));
  f.push_back(RecordField("rtt_jitter_us", &DetectResult::rtt_jitter_us));
  f.push_back(RecordField("ipdv_samples", &DetectResult::ipdv_samples));
  f.push_back(RecordField("ipdv_median_us", &DetectResult::ipdv_median_us));
  f.push_back(RecordField("ipdv_p95_us", &DetectResult::ipdv_p95_us));
  f.push_back(RecordField("ipdv_p99_us", &DetectResult::ipdv_p99_us));
  f.push_back(RecordField("late_out", &DetectResult::late_out));
  f.push_back(RecordField("late_back", &DetectResult::late_back));
  using B = DetectBurstFigures;
  f.push_back(BurstReal("burst_ratio_out", &DetectResult::burst_out, &B::burst_ratio, 3));
  f.push_back(BurstReal("burst_ratio_back", &DetectResult::burst_back, &B::burst_ratio, 3));
  f.push_back(BurstReal("burst_density_out_pct", &DetectResult::burst_out, &B::burst_density_pct, 3));
  f.push_back(BurstReal("burst_density_back_pct", &DetectResult::burst_back, &B::burst_density_pct, 3));
  f.push_back(BurstReal("gap_density_out_pct", &DetectResult::burst_out, &B::gap_density_pct, 3));
  f.push_back(BurstReal("gap_density_back_pct", &DetectResult::burst_back, &B::gap_density_pct, 3));
  f.push_back(BurstReal("burst_duration_out_ms", &DetectResult::burst_out, &B::burst_duration_ms, 1));
  f.push_back(BurstReal("burst_duration_back_ms", &DetectResult::burst_back, &B::burst_duration_ms, 1));
  f.push_back(BurstReal("gap_duration_out_ms", &DetectResult::burst_out, &B::gap_duration_ms, 1));
  f.push_back(BurstReal("gap_duration_back_ms", &DetectResult::burst_back, &B::gap_duration_ms, 1));
  return f;
}

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> cells(1);
  for (char c : line) {
    if (c == ',') {
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back().push_back(c);
    }
  }
  return cells;
}

bool ToDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  if (s == "true" || s == "false") return *out = s == "true" ? 1 : 0, true;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(*out);
}

std::string Number(double v, int decimals) {
  char buf[48];
  if (decimals == -2) return v != 0 ? "true" : "false";
  if (decimals < 0) {
    std::snprintf(buf, sizeof(buf), "%.0f", v);
  } else {
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  }
  return buf;
}

}  // namespace

const std::vector<RowField>& RowFields() {
  static const std::vector<RowField> fields = MakeFields();
  return fields;
}

const RowField& FieldNamed(const std::string& name) {
  for (const RowField& f : RowFields()) {
    if (f.name == name) return f;
  }
  // Every caller names a field of the table; a typo is caught by the tests.
  std::fprintf(stderr, "vexcmpt: no figure named %s\n", name.c_str());
  std::abort();
}

std::string FieldJson(const RowField& f, const DetectRow& r) {
  return f.have(r) ? Number(f.get(r), f.decimals) : "null";
}

std::string FieldName(const RowField& f, bool continuous, bool csv) {
  return (csv ? f.column : f.name) + (continuous && f.run_total ? "_run_total" : "");
}

double LossWithOutages(double mean_pct, int32_t outage_seconds) {
  const int32_t outage = std::clamp(outage_seconds, 0, kSecondsPerResult);
  return (mean_pct * (kSecondsPerResult - outage) + 100.0 * outage) / kSecondsPerResult;
}

DetectRow RowFromNotification(const Json::Value& p, const CodecImpairment& codec, int32_t outage_seconds) {
  DetectRow r;
  r.level = p["current_level"].asUInt();
  for (const QosField& f : kQosFields) r.q.*f.field = p[f.notify_member].asInt();
  r.reply = !(r.q.avg_delay == kNoEchoDelay && r.q.max_delay == kNoEchoDelay && r.q.avg_jitter == kNoEchoDelay &&
              r.q.max_jitter == kNoEchoDelay && r.q.avg_s_loss_rate == 100 && r.q.avg_r_loss_rate == 100);
  r.outage_seconds = outage_seconds;
  if (r.reply) {
    // Each way carries its own speech; the call is as good as the worse one.
    const double send = LossWithOutages(r.q.avg_s_loss_rate, outage_seconds);
    const double recv = LossWithOutages(r.q.avg_r_loss_rate, outage_seconds);
    r.mos_loss_pct = std::max(send, recv);
    CallQuality q = EstimateCallQuality(r.q.avg_delay, r.q.avg_jitter, send, recv, codec);
    r.r_factor = q.r;
    r.mos = q.mos;
  }
  return r;
}

void AttachRecord(DetectRow* r, const DetectResult& rec, const CodecImpairment& codec) {
  r->have_record = true;
  r->rec = rec;
  r->outage_seconds = static_cast<int32_t>(rec.silent_seconds);
  if (!r->reply) return;
  // Each way's speech loses the probes lost that way, those the jitter
  // buffer drops as late, and those whose way is unknown (against both).
  CallInputs in;
  in.delay_ms = rec.delay_mean_us / 1000.0;
  const uint32_t had = rec.probes_sent - rec.lost_out;
  in.loss_out_pct = rec.probes_sent == 0 ? 100.0
                                         : 100.0 * (rec.lost_out + rec.lost_unknown + rec.late_out) / rec.probes_sent;
  in.loss_back_pct = had == 0 ? 100.0 : 100.0 * (rec.lost_back + rec.lost_unknown + rec.late_back) / had;
  in.burst_out = rec.burst_out.burst_ratio;
  in.burst_back = rec.burst_back.burst_ratio;
  const FullCallQuality q = EstimateFullCallQuality(in, codec);
  r->r_factor = q.r;
  r->mos = q.mos;
  r->mos_loss_pct = q.ppl_pct;
  r->mos_burst_ratio = q.burst_ratio;
}

bool RateNotReached(const DetectRow& r) {
  if (!r.have_record) return false;
  // 2 % over the ten seconds, in whole ms, so that a figure read back from
  // --json or the CSV file (to the millisecond) compares the same way on
  // every machine.
  constexpr uint32_t kSlowestSendingMs = 10200;
  return static_cast<uint64_t>(r.rec.probes_sent) * 100 < static_cast<uint64_t>(r.rec.probes_asked) * 98 ||
         r.rec.span_ms > kSlowestSendingMs;
}

std::vector<std::string> RowNotes(const DetectRow& r) {
  std::vector<std::string> notes;
  char buf[200];
  if (r.reply && r.outage_seconds > 0) {
    std::snprintf(buf, sizeof(buf), "no echo at all in %d of %d s (counted in the loss)", r.outage_seconds,
                  kSecondsPerResult);
    notes.push_back(buf);
  }
  if (RateNotReached(r)) {
    std::snprintf(buf, sizeof(buf), "rate not reached: %u of %u probes, sent in %.1f s instead of %d s",
                  r.rec.probes_sent, r.rec.probes_asked, r.sending_s(), kSecondsPerResult);
    notes.push_back(buf);
  }
  if (r.have_record && r.rec.steady_loss) {
    std::snprintf(buf, sizeof(buf), "the server got the same share every second (%.1f %% lost out): a cap at the",
                  r.rec.loss_out_pct);
    notes.push_back(buf);
    notes.push_back("  server (its --source-pps or --max-pps), not loss on the path, looks like this");
  }
  if (r.have_record && r.rec.duplicates > 0) {
    std::snprintf(buf, sizeof(buf), "%u duplicate echoes (the first of each counted)", r.rec.duplicates);
    notes.push_back(buf);
  }
  return notes;
}

void RowSpan(const DetectRow& r, double* from_s, double* to_s) {
  if (r.have_record && r.rec.span_ms != 0) {
    *from_s = r.rec.start_ms / 1000.0;
    *to_s = *from_s + r.sending_s();
    return;
  }
  // The result comes about a second after its ten seconds.
  *to_s = std::max(0.0, r.elapsed_s - 1);
  *from_s = std::max(0.0, *to_s - kSecondsPerResult);
}

void WriteCsvHeader(FILE* f, bool continuous) {
  std::string line;
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap in
  // "," + std::string.
  for (const char* c : kLeadColumns) {
    if (!line.empty()) line += ',';
    line += c;
  }
  for (const RowField& q : RowFields()) {
    line += ',';
    line += FieldName(q, continuous, true);
  }
  std::fprintf(f, "%s\n", line.c_str());
}

void WriteCsvRow(FILE* f, const DetectRow& r) {
  std::string line;
  char lead[96];
  std::snprintf(lead, sizeof(lead), "%s,%.1f,%u", r.time_utc.c_str(), r.elapsed_s, r.level);
  line = lead;
  // A figure a row does not have leaves its cell empty.
  for (const RowField& q : RowFields()) {
    line += ',';
    if (q.have(r)) line += Number(q.get(r), q.decimals);
  }
  std::fprintf(f, "%s\n", line.c_str());
}

bool ReadCsv(const std::string& path, std::vector<DetectRow>* rows, std::string* error) {
  std::ifstream in(path);
  if (!in) return *error = "cannot read " + path, false;
  std::string line;
  if (!std::getline(in, line)) return *error = path + " is empty", false;
  const std::vector<std::string> head = SplitCsv(line);
  // Columns by name: older files have fewer, in another order.
  std::vector<const RowField*> by_column(head.size(), nullptr);
  size_t known = 0;
  for (size_t k = 0; k < head.size(); ++k) {
    // Files written before the lost-run columns took the --json members'
    // names ("..._pkts") name them without the unit.
    const std::string name = head[k] == "max_send_lost_run" || head[k] == "max_recv_lost_run" ? head[k] + "_pkts"
                                                                                                : head[k];
    for (const RowField& q : RowFields()) {
      if (name == q.column || name == q.column + "_run_total") by_column[k] = &q;
    }
    if (by_column[k] != nullptr) ++known;
  }
  if (head.size() < 3 || head[0] != "time_utc" || head[1] != "elapsed_s" || head[2] != "level" ||
      known + 3 != head.size() || known < kQosFieldCount)
    return *error = path + " is not a CSV file of 'vexcmpt detect client --csv'", false;
  const size_t sent_at = static_cast<size_t>(std::find(head.begin(), head.end(), "probes_sent") - head.begin());
  size_t line_no = 1;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line == "\r") continue;
    const std::vector<std::string> c = SplitCsv(line);
    DetectRow r;
    double level = 0;
    bool ok = c.size() == head.size() && ToDouble(c[1], &r.elapsed_s) && ToDouble(c[2], &level) && level >= 0;
    if (ok) {
      r.time_utc = c[0];
      r.level = static_cast<uint32_t>(level);
      r.reply = !c[3].empty();
      r.have_record = sent_at < c.size() && !c[sent_at].empty();
      for (size_t k = 3; ok && k < c.size(); ++k) {
        // An empty cell is a figure the row does not have.
        const RowField* q = by_column[k];
        if (c[k].empty()) continue;
        double v = 0;
        ok = ToDouble(c[k], &v);
        if (ok && q->set) q->set(r, v);
        // Files from before the sample count had the delays alone.
        if (ok && q->name == "avg_delay_us" && r.rec.delay_samples == 0) r.rec.delay_samples = 1;
      }
    }
    if (!ok) return *error = path + ":" + std::to_string(line_no) + ": not a result row", false;
    rows->push_back(r);
  }
  return true;
}

std::string UtcNow() {
  OSAD_TIME t{};
  OSAD_GetTime(&t);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(t.tm_year) + 1900,
                static_cast<int>(t.tm_mon) + 1, static_cast<int>(t.tm_mday), static_cast<int>(t.tm_hour),
                static_cast<int>(t.tm_min), static_cast<int>(t.tm_sec));
  return buf;
}
