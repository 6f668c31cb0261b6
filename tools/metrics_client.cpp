#include "metrics_client.h"

#include <string>

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Labels;

ClientMetrics::ClientMetrics()
    : m_registry(std::make_shared<prometheus::Registry>()),
      m_sent(BuildCounter()
                 .Name("vexcmpt_probes_sent_total")
                 .Help("Probes sent in the results so far")
                 .Register(*m_registry)),
      m_lost(BuildCounter()
                 .Name("vexcmpt_probes_lost_total")
                 .Help("Probes without an echo: lost on the way out, on the way back, or where the echoes' "
                       "history cannot tell")
                 .Register(*m_registry)),
      m_echoes(BuildCounter()
                   .Name("vexcmpt_echoes_received_total")
                   .Help("Echoes of the results' probes that came back")
                   .Register(*m_registry)),
      m_rtt(BuildHistogram()
                .Name("vexcmpt_rtt_seconds")
                .Help("Round trip of every echo that came back")
                .Register(*m_registry)),
      m_jitter(BuildGauge()
                   .Name("vexcmpt_jitter_seconds")
                   .Help("Delay variation of the last result on the way to the server")
                   .Register(*m_registry)),
      m_mos(BuildGauge()
                .Name("vexcmpt_mos")
                .Help("Estimated MOS of the last result with echoes (1 to 4.5, ITU-T G.107 E-model)")
                .Register(*m_registry)),
      m_r_factor(BuildGauge()
                     .Name("vexcmpt_r_factor")
                     .Help("E-model R-factor of the last result with echoes (0 to 100)")
                     .Register(*m_registry)),
      m_outage(BuildCounter()
                   .Name("vexcmpt_outage_seconds_total")
                   .Help("Seconds in which no echo came back")
                   .Register(*m_registry)),
      m_results(BuildCounter()
                    .Name("vexcmpt_results_total")
                    .Help("Level or cycle results evaluated")
                    .Register(*m_registry)) {}

void ClientMetrics::Add(const MetricsResult& r) {
  std::lock_guard<std::mutex> guard(m_lock);
  const Labels base{{"target", r.target}, {"level", std::to_string(r.level)}, {"codec", r.codec}};
  auto with = [&base](const char* name, const char* value) {
    Labels l = base;
    l[name] = value;
    return l;
  };
  m_sent.Add(base).Increment(static_cast<double>(r.probes_sent));
  m_lost.Add(with("direction", "out")).Increment(static_cast<double>(r.lost_out));
  m_lost.Add(with("direction", "back")).Increment(static_cast<double>(r.lost_back));
  m_lost.Add(with("direction", "unknown")).Increment(static_cast<double>(r.lost_unknown));
  m_echoes.Add(base).Increment(static_cast<double>(r.echoes));
  m_outage.Add(base).Increment(r.outage_s);
  m_results.Add(base).Increment();
  const std::vector<double>& bounds = MetricsRttBounds();
  prometheus::Histogram& h = m_rtt.Add(base, bounds);
  if (r.rtt_counts.size() == bounds.size() + 1) {
    std::vector<double> counts(r.rtt_counts.begin(), r.rtt_counts.end());
    h.ObserveMultiple(counts, r.rtt_sum_s);
  }
  // A gauge without a figure in this result leaves the scrape, rather than
  // show the last result's value as if it were current.
  prometheus::Gauge& jitter = m_jitter.Add(with("direction", "out"));
  prometheus::Gauge& mos = m_mos.Add(base);
  prometheus::Gauge& r_factor = m_r_factor.Add(base);
  if (r.have_jitter) {
    jitter.Set(r.jitter_out_s);
  } else {
    m_jitter.Remove(&jitter);
  }
  if (r.have_quality) {
    mos.Set(r.mos);
    r_factor.Set(r.r_factor);
  } else {
    m_mos.Remove(&mos);
    m_r_factor.Remove(&r_factor);
  }
}

std::vector<prometheus::MetricFamily> ClientMetrics::Collect() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<prometheus::MetricFamily> out;
  for (prometheus::MetricFamily& f : m_registry->Collect()) {
    if (!f.metric.empty()) out.push_back(std::move(f));
  }
  return out;
}
