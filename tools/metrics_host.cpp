// The /metrics endpoint: prometheus-cpp's metric families and text format,
// served by civetweb, the HTTP server prometheus-cpp's own exposer is built
// on. That exposer writes only the text format; a handler of our own on the
// same server lets a scraper that asks for OpenMetrics have it.
#include <CivetServer.h>

#include <functional>
#include <mutex>

#include <prometheus/text_serializer.h>

#include "detect_access.h"
#include "metrics_client.h"
#include "metrics_host.h"
#include "metrics_openmetrics.h"
#include "metrics_server.h"

bool MetricsBuiltIn() { return true; }
const char* MetricsUnavailableReason() { return ""; }

namespace {

// civetweb reports a failed bind through its log callback before the
// constructor throws; the message is kept for the host's error line.
std::mutex g_start_message_lock;
std::string g_start_message;

int KeepLogMessage(const mg_connection*, const char* message) {
  std::lock_guard<std::mutex> guard(g_start_message_lock);
  if (message != nullptr && g_start_message.empty()) g_start_message = message;
  return 1;  // handled: nothing on standard error
}

class MetricsHandler : public CivetHandler {
 public:
  explicit MetricsHandler(std::function<std::vector<prometheus::MetricFamily>()> collect)
      : m_collect(std::move(collect)) {}
  bool handleGet(CivetServer*, mg_connection* conn) override {
    const std::vector<prometheus::MetricFamily> families = m_collect();
    const bool open = AcceptWantsOpenMetrics(mg_get_header(conn, "Accept"));
    const std::string body = open ? SerializeOpenMetrics(families) : prometheus::TextSerializer().Serialize(families);
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              open ? kOpenMetricsType : kPrometheusTextType, body.size());
    mg_write(conn, body.data(), body.size());
    return true;
  }

 private:
  std::function<std::vector<prometheus::MetricFamily>()> m_collect;
};

}  // namespace

MetricsServerSnapshot ReadServerSnapshot(bool per_client) {
  MetricsServerSnapshot s;
  const ServerTotals t = DetectServerTotalsNow();
  s.received = t.received;
  s.echoes = t.echoed;
  s.capped = t.capped;
  s.refused_not_allowed = t.refused.not_allowed;
  s.refused_table_full = t.refused.table_full;
  s.clients = t.clients;
  s.threads = DetectServerThreads();
  if (per_client) {
    for (const ServerClientCount& c : DetectServerClients()) {
      if (c.echoed == 0 && c.capped == 0) continue;  // a refused sender holds no place
      s.per_client.push_back({c.client, c.echoed, c.capped});
    }
  }
  return s;
}

struct MetricsEndpoint::Impl {
  MetricsBind bind;
  uint16_t port = 0;
  ClientMetrics client;
  std::unique_ptr<MetricsHandler> handler;
  std::unique_ptr<CivetServer> server;

  bool Start(const MetricsBind& b, std::function<std::vector<prometheus::MetricFamily>()> collect,
             std::string* error) {
    bind = b;
    if (b.ipv6 && mg_check_feature(8) == 0) {
      *error = "--metrics: the HTTP library this vexcmpt uses (civetweb) was built without IPv6; give an IPv4 "
               "address";
      return false;
    }
    // Two threads: one slow scraper does not hold up another; nothing is
    // served from files.
    const std::vector<std::string> options{"listening_ports", b.listen_text(), "num_threads", "2",
                                           "request_timeout_ms", "10000"};
    CivetCallbacks callbacks;
    callbacks.log_message = KeepLogMessage;
    {
      std::lock_guard<std::mutex> guard(g_start_message_lock);
      g_start_message.clear();
    }
    try {
      server = std::make_unique<CivetServer>(options, &callbacks);
    } catch (const CivetException&) {
      std::lock_guard<std::mutex> guard(g_start_message_lock);
      *error = "cannot serve /metrics on " + b.listen_text() + " (the port is taken or not allowed; choose another)";
      if (!g_start_message.empty()) *error += ": " + g_start_message;
      return false;
    }
    handler = std::make_unique<MetricsHandler>(std::move(collect));
    server->addHandler("/metrics", handler.get());
    const std::vector<int> ports = server->getListeningPorts();
    port = ports.empty() ? b.port : static_cast<uint16_t>(ports[0]);
    return true;
  }
  ~Impl() {
    // The server's threads end before the handler and the series they read.
    if (server) server->close();
  }
};

MetricsEndpoint::MetricsEndpoint() : m_impl(std::make_unique<Impl>()) {}
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::StartClient(const MetricsBind& bind, std::string* error) {
  Impl* impl = m_impl.get();
  return impl->Start(bind, [impl] { return impl->client.Collect(); }, error);
}

bool MetricsEndpoint::StartServer(const MetricsBind& bind, bool per_client, std::string* error) {
  return m_impl->Start(bind, [per_client] { return ServerFamilies(ReadServerSnapshot(per_client), per_client); },
                       error);
}

void MetricsEndpoint::AddResult(const MetricsResult& r) { m_impl->client.Add(r); }

uint16_t MetricsEndpoint::port() const { return m_impl->port; }

std::string MetricsEndpoint::url() const {
  MetricsBind b = m_impl->bind;
  b.port = m_impl->port;
  return "http://" + b.listen_text() + "/metrics";
}
