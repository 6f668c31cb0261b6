// The /metrics endpoint of `vexcmpt detect server` and of a client run: what
// the detect command hands it, free of the exposition library's headers, so
// that a build without that library (Windows) compiles the same command and
// refuses the option instead.
#ifndef VEX_TOOLS_METRICS_HOST_H_
#define VEX_TOOLS_METRICS_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics_accept.h"

// What one client result adds to the client's series. The labels are the
// only ones the client's series carry: a fleet's series stay bounded by its
// targets, levels and codecs.
struct MetricsResult {
  std::string target;  // the server as given, "host:port"
  uint32_t level = 0;
  std::string codec;
  uint64_t probes_sent = 0;
  uint64_t lost_out = 0, lost_back = 0, lost_unknown = 0;
  uint64_t echoes = 0;
  // The result's round trips, counted per bucket of MetricsRttBounds() (not
  // cumulative), the last entry above every bound; empty when the library
  // gave none.
  std::vector<uint64_t> rtt_counts;
  double rtt_sum_s = 0;
  bool have_jitter = false;
  double jitter_out_s = 0;
  // A MOS and R-factor only for a result with echoes.
  bool have_quality = false;
  double mos = 0, r_factor = 0;
  uint32_t outage_s = 0;
};

// The round-trip histogram's upper bounds in seconds: 50 us doubling up to
// about 26 s (the library's buckets, detect_rtt_bucket).
const std::vector<double>& MetricsRttBounds();

// False in a build without the endpoint; the option is then refused with
// MetricsUnavailableReason().
bool MetricsBuiltIn();
const char* MetricsUnavailableReason();

// --metrics and --metrics-per-client as given.
struct MetricsOption {
  bool on = false;
  MetricsBind bind;
  bool per_client = false;
};

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Starts serving a client's series on `bind`; false with *error set.
  bool StartClient(const MetricsBind& bind, std::string* error);
  // Starts serving the echo server's series, read from the server at each
  // scrape; per client too with `per_client`.
  bool StartServer(const MetricsBind& bind, bool per_client, std::string* error);
  // Adds one client result. The host's result loop calls it; the serving
  // threads only read.
  void AddResult(const MetricsResult& r);
  // The port served, once started (the one the system chose for port 0).
  uint16_t port() const;
  // "http://127.0.0.1:9464/metrics"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

#endif  // VEX_TOOLS_METRICS_HOST_H_
