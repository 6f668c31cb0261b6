// The OpenMetrics text form of metric families, for a scraper that asks for
// it (Prometheus does by default); the exposition library writes only the
// older text format.
#ifndef VEX_TOOLS_METRICS_OPENMETRICS_H_
#define VEX_TOOLS_METRICS_OPENMETRICS_H_

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

inline constexpr const char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr const char kPrometheusTextType[] = "text/plain; version=0.0.4; charset=utf-8";

// Counters are named without "_total" in their metadata and with it on their
// samples; a family whose name ends in "_seconds" gets its UNIT line; the
// text ends with "# EOF".
std::string SerializeOpenMetrics(const std::vector<prometheus::MetricFamily>& families);

#endif  // VEX_TOOLS_METRICS_OPENMETRICS_H_
