// The SVG picture of a run: well-formed XML, self-contained, one point per
// row, and the CSV file it is drawn from read back as written.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detect_rows.h"
#include "run_tool.h"
#include "svg_check.h"
#include "svg_plot.h"

namespace {

std::map<std::string, int> CheckSvg(const std::string& path) { return svg_check::CountSvg(ReadWholeFile(path)); }

// The checker itself: what is not XML fails, and what would reach outside
// the file is counted.
TEST(SvgPlotTest, CheckerRefusesBrokenXmlAndCountsExternalReferences) {
  struct Row {
    const char* text;
    const char* key;
    int count;
  };
  const Row rows[] = {
      {"<?xml version=\"1.0\"?>\n<svg><polyline class=\"mos\" points=\"1,2 3,4\"/></svg>\n", "mos", 2},
      {"<svg><rect class=\"noreply\"/><rect class='noreply'></rect></svg>", "noreply", 2},
      {"<svg><text>a &lt; b &amp; c &#62; d</text></svg>", "parse_failed", 0},
      {"<svg><g></svg>", "parse_failed", 1},
      {"<svg><text>a < b</text></svg>", "parse_failed", 1},
      {"<svg><text>a & b</text></svg>", "parse_failed", 1},
      {"<svg x=\"1\" x=\"2\"/>", "parse_failed", 1},
      {"<svg x=1/>", "parse_failed", 1},
      {"<svg/><svg/>", "parse_failed", 1},
      {"<svg><script>run()</script><a href=\"x\"/><rect fill=\"url(#p)\" onload=\"f()\"/></svg>", "external", 4},
      {"<svg><style>@import 'x.css';</style><rect style=\"@import\"/></svg>", "external", 1},
  };
  for (const Row& row : rows) {
    std::map<std::string, int> c = svg_check::CountSvg(row.text);
    EXPECT_EQ(c[row.key], row.count) << row.text;
  }
}

std::vector<DetectRow> SampleRows(size_t n, size_t silent_from, size_t silent_to) {
  std::vector<DetectRow> rows;
  for (size_t i = 0; i < n; ++i) {
    DetectRow r;
    r.time_utc = "2026-12-24T12:00:00Z";
    r.elapsed_s = 11.0 + 10.0 * i;
    r.level = 6;
    r.reply = i < silent_from || i >= silent_to;
    r.q.avg_delay = r.reply ? static_cast<int32_t>(20 + i % 7) : 10000;
    r.q.max_delay = r.reply ? r.q.avg_delay + 5 : 10000;
    r.q.avg_jitter = r.reply ? static_cast<int32_t>(i % 3) : 10000;
    r.q.max_jitter = r.reply ? r.q.avg_jitter + 2 : 10000;
    r.q.avg_s_loss_rate = r.reply ? static_cast<int32_t>(i % 4) : 100;
    r.q.avg_r_loss_rate = r.reply ? 0 : 100;
    r.q.ttl_loss_s_seconds = static_cast<int32_t>(i);
    r.outage_seconds = r.reply ? static_cast<int32_t>(i % 2) : 10;
    if (r.reply) {
      CallQuality q = EstimateCallQuality(r.q.avg_delay, r.q.avg_jitter, r.q.avg_s_loss_rate, 0, DefaultCodec());
      r.r_factor = q.r;
      r.mos = q.mos;
    }
    rows.push_back(r);
  }
  return rows;
}

TEST(SvgPlotTest, ParsesAsXmlWithOnePointPerRowAndNothingExternal) {
  struct Shape {
    size_t rows, silent_from, silent_to;
  };
  for (Shape shape : {Shape{1, 1, 1}, Shape{50, 20, 23}, Shape{8640, 100, 200}, Shape{3, 0, 3}}) {
    std::vector<DetectRow> rows = SampleRows(shape.rows, shape.silent_from, shape.silent_to);
    const std::string path = TestTmp() + "/plot_" + std::to_string(::getpid()) + ".svg";
    ASSERT_TRUE(WriteSvg(path, rows, "a <run> & its \"title\""));
    std::map<std::string, int> c = CheckSvg(path);
    const int silent = static_cast<int>(shape.silent_to - shape.silent_from);
    const int n = static_cast<int>(shape.rows);
    EXPECT_EQ(c.count("parse_failed"), 0u) << shape.rows;
    EXPECT_EQ(c["external"], 0) << shape.rows;
    // Loss has a value in every row; delay, jitter and MOS skip rows without
    // a reply, which are drawn as a band in each of the four panels.
    for (const char* cls : {"loss-send", "loss-send-max", "loss-recv", "loss-recv-max", "outage"})
      EXPECT_EQ(c[cls], n) << cls << " " << shape.rows;
    for (const char* cls : {"delay-avg", "delay-max", "jitter-avg", "jitter-max", "mos"})
      EXPECT_EQ(c[cls] + silent, n) << cls << " " << shape.rows;
    EXPECT_EQ(c["noreply"], 4 * silent) << shape.rows;
    std::remove(path.c_str());
  }
}

TEST(SvgPlotTest, CsvRoundTripAndPlotCommand) {
  std::vector<DetectRow> rows = SampleRows(12, 4, 6);
  const std::string csv = TestTmp() + "/rows_" + std::to_string(::getpid()) + ".csv";
  const std::string svg = TestTmp() + "/rows_" + std::to_string(::getpid()) + ".svg";
  FILE* f = std::fopen(csv.c_str(), "w");
  ASSERT_NE(f, nullptr);
  WriteCsvHeader(f, true);
  for (const DetectRow& r : rows) WriteCsvRow(f, r);
  std::fclose(f);
  std::vector<DetectRow> back;
  std::string error;
  ASSERT_TRUE(ReadCsv(csv, &back, &error)) << error;
  ASSERT_EQ(back.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(back[i].reply, rows[i].reply) << i;
    EXPECT_EQ(back[i].q.avg_delay, rows[i].reply ? rows[i].q.avg_delay : 0) << i;
    EXPECT_EQ(back[i].q.ttl_loss_s_seconds, rows[i].q.ttl_loss_s_seconds) << i;
    EXPECT_EQ(back[i].outage_seconds, rows[i].outage_seconds) << i;
    EXPECT_NEAR(back[i].mos, rows[i].mos, 0.005) << i;
  }
  ToolResult r = RunTool("detect plot '" + csv + "' -o '" + svg + "'");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::map<std::string, int> c = CheckSvg(svg);
  EXPECT_EQ(c["mos"], 10);
  EXPECT_EQ(c["noreply"], 8);
  // "-o -" is standard output.
  ToolResult piped = RunTool("detect plot '" + csv + "' -o -", "", 60, true);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadWholeFile(svg));
  EXPECT_EQ(ReadWholeFile("-"), "");
  // A row that is cut short is named by its line.
  f = std::fopen(csv.c_str(), "a");
  std::fputs("2026-12-24T12:00:00Z,1.0,6\n", f);
  std::fclose(f);
  ToolResult bad = RunTool("detect plot '" + csv + "' -o '" + svg + "'");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.out.find(":14: not a result row"), std::string::npos) << bad.out;
  std::remove(csv.c_str());
  std::remove(svg.c_str());
}

}  // namespace

namespace {

// One result as a row; the MOS as the host computes it.
DetectRow Result(double elapsed_s, int32_t delay, int32_t max_delay, int32_t jitter, int32_t max_jitter,
                 int32_t loss, int32_t max_loss, int32_t outage) {
  DetectRow r;
  r.time_utc = "2026-12-24T12:00:00Z";
  r.elapsed_s = elapsed_s;
  r.level = 6;
  r.reply = true;
  r.q.avg_delay = delay;
  r.q.max_delay = max_delay;
  r.q.avg_jitter = jitter;
  r.q.max_jitter = max_jitter;
  r.q.avg_s_loss_rate = loss;
  r.q.max_s_loss_rate = max_loss;
  r.outage_seconds = outage;
  const double send = LossWithOutages(loss, outage);
  CallQuality q = EstimateCallQuality(delay, jitter, send, LossWithOutages(0, outage), DefaultCodec());
  r.r_factor = q.r;
  r.mos = q.mos;
  return r;
}

struct PlotCase {
  const char* name;
  std::vector<DetectRow> rows;
  std::vector<std::string> texts;  // pieces the picture must hold
};

std::vector<PlotCase> PlotCases() {
  std::vector<PlotCase> cases;
  // One cycle: the axis still runs from 0 to a round time, the point shows
  // as a dot, and the count is singular.
  cases.push_back({"one_row", {Result(11, 20, 25, 1, 3, 0, 0, 0)},
                   {"1 result, ", ">0<", ">10 s<", ">12 s<", "class=\"dot\""}});
  // A short run: ticks every 10 s.
  std::vector<DetectRow> five;
  for (int i = 0; i < 5; ++i) five.push_back(Result(11 + 10 * i, 30 + i, 40 + i, 2, 5, i, 2 * i, 0));
  cases.push_back({"round_ticks", five, {">10 s<", ">20 s<", ">30 s<", ">40 s<", ">50 s<", ">60 s<"}});
  // Jitter of at most 1 ms: gridlines every 0.2 ms, labelled with exactly
  // those values.
  cases.push_back({"fraction_labels",
                   {Result(11, 2, 2, 0, 1, 0, 0, 0), Result(21, 2, 2, 1, 1, 0, 0, 0)},
                   {">0.2<", ">0.4<", ">0.6<", ">0.8<", ">1.0<"}});
  // A worst second of 89 % beside a mean of 5 %, and 8 seconds without echo.
  cases.push_back({"worst_second",
                   {Result(11, 20, 30, 1, 2, 0, 0, 0), Result(21, 20, 30, 1, 2, 5, 89, 8),
                    Result(31, 20, 30, 1, 2, 0, 0, 0)},
                   {"class=\"loss-send-max\"", "class=\"outage\""}});
  // Everything zero: the lines lie above the frame's bottom edge.
  cases.push_back({"zero_lines", {Result(11, 0, 0, 0, 0, 0, 0, 0), Result(21, 0, 0, 0, 0, 0, 0, 0)}, {}});
  // Three hours: ticks in hours and minutes.
  cases.push_back({"long_run",
                   {Result(11, 20, 25, 1, 3, 0, 0, 0), Result(3611, 21, 25, 1, 3, 0, 0, 0),
                    Result(7211, 22, 25, 1, 3, 0, 0, 0), Result(10811, 20, 25, 1, 3, 0, 0, 0)},
                   {">30 min<", ">1 h<", ">1 h 30 min<", ">3 h<"}});
  return cases;
}

// Every coordinate of the drawing lies inside its own width and height.
void ExpectInsideItsSize(const std::string& svg, const std::string& name) {
  auto number_after = [&](const std::string& key, size_t at) { return std::atof(svg.c_str() + at + key.size()); };
  const size_t w_at = svg.find(" width=\"");
  const size_t h_at = svg.find(" height=\"");
  ASSERT_NE(h_at, std::string::npos);
  const double width = number_after(" width=\"", w_at), height = number_after(" height=\"", h_at);
  for (const char* key : {" x=\"", " x1=\"", " x2=\"", " cx=\""}) {
    for (size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
      const double v = number_after(key, at);
      EXPECT_TRUE(v >= 0 && v <= width) << name << key << v;
    }
  }
  for (const char* key : {" y=\"", " y1=\"", " y2=\"", " cy=\""}) {
    for (size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
      const double v = number_after(key, at);
      // A text's y is its baseline; its descenders need a few pixels more.
      EXPECT_TRUE(v >= 0 && v <= height - 4) << name << key << v;
    }
  }
}

// Each case is kept as a small picture in tests/tools/golden, looked at in
// a browser when it was made. VEX_UPDATE_GOLDEN=1 writes them anew.
TEST(SvgPlotTest, PicturesMatchTheirGoldenFiles) {
  for (const PlotCase& c : PlotCases()) {
    const std::string svg = RenderSvg(c.rows, std::string("case ") + c.name);
    const std::string path = std::string(VEX_SOURCE_DIR) + "/tests/tools/golden/plot_" + c.name + ".svg";
    if (std::getenv("VEX_UPDATE_GOLDEN") != nullptr) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr) << path;
      std::fwrite(svg.data(), 1, svg.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(svg, ReadWholeFile(path)) << c.name;
    EXPECT_EQ(svg_check::CountSvg(svg).count("parse_failed"), 0u) << c.name;
    ExpectInsideItsSize(svg, c.name);
    for (const std::string& piece : c.texts) EXPECT_NE(svg.find(piece), std::string::npos) << c.name << " " << piece;
  }
}

// The zero line is drawn after the frame and above its bottom edge.
TEST(SvgPlotTest, ZeroLineLiesAboveTheAxis) {
  const std::string svg = RenderSvg({Result(11, 0, 0, 0, 0, 0, 0, 0), Result(21, 0, 0, 0, 0, 0, 0, 0)}, "zero");
  const size_t frame = svg.find("fill=\"none\" stroke=\"#888888\"");
  const size_t line = svg.find("<polyline class=\"delay-avg\"");
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(line, std::string::npos);
  EXPECT_LT(frame, line);
  // The first panel's frame ends at y 220 (70 + 150); the line lies 4 above.
  EXPECT_NE(svg.find("points=\"386.8,216.0 674.8,216.0\"", line), std::string::npos) << svg.substr(line, 200);
}

}  // namespace

namespace {

// What a table row says below itself, and the loss its MOS uses.
TEST(DetectRowsTest, NotesAndTheLossOfTheEstimate) {
  struct Row {
    int32_t outage;
    bool sending_known;
    uint32_t asked, sent;
    double sending_s;
    double loss_for_mos;  // with a mean loss of 5 %
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {0, true, 52430, 52430, 10.0, 5, {}},
      {0, true, 52430, 51382, 10.2, 5, {}},  // 2 % short and 2 % long: still reached
      {8, true, 52430, 52430, 10.0, 81, {"no echo at all in 8 of 10 s (counted in the loss)"}},
      {0, true, 52430, 45012, 10.0, 5, {"rate not reached: 45012 of 52430 probes, sent in 10.0 s instead of 10 s"}},
      {0, true, 52430, 52430, 12.6, 5, {"rate not reached: 52430 of 52430 probes, sent in 12.6 s instead of 10 s"}},
      {1, false, 0, 0, 0, 14.5, {"no echo at all in 1 of 10 s (counted in the loss)"}},
  };
  for (const Row& row : rows) {
    Json::Value p(Json::objectValue);
    p["current_level"] = 6;
    p["avg_send_loss_rate"] = 5;
    p["max_send_loss_rate"] = 40;
    DetectRow r = RowFromNotification(p, DefaultCodec(), row.outage);
    r.have_record = row.sending_known;
    r.rec.probes_asked = row.asked;
    r.rec.probes_sent = row.sent;
    r.rec.span_ms = static_cast<uint32_t>(row.sending_s * 1000 + 0.5);
    EXPECT_TRUE(r.reply);
    EXPECT_EQ(r.outage_seconds, row.outage);
    EXPECT_DOUBLE_EQ(r.mos_loss_pct, row.loss_for_mos) << row.outage;
    EXPECT_NEAR(r.mos, MosFromR(EModelR(0, 0, row.loss_for_mos, DefaultCodec())), 1e-9);
    EXPECT_EQ(RowNotes(r), row.notes) << row.outage << " " << row.sent << " " << row.sending_s;
  }
  // Without an outage the estimate is the library's mean loss, as before.
  EXPECT_DOUBLE_EQ(LossWithOutages(7, 0), 7);
  EXPECT_DOUBLE_EQ(LossWithOutages(0, 10), 100);
}

}  // namespace

namespace {

// A row without reply is drawn over the ten seconds it measured, not
// around the moment its result came: from the client's record, or, in a
// file without it, the ten seconds that end a second before the result.
TEST(SvgPlotBandTest, NoReplyBandCoversItsTenSeconds) {
  for (bool with_record : {true, false}) {
    std::vector<DetectRow> rows(3);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].elapsed_s = 11.0 + 10 * i;
      rows[i].reply = i != 1;
      rows[i].have_record = with_record;
      rows[i].rec.start_ms = static_cast<uint32_t>(10000 * i);
      rows[i].rec.span_ms = with_record ? 10000 : 0;
    }
    // 35 s of axis over 720 px: 10 s to 20 s is x 275.7, 205.7 wide.
    const std::string svg = RenderSvg(rows, "band");
    EXPECT_NE(svg.find("<rect class=\"noreply\" x=\"275.7\" y=\"70.0\" width=\"205.7\""), std::string::npos)
        << with_record;
  }
}

}  // namespace

namespace {

// Every figure of the field table comes back from the CSV file as --json
// wrote it; a file of before the record (fewer columns) still reads.
TEST(DetectRowsTest, EveryFieldSurvivesTheCsvFile) {
  DetectRow r;
  r.time_utc = "2026-12-24T12:00:00Z";
  r.elapsed_s = 11;
  r.level = 6;
  r.reply = true;
  r.have_record = true;
  r.rec.delay_samples = 1;
  double v = 1;
  for (const RowField& f : RowFields()) {
    if (f.set && f.decimals != -2) f.set(r, v += 1.25);
  }
  r.rec.steady_loss = true;
  r.rec.span_ms = 10000;
  r.rec.probes_asked = r.rec.probes_sent;
  const std::string csv = TestTmp() + "/fields_" + std::to_string(::getpid()) + ".csv";
  FILE* f = std::fopen(csv.c_str(), "w");
  ASSERT_NE(f, nullptr);
  WriteCsvHeader(f, true);
  WriteCsvRow(f, r);
  std::fclose(f);
  std::vector<DetectRow> back;
  std::string error;
  ASSERT_TRUE(ReadCsv(csv, &back, &error)) << error;
  ASSERT_EQ(back.size(), 1u);
  for (const RowField& field : RowFields())
    EXPECT_EQ(FieldJson(field, back[0]), FieldJson(field, r)) << field.name;

  f = std::fopen(csv.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("time_utc,elapsed_s,level,avg_delay_ms,max_delay_ms,avg_jitter_ms,max_jitter_ms,avg_send_loss_pct,"
             "max_send_loss_pct,avg_recv_loss_pct,max_recv_loss_pct,max_send_lost_run,max_recv_lost_run,"
             "send_loss_seconds_run_total,recv_loss_seconds_run_total,r_factor,mos,outage_seconds,avg_delay_us,"
             "max_delay_us,min_delay_us,median_delay_us,p95_delay_us\n"
             "2026-12-24T12:00:00Z,11.0,6,0,1,0,1,2,5,0,0,3,0,4,0,92.1,4.37,0,61,68,40,60,66\n",
             f);
  std::fclose(f);
  back.clear();
  ASSERT_TRUE(ReadCsv(csv, &back, &error)) << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].have_record);
  EXPECT_TRUE(back[0].have_delay_us());
  EXPECT_DOUBLE_EQ(back[0].fine_avg_delay_ms(), 0.061);
  EXPECT_EQ(back[0].q.avg_s_loss_rate, 2);
  EXPECT_DOUBLE_EQ(back[0].mos, 4.37);
  std::remove(csv.c_str());
}

}  // namespace
