// The client's series: the host's result loop adds each result; a scrape
// collects them. Counters only grow; the gauges hold the last result of
// their level. A scrape sees each result whole or not at all (never a MOS
// of 0 from a series just made, nor probes sent without their losses): one
// lock of its own, between the result loop and the serving threads only.
#ifndef VEX_TOOLS_METRICS_CLIENT_H_
#define VEX_TOOLS_METRICS_CLIENT_H_

#include <memory>
#include <mutex>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "metrics_host.h"

class ClientMetrics {
 public:
  ClientMetrics();
  void Add(const MetricsResult& r);
  // The families that have series (none before the first result).
  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<prometheus::Registry> m_registry;
  prometheus::Family<prometheus::Counter>& m_sent;
  prometheus::Family<prometheus::Counter>& m_lost;
  prometheus::Family<prometheus::Counter>& m_echoes;
  prometheus::Family<prometheus::Histogram>& m_rtt;
  prometheus::Family<prometheus::Gauge>& m_jitter;
  prometheus::Family<prometheus::Gauge>& m_mos;
  prometheus::Family<prometheus::Gauge>& m_r_factor;
  prometheus::Family<prometheus::Counter>& m_outage;
  prometheus::Family<prometheus::Counter>& m_results;
};

#endif  // VEX_TOOLS_METRICS_CLIENT_H_
