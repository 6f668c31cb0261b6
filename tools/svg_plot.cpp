#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr double kWidth = 960;
constexpr double kLeft = 70, kRight = 170;  // room for the y labels and the legend
constexpr double kPanelHeight = 150, kPanelGap = 46, kTop = 70;
// Values are drawn this far inside the frame, so a line at zero (or at the
// top) stays visible above the axis instead of under it.
constexpr double kPad = 4;
constexpr double kBottomRoom = 48;  // x labels and the axis caption

std::string Fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The time axis runs from the start of the run to a whole number of steps;
// a step is a round span, so every tick is a round time.
double TimeStep(double span) {
  static const double kSteps[] = {1,    2,    5,     10,    15,    20,    30,    60,    120,   300,
                                  600,  900,  1200,  1800,  3600,  7200,  10800, 21600, 43200, 86400};
  for (double step : kSteps) {
    if (std::ceil(span / step) <= 8) return step;
  }
  return 86400;
}

// "0", "30 s", "5 min", "2 h" or "1 h 30 min": seconds for steps under a
// minute, else whole minutes and hours (every step of a minute or more is a
// whole number of minutes).
std::string TimeLabel(double t, double step) {
  char buf[32];
  if (t == 0) return "0";
  if (step < 60) {
    std::snprintf(buf, sizeof(buf), "%.0f s", t);
    return buf;
  }
  const long long minutes = std::llround(t / 60);
  if (minutes < 60) {
    std::snprintf(buf, sizeof(buf), "%lld min", minutes);
  } else if (minutes % 60 == 0) {
    std::snprintf(buf, sizeof(buf), "%lld h", minutes / 60);
  } else {
    std::snprintf(buf, sizeof(buf), "%lld h %lld min", minutes / 60, minutes % 60);
  }
  return buf;
}

// A value step of 1, 2 or 5 times a power of ten that covers `span` in at
// most five steps.
double ValueStep(double span) {
  if (!(span > 0)) return 0.2;
  const double p = std::pow(10.0, std::floor(std::log10(span / 5)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (span / (m * p) <= 5 + 1e-9) return m * p;
  }
  return 10 * p;
}

// A gridline's label: the value itself, with as many decimals as the step
// has, so that "0.25" is never shown as "0.2".
std::string ValueLabel(double v, double step) {
  int decimals = 0;
  for (double scaled = step; decimals < 6 && std::fabs(scaled - std::round(scaled)) > 1e-6; scaled *= 10) ++decimals;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

// A line of a panel: the first of its figures that a row has, scaled to
// the panel's unit; a row with none of them breaks the line.
struct Series {
  const char* cls;
  const char* label;
  const char* colour;
  bool dashed;  // the worst second, beside the mean
  std::vector<std::pair<const char*, double>> figures;  // field name, scale
};

bool SeriesValue(const Series& se, const DetectRow& r, double* v) {
  for (const auto& f : se.figures) {
    const RowField& field = FieldNamed(f.first);
    if (!field.have(r)) continue;
    *v = field.get(r) * f.second;
    return true;
  }
  return false;
}

struct Panel {
  const char* title;
  const char* unit;
  std::vector<Series> series;
  double fixed_min, fixed_max, fixed_step;  // fixed_step 0: from the data
};

const std::vector<Panel>& Panels() {
  // The exact figures where a row has the client's record, else the
  // library's.
  static const std::vector<Panel> panels = {
      {"one-way delay (half the round trip)", "ms",
       {{"delay-avg", "mean", "#1f77b4", false, {{"avg_delay_us", 0.001}, {"avg_delay_ms", 1}}},
        {"delay-max", "worst second", "#1f77b4", true, {{"max_delay_us", 0.001}, {"max_delay_ms", 1}}}},
       0, 0, 0},
      {"jitter", "ms",
       {{"jitter-avg", "mean", "#2ca02c", false, {{"jitter_out_ms", 1}, {"avg_jitter_ms", 1}}},
        {"jitter-max", "worst second", "#2ca02c", true, {{"max_jitter_ms", 1}}}},
       0, 0, 0},
      {"loss", "%",
       {{"loss-send", "to server, mean", "#d62728", false, {{"loss_out_pct", 1}, {"avg_send_loss_pct", 1}}},
        {"loss-send-max", "worst second", "#d62728", true, {{"max_send_loss_pct", 1}}},
        {"loss-recv", "back, mean", "#ff7f0e", false, {{"loss_back_pct", 1}, {"avg_recv_loss_pct", 1}}},
        {"loss-recv-max", "worst second", "#ff7f0e", true, {{"max_recv_loss_pct", 1}}},
        {"loss-unknown", "way unknown", "#8c564b", false, {{"loss_unknown_pct", 1}}},
        {"outage", "time without echo", "#555555", false, {{"outage_seconds", 10}}}},
       0, 100, 20},
      {"estimated MOS", "", {{"mos", "MOS", "#9467bd", false, {{"mos", 1}}}}, 1, 5, 1},
  };
  return panels;
}

// The plot's frame: where time and each panel lie.
struct Frame {
  double plot_w = kWidth - kLeft - kRight;
  double t_max = 1, t_step = 1;
  double x_of(double t) const { return kLeft + std::clamp(t, 0.0, t_max) / t_max * plot_w; }
};

struct Scale {
  double top, bottom, vmin, vmax, step;
  double y_of(double v) const {
    return bottom - kPad - (std::clamp(v, vmin, vmax) - vmin) / (vmax - vmin) * (kPanelHeight - 2 * kPad);
  }
};

Scale PanelScale(const Panel& p, const std::vector<DetectRow>& rows, double top) {
  Scale sc{top, top + kPanelHeight, p.fixed_min, p.fixed_max, p.fixed_step};
  if (sc.step != 0) return sc;
  double m = 0, v = 0;
  for (const DetectRow& r : rows) {
    for (const Series& se : p.series) {
      if (SeriesValue(se, r, &v)) m = std::max(m, v);
    }
  }
  // An axis spans at least one unit.
  m = std::max(m, sc.vmin + 1);
  sc.step = ValueStep(m - sc.vmin);
  sc.vmax = sc.vmin + std::max(1.0, std::ceil((m - sc.vmin) / sc.step - 1e-9)) * sc.step;
  return sc;
}

// Rows without a reply, as bands over the ten seconds they measured.
void DrawNoReplyBands(std::string& s, const std::vector<DetectRow>& rows, const Frame& fr, const Scale& sc) {
  for (const DetectRow& r : rows) {
    if (r.reply) continue;
    double from = 0, to = 0;
    RowSpan(r, &from, &to);
    const double x0 = fr.x_of(from);
    const double x1 = std::max(fr.x_of(to), x0 + 3);
    s += "<rect class=\"noreply\" x=\"" + Fmt(x0) + "\" y=\"" + Fmt(sc.top) + "\" width=\"" + Fmt(x1 - x0) +
         "\" height=\"" + Fmt(kPanelHeight) + "\" fill=\"#f4c7c3\"/>\n";
  }
}

// Gridlines at whole steps, each labelled with its own value; the frame;
// the time ticks.
void DrawAxes(std::string& s, const Frame& fr, const Scale& sc) {
  const int lines = static_cast<int>(std::round((sc.vmax - sc.vmin) / sc.step));
  for (int g = 0; g <= lines; ++g) {
    const double v = sc.vmin + g * sc.step;
    const double y = sc.y_of(v);
    s += "<line x1=\"" + Fmt(kLeft) + "\" y1=\"" + Fmt(y) + "\" x2=\"" + Fmt(kLeft + fr.plot_w) + "\" y2=\"" + Fmt(y) +
         "\" stroke=\"#dddddd\"/>\n";
    s += "<text x=\"" + Fmt(kLeft - 6) + "\" y=\"" + Fmt(y + 4) + "\" text-anchor=\"end\">" + ValueLabel(v, sc.step) +
         "</text>\n";
  }
  s += "<rect x=\"" + Fmt(kLeft) + "\" y=\"" + Fmt(sc.top) + "\" width=\"" + Fmt(fr.plot_w) + "\" height=\"" +
       Fmt(kPanelHeight) + "\" fill=\"none\" stroke=\"#888888\"/>\n";
  const int ticks = static_cast<int>(std::round(fr.t_max / fr.t_step));
  for (int g = 0; g <= ticks; ++g) {
    const double t = g * fr.t_step;
    const double x = fr.x_of(t);
    s += "<line x1=\"" + Fmt(x) + "\" y1=\"" + Fmt(sc.bottom) + "\" x2=\"" + Fmt(x) + "\" y2=\"" +
         Fmt(sc.bottom + 4) + "\" stroke=\"#888888\"/>\n";
    const char* anchor = g == 0 ? "start" : g == ticks ? "end" : "middle";
    s += "<text x=\"" + Fmt(x) + "\" y=\"" + Fmt(sc.bottom + 16) + "\" text-anchor=\"" + anchor + "\">" +
         TimeLabel(t, fr.t_step) + "</text>\n";
  }
}

// One polyline point per row that has a value, drawn over the frame; a row
// without one breaks the line. A point with no neighbour on its line gets a
// dot, or it would not show. Then its legend entry.
void DrawSeries(std::string& s, const Series& se, size_t index, const std::vector<DetectRow>& rows, const Frame& fr,
                const Scale& sc) {
  const std::string dash = se.dashed ? "\" stroke-dasharray=\"5 3" : "";
  std::string points;
  size_t in_line = 0;
  double lone_x = 0, lone_y = 0;
  auto flush = [&]() {
    if (in_line == 1) {
      s += std::string("<circle class=\"dot\" cx=\"") + Fmt(lone_x) + "\" cy=\"" + Fmt(lone_y) +
           "\" r=\"2.5\" fill=\"" + se.colour + "\"/>\n";
    }
    if (!points.empty()) {
      s += std::string("<polyline class=\"") + se.cls + "\" fill=\"none\" stroke=\"" + se.colour + dash +
           "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
    }
    points.clear();
    in_line = 0;
  };
  for (const DetectRow& r : rows) {
    double v = 0;
    if (!SeriesValue(se, r, &v)) {
      flush();
      continue;
    }
    if (!points.empty()) points += ' ';
    lone_x = fr.x_of(r.elapsed_s);
    lone_y = sc.y_of(v);
    points += Fmt(lone_x) + "," + Fmt(lone_y);
    ++in_line;
  }
  flush();
  const double ly = sc.top + 14 + 16 * index;
  s += "<line x1=\"" + Fmt(kLeft + fr.plot_w + 12) + "\" y1=\"" + Fmt(ly - 4) + "\" x2=\"" +
       Fmt(kLeft + fr.plot_w + 32) + "\" y2=\"" + Fmt(ly - 4) + "\" stroke=\"" + se.colour + dash +
       "\" stroke-width=\"2\"/>\n";
  s += "<text x=\"" + Fmt(kLeft + fr.plot_w + 38) + "\" y=\"" + Fmt(ly) + "\">" + se.label + "</text>\n";
}

void DrawPanel(std::string& s, const Panel& p, const std::vector<DetectRow>& rows, const Frame& fr, double top) {
  const Scale sc = PanelScale(p, rows, top);
  s += "<g class=\"panel\">\n";
  s += "<text x=\"" + Fmt(kLeft) + "\" y=\"" + Fmt(top - 8) + "\" font-weight=\"bold\">" + p.title +
       (p.unit[0] != '\0' ? std::string(" (") + p.unit + ")" : std::string()) + "</text>\n";
  DrawNoReplyBands(s, rows, fr, sc);
  DrawAxes(s, fr, sc);
  for (size_t si = 0; si < p.series.size(); ++si) DrawSeries(s, p.series[si], si, rows, fr, sc);
  s += "</g>\n";
}

std::string Heading(const std::vector<DetectRow>& rows, const std::string& title) {
  std::string s = "<text x=\"" + Fmt(kLeft) + "\" y=\"24\" font-size=\"16\">" + Escape(title) + "</text>\n";
  std::string span = rows.empty()       ? "no results"
                     : rows.size() == 1 ? "1 result, " + rows.front().time_utc
                                        : std::to_string(rows.size()) + " results, " + rows.front().time_utc + " to " +
                                              rows.back().time_utc;
  return s + "<text x=\"" + Fmt(kLeft) + "\" y=\"42\" fill=\"#555555\">" + Escape(span) +
         "; red bands: no reply; dashed: the worst second</text>\n";
}

}  // namespace

std::string RenderSvg(const std::vector<DetectRow>& rows, const std::string& title) {
  const std::vector<Panel>& panels = Panels();
  const double last_bottom = kTop + panels.size() * kPanelHeight + (panels.size() - 1) * kPanelGap;
  const double height = last_bottom + kBottomRoom;
  Frame fr;
  double t_last = 0;
  for (const DetectRow& r : rows) t_last = std::max(t_last, r.elapsed_s);
  fr.t_step = TimeStep(std::max(t_last, 1.0));
  fr.t_max = std::max(1.0, std::ceil(t_last / fr.t_step)) * fr.t_step;

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fmt(kWidth) + "\" height=\"" + Fmt(height) +
       "\" viewBox=\"0 0 " + Fmt(kWidth) + " " + Fmt(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += Heading(rows, title);
  for (size_t pi = 0; pi < panels.size(); ++pi) DrawPanel(s, panels[pi], rows, fr, kTop + pi * (kPanelHeight + kPanelGap));
  s += "<text x=\"" + Fmt(kLeft + fr.plot_w / 2) + "\" y=\"" + Fmt(last_bottom + 38) +
       "\" text-anchor=\"middle\" fill=\"#555555\">time since the start of the run</text>\n";
  s += "</svg>\n";
  return s;
}

bool WriteSvg(const std::string& path, const std::vector<DetectRow>& rows, const std::string& title) {
  // Binary: the same bytes on every system, as on standard output.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::string doc = RenderSvg(rows, title);
  bool ok = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
  return std::fclose(f) == 0 && ok;
}
