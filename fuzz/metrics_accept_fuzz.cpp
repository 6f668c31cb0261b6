// Arbitrary bytes as a scraper's Accept header and as the address of
// --metrics: never a crash or a read past the text, and every address taken
// is one the listener can be given back as text that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "metrics_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The header as civetweb hands it over: up to the first NUL.
  (void)AcceptWantsOpenMetrics(text.c_str());
  MetricsBind b;
  std::string error;
  if (ParseMetricsBind(text, &b, &error)) {
    MetricsBind again;
    if (!ParseMetricsBind(b.listen_text(), &again, &error)) std::abort();
    if (again.address != b.address || again.port != b.port || again.ipv6 != b.ipv6) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
