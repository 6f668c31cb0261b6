// One detection result as vexcmpt shows, stores and plots it; the one field
// table behind --json, the CSV file, the text table and the plot; and the
// CSV file a client run writes and `detect plot` reads.
#ifndef VEX_TOOLS_DETECT_ROWS_H_
#define VEX_TOOLS_DETECT_ROWS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "detect/detect_fields.h"
#include "detect/detect_result.h"
#include "emodel.h"

struct DetectRow {
  std::string time_utc;  // ISO 8601, seconds
  double elapsed_s = 0;
  uint32_t level = 0;
  // False when no second of the level or cycle had a usable echo: the
  // library then reports placeholder delays of 10000 ms, which are shown as
  // "no reply" and never as figures.
  bool reply = false;
  // The figures as the library reported them, one per kQosFields row.
  QosStat q{};
  // Seconds of the ten in which no echo came back at all.
  int32_t outage_seconds = 0;
  // The client's own record of this result (rec.stat is q): in a live run,
  // and in a CSV file that holds its columns.
  bool have_record = false;
  DetectResult rec{};
  // The call-quality estimate: the full E-model on the record's exact
  // figures where it is known, else the simplified one on the library's.
  double mos_loss_pct = 0;  // the loss of the worse direction it used
  double mos_burst_ratio = 1;
  double r_factor = 0, mos = 0;  // meaningful only with a reply

  bool have_delay_us() const { return reply && rec.delay_samples != 0; }
  // The mean and worst second's delay in ms, to the microsecond where that
  // is known.
  double fine_avg_delay_ms() const { return have_delay_us() ? rec.delay_mean_us / 1000.0 : q.avg_delay; }
  double fine_max_delay_ms() const { return have_delay_us() ? rec.delay_max_second_us / 1000.0 : q.max_delay; }
  double sending_s() const { return rec.span_ms / 1000.0; }
};

// One figure of a row: its --json member and CSV column, how it is written,
// when a row has it, and how it is read and read back.
struct RowField {
  std::string name;    // the --json member
  std::string column;  // the CSV column
  int decimals;        // digits after the point; -1 a whole number, -2 true/false
  bool run_total;      // counted over a continuous run: "_run_total" there
  std::function<bool(const DetectRow&)> have;
  std::function<double(const DetectRow&)> get;
  std::function<void(DetectRow&, double)> set;
};
// Every figure, in the order of --json and of the CSV columns.
const std::vector<RowField>& RowFields();
const RowField& FieldNamed(const std::string& name);
// The value as --json writes it ("null" when the row has none).
std::string FieldJson(const RowField& f, const DetectRow& r);
// The member or column name in a normal or continuous run.
std::string FieldName(const RowField& f, bool continuous, bool csv);

// A row from the "param" of a result notification and the seconds of its
// level or cycle that had no echo.
DetectRow RowFromNotification(const Json::Value& param, const CodecImpairment& codec, int32_t outage_seconds);
// Takes the client's record of the result in and estimates the call from
// its exact figures.
void AttachRecord(DetectRow* r, const DetectResult& rec, const CodecImpairment& codec);
// The mean loss over all ten seconds when `outage_seconds` of them lost
// everything and the others lost `mean_pct` on average.
double LossWithOutages(double mean_pct, int32_t outage_seconds);
// Fewer probes than asked, or ten seconds of sending that took longer, by
// more than 2 %.
bool RateNotReached(const DetectRow& r);
// What a table row adds below itself: the outage, a rate not reached, a
// loss that looks like a cap.
std::vector<std::string> RowNotes(const DetectRow& r);
// Where the row's ten seconds of probes lie on the run's time axis.
void RowSpan(const DetectRow& r, double* from_s, double* to_s);

// `continuous` names the loss-second columns as the run totals they are.
void WriteCsvHeader(FILE* f, bool continuous);
void WriteCsvRow(FILE* f, const DetectRow& r);
// Reads a file WriteCsvHeader/WriteCsvRow wrote (or an older one, which
// has fewer columns); false with *error set when it is not such a file.
bool ReadCsv(const std::string& path, std::vector<DetectRow>* rows, std::string* error);

// The current wall-clock time as ISO 8601 UTC ("2026-12-24T12:00:00Z").
std::string UtcNow();

#endif  // VEX_TOOLS_DETECT_ROWS_H_
