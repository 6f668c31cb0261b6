// The echo server's series: a snapshot of its counts, taken at each scrape,
// and the metric families made of it.
#ifndef VEX_TOOLS_METRICS_SERVER_H_
#define VEX_TOOLS_METRICS_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

struct MetricsServerSnapshot {
  uint64_t received = 0;  // every probe that came, answered or not
  uint64_t echoes = 0;
  uint64_t capped = 0;  // over a per-sender or the total cap
  uint64_t refused_not_allowed = 0, refused_table_full = 0;
  uint32_t clients = 0;  // places taken in the client table
  uint32_t threads = 0;
  // Filled only when the series per client are asked for: bounded by the
  // client table.
  struct Client {
    std::string address;  // "address:port"
    uint64_t echoes = 0, capped = 0;
  };
  std::vector<Client> per_client;
};

// Reads the running server (metrics_host.cpp); copies only, so the echo
// threads wait no longer than a copy of the table's counts takes.
MetricsServerSnapshot ReadServerSnapshot(bool per_client);
std::vector<prometheus::MetricFamily> ServerFamilies(const MetricsServerSnapshot& s, bool per_client);

#endif  // VEX_TOOLS_METRICS_SERVER_H_
