// The round-trip histogram's bounds: those the library counts a result's
// round trips into, in seconds.
#include "detect/detect_client.h"
#include "metrics_host.h"

const std::vector<double>& MetricsRttBounds() {
  static const std::vector<double> bounds = [] {
    std::vector<double> b;
    uint64_t us = DETECT_RTT_FIRST_BOUND_US;
    for (uint32_t i = 0; i < DETECT_RTT_BOUNDS; ++i, us *= 2) b.push_back(static_cast<double>(us) / 1e6);
    return b;
  }();
  return bounds;
}
