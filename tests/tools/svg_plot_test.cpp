// The SVG picture of a run: well-formed XML, self-contained, one point per
// row, and the CSV file it is drawn from read back as written.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "detect_rows.h"
#include "run_tool.h"
#include "svg_plot.h"

namespace {

// Runs the XML check script and gives its counts.
std::map<std::string, int> CheckSvg(const std::string& path) {
  std::map<std::string, int> counts;
  FILE* p = popen(("python3 '" SVG_CHECK_SCRIPT "' '" + path + "'").c_str(), "r");
  if (p == nullptr) return counts;
  char name[128];
  int n = 0;
  while (std::fscanf(p, "%127s %d", name, &n) == 2) counts[name] = n;
  if (pclose(p) != 0) counts["parse_failed"] = 1;
  return counts;
}

std::vector<DetectRow> SampleRows(size_t n, size_t silent_from, size_t silent_to) {
  std::vector<DetectRow> rows;
  for (size_t i = 0; i < n; ++i) {
    DetectRow r;
    r.time_utc = "2026-12-24T12:00:00Z";
    r.elapsed_s = 11.0 + 10.0 * i;
    r.level = 6;
    r.reply = i < silent_from || i >= silent_to;
    r.avg_delay_ms = r.reply ? static_cast<int32_t>(20 + i % 7) : 10000;
    r.max_delay_ms = r.reply ? r.avg_delay_ms + 5 : 10000;
    r.avg_jitter_ms = r.reply ? static_cast<int32_t>(i % 3) : 10000;
    r.max_jitter_ms = r.reply ? r.avg_jitter_ms + 2 : 10000;
    r.avg_send_loss_pct = r.reply ? static_cast<int32_t>(i % 4) : 100;
    r.avg_recv_loss_pct = r.reply ? 0 : 100;
    r.send_loss_seconds = static_cast<int32_t>(i);
    if (r.reply) {
      CallQuality q = EstimateCallQuality(r.avg_delay_ms, r.avg_jitter_ms, r.avg_send_loss_pct, 0, DefaultCodec());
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
    EXPECT_EQ(c["loss-send"], n) << shape.rows;
    EXPECT_EQ(c["loss-recv"], n) << shape.rows;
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
    EXPECT_EQ(back[i].avg_delay_ms, rows[i].reply ? rows[i].avg_delay_ms : 0) << i;
    EXPECT_EQ(back[i].send_loss_seconds, rows[i].send_loss_seconds) << i;
    EXPECT_NEAR(back[i].mos, rows[i].mos, 0.005) << i;
  }
  ToolResult r = RunTool("detect plot '" + csv + "' -o '" + svg + "'");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::map<std::string, int> c = CheckSvg(svg);
  EXPECT_EQ(c["mos"], 10);
  EXPECT_EQ(c["noreply"], 8);
  // A row that is cut short is named by its line.
  f = std::fopen(csv.c_str(), "a");
  std::fputs("2026-12-24T12:00:00Z,1.0,6\n", f);
  std::fclose(f);
  ToolResult bad = RunTool("detect plot '" + csv + "' -o '" + svg + "'");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find(":14: not a result row"), std::string::npos) << bad.out;
  std::remove(csv.c_str());
  std::remove(svg.c_str());
}

}  // namespace
