// The two texts from outside that the /metrics endpoint reads itself: the
// [ADDR:]PORT of --metrics, and the scraper's Accept header, which picks the
// exposition format. Pure functions, so the fuzz target reaches them without
// a server.
#ifndef VEX_TOOLS_METRICS_ACCEPT_H_
#define VEX_TOOLS_METRICS_ACCEPT_H_

#include <cstdint>
#include <string>

// Where /metrics listens: a numeric address (never a name, so that the
// option sends no resolver query) and a port; 0 lets the system choose.
struct MetricsBind {
  std::string address = "127.0.0.1";
  bool ipv6 = false;
  uint16_t port = 0;
  // "127.0.0.1:9464" or "[::1]:9464", as civetweb's listening_ports takes it.
  std::string listen_text() const;
};

// "9464", "0.0.0.0:9464", "[::1]:9464" or "[::]:9464"; false with *error
// set for anything else (a name, an IPv6 address without brackets, a port
// out of 0 to 65535).
bool ParseMetricsBind(const std::string& text, MetricsBind* out, std::string* error);

// True when the Accept header asks for OpenMetrics (application/
// openmetrics-text, version 1.0.0 or 0.0.1 or none given) at a quality at
// least that of the text format. Wildcards count for the text format only:
// a browser or curl gets what Prometheus's own tools read as text.
bool AcceptWantsOpenMetrics(const char* accept);

#endif  // VEX_TOOLS_METRICS_ACCEPT_H_
