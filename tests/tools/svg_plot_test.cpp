// The SVG picture of a run: well-formed XML, self-contained, one point per
// row, and the CSV file it is drawn from read back as written.
#include <cstdio>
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
