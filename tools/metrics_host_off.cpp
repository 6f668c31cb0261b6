// A build without the exposition library (the Windows cross-build): the
// detect command refuses --metrics with the reason below.
#include "metrics_host.h"

bool MetricsBuiltIn() { return false; }
const char* MetricsUnavailableReason() {
  return "--metrics is not available in this build (it needs prometheus-cpp, which the Windows build does not "
         "carry); run the endpoint on a Linux host, or read the results with --json";
}

struct MetricsEndpoint::Impl {};
MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() = default;
bool MetricsEndpoint::StartClient(const MetricsBind&, std::string* error) {
  *error = MetricsUnavailableReason();
  return false;
}
bool MetricsEndpoint::StartServer(const MetricsBind&, bool, std::string* error) {
  *error = MetricsUnavailableReason();
  return false;
}
void MetricsEndpoint::AddResult(const MetricsResult&) {}
uint16_t MetricsEndpoint::port() const { return 0; }
std::string MetricsEndpoint::url() const { return std::string(); }
