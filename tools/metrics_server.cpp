#include "metrics_server.h"

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

ClientMetric Sample(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

MetricFamily One(const char* name, const char* help, MetricType type, double v) {
  MetricFamily f = Family(name, help, type);
  f.metric.push_back(Sample(type, v));
  return f;
}

}  // namespace

std::vector<MetricFamily> ServerFamilies(const MetricsServerSnapshot& s, bool per_client) {
  const MetricType kCounter = MetricType::Counter, kGauge = MetricType::Gauge;
  std::vector<MetricFamily> out;
  out.push_back(One("vexcmpt_server_received_total", "Probes that came to the server, answered or not", kCounter,
                    static_cast<double>(s.received)));
  out.push_back(One("vexcmpt_server_echoes_total", "Probes echoed", kCounter, static_cast<double>(s.echoes)));
  out.push_back(One("vexcmpt_server_capped_total", "Probes not echoed: over a per-sender or the total cap",
                    kCounter, static_cast<double>(s.capped)));
  MetricFamily refused =
      Family("vexcmpt_server_refused_total", "Probes refused: sender outside the allow list, or client table full",
             kCounter);
  refused.metric.push_back(Sample(kCounter, static_cast<double>(s.refused_not_allowed), {{"reason", "not_allowed"}}));
  refused.metric.push_back(Sample(kCounter, static_cast<double>(s.refused_table_full), {{"reason", "table_full"}}));
  out.push_back(refused);
  out.push_back(One("vexcmpt_server_clients", "Clients holding a place in the table", kGauge, s.clients));
  out.push_back(One("vexcmpt_server_threads", "Sockets on the port, a thread each", kGauge, s.threads));
  if (per_client) {
    MetricFamily echoes = Family("vexcmpt_server_client_echoes_total",
                                 "Probes echoed to one client since it took its place", kCounter);
    MetricFamily capped = Family("vexcmpt_server_client_capped_total",
                                 "Probes of one client over a cap since it took its place", kCounter);
    for (const MetricsServerSnapshot::Client& c : s.per_client) {
      echoes.metric.push_back(Sample(kCounter, static_cast<double>(c.echoes), {{"client", c.address}}));
      capped.metric.push_back(Sample(kCounter, static_cast<double>(c.capped), {{"client", c.address}}));
    }
    if (!echoes.metric.empty()) {
      out.push_back(echoes);
      out.push_back(capped);
    }
  }
  return out;
}
