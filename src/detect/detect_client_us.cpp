// The client's microsecond view of a result's delay: the host's finer
// figures beside the library's whole milliseconds.
#include <algorithm>
#include <cstring>

#include "detect/detect_client.h"

uint32_t detect_rtt_bucket(uint32_t rtt_us) {
  uint64_t bound = DETECT_RTT_FIRST_BOUND_US;
  for (uint32_t i = 0; i < DETECT_RTT_BOUNDS; ++i, bound *= 2) {
    if (rtt_us <= bound) return i;
  }
  return DETECT_RTT_BOUNDS;
}

void DetectClient::delay_us_level(DetectDelayUs& out, const PktTimeRecord* table, const PktTimeUs* us, uint32_t count,
                                  uint32_t* scratch) {
  std::memset(&out, 0, sizeof(out));
  // The probes of the level's seconds; the tail probes of a normal level
  // enter no figure, as in the millisecond statistics.
  uint32_t n = count / DETECT_SECONDS_PER_LEVEL * DETECT_SECONDS_PER_LEVEL;
  if (n > DETECT_MAX_SEQ) n = DETECT_MAX_SEQ;
  uint32_t k = 0;
  uint64_t sum = 0;
  const uint32_t per = n / DETECT_SECONDS_PER_LEVEL;
  uint64_t second_sum = 0;
  uint32_t second_k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (per != 0 && i % per == 0 && second_k != 0) {
      out.max_second_us = std::max(out.max_second_us, static_cast<uint32_t>(second_sum / second_k));
      second_sum = 0;
      second_k = 0;
    }
    if (rec_get(table[i].valid_flag) == 0 || rec_get(table[i].client_recv_time) == 0) continue;
    const uint32_t sent = rec_get(us[i].send_us);
    const uint32_t back = rec_get(us[i].recv_us);
    if (sent == 0 || back == 0) continue;
    // Unsigned, so that the clock's wrap between the two readings is
    // harmless; a reading out of order (never from one clock) is left out.
    const uint32_t rtt = back - sent;
    if (static_cast<int32_t>(rtt) < 0) continue;
    ++out.rtt_counts[detect_rtt_bucket(rtt)];
    out.rtt_sum_us += rtt;
    scratch[k++] = rtt / 2;
    sum += rtt / 2;
    second_sum += rtt / 2;
    ++second_k;
  }
  if (second_k != 0) out.max_second_us = std::max(out.max_second_us, static_cast<uint32_t>(second_sum / second_k));
  out.samples = k;
  if (k == 0) return;
  out.mean_us = static_cast<uint32_t>(sum / k);
  out.min_us = *std::min_element(scratch, scratch + k);
  // Nearest rank: the median is the value of rank ceil(k / 2), the 95th
  // percentile that of rank ceil(0.95 k).
  const uint32_t median_rank = (k + 1) / 2;
  const uint32_t p95_rank = static_cast<uint32_t>((static_cast<uint64_t>(k) * 95 + 99) / 100);
  std::nth_element(scratch, scratch + (median_rank - 1), scratch + k);
  out.median_us = scratch[median_rank - 1];
  std::nth_element(scratch, scratch + (p95_rank - 1), scratch + k);
  out.p95_us = scratch[p95_rank - 1];
}
