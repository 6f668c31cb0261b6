#include "metrics_openmetrics.h"

#include <charconv>
#include <cmath>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The shortest text that reads back as `v`; +Inf, -Inf and NaN as the
// format spells them.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with an extra label (the bucket's le) when given.
std::string Labels(const std::vector<ClientMetric::Label>& labels, const char* extra_name = nullptr,
                   const std::string& extra_value = std::string()) {
  if (labels.empty() && extra_name == nullptr) return "";
  std::string out = "{";
  for (const ClientMetric::Label& l : labels) {
    if (out.size() > 1) out += ",";
    out += l.name + "=\"" + Escape(l.value) + "\"";
  }
  if (extra_name != nullptr) {
    if (out.size() > 1) out += ",";
    out += std::string(extra_name) + "=\"" + Escape(extra_value) + "\"";
  }
  return out + "}";
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Summary: return "summary";
    case MetricType::Untyped: break;
  }
  return "unknown";
}

void WriteSamples(std::string& out, const MetricFamily& f, const std::string& name) {
  for (const ClientMetric& m : f.metric) {
    switch (f.type) {
      case MetricType::Counter:
        out += name + "_total" + Labels(m.label) + " " + Number(m.counter.value) + "\n";
        break;
      case MetricType::Gauge:
        out += name + Labels(m.label) + " " + Number(m.gauge.value) + "\n";
        break;
      case MetricType::Untyped:
        out += name + Labels(m.label) + " " + Number(m.untyped.value) + "\n";
        break;
      case MetricType::Histogram: {
        bool inf = false;
        for (const ClientMetric::Bucket& b : m.histogram.bucket) {
          inf = inf || std::isinf(b.upper_bound);
          out += name + "_bucket" + Labels(m.label, "le", Number(b.upper_bound)) + " " +
                 std::to_string(b.cumulative_count) + "\n";
        }
        // The format wants the +Inf bucket, which is the count.
        if (!inf) {
          out += name + "_bucket" + Labels(m.label, "le", "+Inf") + " " + std::to_string(m.histogram.sample_count) +
                 "\n";
        }
        out += name + "_count" + Labels(m.label) + " " + std::to_string(m.histogram.sample_count) + "\n";
        out += name + "_sum" + Labels(m.label) + " " + Number(m.histogram.sample_sum) + "\n";
        break;
      }
      case MetricType::Summary:
        for (const ClientMetric::Quantile& q : m.summary.quantile) {
          out += name + Labels(m.label, "quantile", Number(q.quantile)) + " " + Number(q.value) + "\n";
        }
        out += name + "_count" + Labels(m.label) + " " + std::to_string(m.summary.sample_count) + "\n";
        out += name + "_sum" + Labels(m.label) + " " + Number(m.summary.sample_sum) + "\n";
        break;
    }
  }
}

}  // namespace

std::string SerializeOpenMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    std::string name = f.name;
    if (f.type == MetricType::Counter && EndsWith(name, "_total")) name.resize(name.size() - 6);
    out += "# TYPE " + name + " " + TypeName(f.type) + "\n";
    if (EndsWith(name, "_seconds")) out += "# UNIT " + name + " seconds\n";
    if (!f.help.empty()) out += "# HELP " + name + " " + Escape(f.help) + "\n";
    WriteSamples(out, f, name);
  }
  return out + "# EOF\n";
}
