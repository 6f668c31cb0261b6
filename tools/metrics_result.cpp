// The round-trip buckets, shared by every build: the host counts a result's
// round trips into them whether or not it serves /metrics.
#include <cstddef>

#include "metrics_host.h"

namespace {
constexpr size_t kRttBuckets = 20;
constexpr double kFirstBoundS = 50e-6;
}  // namespace

const std::vector<double>& MetricsRttBounds() {
  static const std::vector<double> bounds = [] {
    std::vector<double> b;
    double v = kFirstBoundS;
    for (size_t i = 0; i < kRttBuckets; ++i, v *= 2) b.push_back(v);
    return b;
  }();
  return bounds;
}

size_t MetricsRttBucket(uint64_t rtt_us) {
  // Bound i is 50 us * 2^i; the le rule puts a value equal to a bound in it.
  uint64_t bound_us = 50;
  for (size_t i = 0; i < kRttBuckets; ++i, bound_us *= 2) {
    if (rtt_us <= bound_us) return i;
  }
  return kRttBuckets;
}
