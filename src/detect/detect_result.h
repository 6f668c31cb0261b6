// One level's or cycle's result as the client keeps it for its host: the
// QosStat the callback received, byte for byte, and beside it the figures
// the host shows from the same tables: loss counted per probe and per
// direction, delay variation without truncation, the loss bursts and the
// facts of the sending.
//
// Contract:
// - The send thread fills one DetectResult per evaluated level or cycle,
//   just before it calls the callback with `stat`, from the tables the
//   client keeps anyway (never on the send path).
// - DetectClient::result(index, &out) copies result `index` (1 for the
//   first of the current or last run; 0 for the latest) in one call, under
//   a sequence count: `out` is always one whole record, never a mix of two.
//   It is false before the first result and for a result that is no longer
//   among the last DETECT_RESULTS_KEPT. Any thread, any time, lock-free.
// - The record is plain data (trivially copyable, fixed size); its member
//   names are stable: hosts, the metrics export and the tests read them.
// - Percentages are 0 to 100 with no truncation; `..._us` members are
//   microseconds of the client's clock; `..._ms` members milliseconds. A
//   figure without samples is 0 and its `..._samples` (or `echoes`) says so.
#ifndef VEX_DETECT_DETECT_RESULT_H_
#define VEX_DETECT_DETECT_RESULT_H_

#include <cstdint>
#include <type_traits>

#include "vex/vex_detect.h"

// The results a client keeps for its host: one who reads a little late
// still finds its own.
constexpr uint32_t DETECT_RESULTS_KEPT = 16;
// The gap length (received probes) that ends a loss burst, as RFC 3611
// recommends for voice.
constexpr uint32_t DETECT_BURST_GMIN = 16;

// The two-state (Gilbert-Elliott) view of one direction's loss sequence.
struct DetectBurstFigures {
  // G.107's BurstR: 1 for random loss, above 1 when losses cluster;
  // 1 / (p + q) with p = P(lost | previous arrived), q = P(arrived |
  // previous lost). 1 when the sequence has no loss.
  double burst_ratio;
  // RFC 3611 (Gmin 16): a burst runs from a lost probe to a lost probe
  // with fewer than Gmin probes arrived in a row inside it and holds at
  // least two losses; the gaps are the rest. Densities are the lost share
  // (%) of the probes in bursts and in gaps; durations their mean length.
  double burst_density_pct;
  double gap_density_pct;
  double burst_duration_ms;
  double gap_duration_ms;
  uint32_t bursts;  // how many bursts the sequence holds
};

// The round trips of a result counted in buckets whose upper bounds double
// from 50 us (bucket i holds round trips up to 50 us * 2^i, the last one
// those above 50 us * 2^19, about 26 s): what a monitoring system's latency
// histogram takes.
constexpr uint32_t DETECT_RTT_FIRST_BOUND_US = 50;
constexpr uint32_t DETECT_RTT_BOUNDS = 20;

struct DetectResult {
  uint32_t index;        // 1 for the run's first result; 0: no record
  uint32_t level;        // current_level of the callback (1 to 6)
  uint32_t total_level;  // total_level of the callback (5 or 6)
  QosStat stat;          // exactly what the callback received

  // The facts of the sending.
  uint32_t pps;             // probes per second of the level
  uint32_t probes_asked;    // probes its ten seconds ask for
  uint32_t start_ms;        // first probe, ms after the run's start
  uint32_t span_ms;         // how long sending its ten seconds took
  uint32_t silent_seconds;  // of its ten seconds, those without any echo
  // The server got fewer probes in every second by a steady share (within
  // 2 % of their mean in each second): what a cap at the server, not a
  // lossy path, looks like.
  bool steady_loss;

  // Loss counted per probe of its ten seconds (the tail probes of a normal
  // level enter no figure). Every probe sent is exactly one of: echoed,
  // lost_out (the server never had it: a later echo's history shows the
  // server's probes around it without it), lost_back (the server had it,
  // from a later echo's history; no echo came back), lost_unknown (no echo
  // and no history tells; a direction is never guessed).
  uint32_t probes_sent;
  uint32_t echoes;  // probes whose first echo came back
  uint32_t lost_out;
  uint32_t lost_back;
  uint32_t lost_unknown;
  // Echoes of a probe after its first one, counted and otherwise ignored.
  uint32_t duplicates;
  // lost_out and lost_unknown of probes_sent; lost_back of the probes the
  // server is known to have had (probes_sent - lost_out - lost_unknown).
  double loss_out_pct;
  double loss_back_pct;
  double loss_unknown_pct;
  // The longest runs of consecutive probes lost out, back or unknown,
  // counted over the whole ten seconds (an outage to the end included).
  uint32_t lost_run_out;
  uint32_t lost_run_back;
  uint32_t lost_run_unknown;

  // Delay: half the round trip on the client's clock (no clocks are
  // synchronised), over the probes whose echo came back.
  uint32_t delay_samples;
  uint32_t delay_mean_us;
  uint32_t delay_min_us;
  uint32_t delay_median_us;
  uint32_t delay_p95_us;        // nearest rank
  uint32_t delay_max_second_us;  // the largest of the seconds' means
  // The same probes' round trips per bucket (see DETECT_RTT_BOUNDS), and
  // their sum.
  uint32_t rtt_counts[DETECT_RTT_BOUNDS + 1];
  uint64_t rtt_sum_us;

  // Delay variation.
  // The library's per-probe jitter (client send gap against server
  // receive gap of consecutive probes the server had, pairs more than
  // 3000 ms apart left out), averaged over the whole result without
  // truncation. The server's times are whole ms: resolution 1 ms.
  double jitter_out_ms;
  uint32_t jitter_samples;
  // RFC 3550 interarrival jitter of the round trip (J += (|D| - J) / 16
  // over consecutive echoed probes), µs.
  uint32_t rtt_jitter_us;
  // RFC 3393 IPDV of the round trip (the change of round trip between
  // consecutive probes whose echoes both came back), absolute values,
  // nearest-rank median and percentiles, µs.
  uint32_t ipdv_samples;
  uint32_t ipdv_median_us;
  uint32_t ipdv_p95_us;
  uint32_t ipdv_p99_us;
  // One-way delay variation per direction from the two clocks' ms (their
  // offset cancels within one result): probes later than the fastest of
  // the result by more than DETECT_JITTER_BUFFER_MS. Counted as lost by a
  // fixed jitter buffer of that depth.
  uint32_t late_out;
  uint32_t late_back;

  // Bursts of the loss sequence per direction: out over every probe sent
  // (lost_out and lost_unknown lost), back over the probes the server had
  // or may have had (lost_back and lost_unknown lost).
  DetectBurstFigures burst_out;
  DetectBurstFigures burst_back;
};
static_assert(std::is_trivially_copyable<DetectResult>::value, "the record is copied word by word");

// The depth of the fixed jitter buffer that late_out and late_back assume.
constexpr uint32_t DETECT_JITTER_BUFFER_MS = 60;

#endif  // VEX_DETECT_DETECT_RESULT_H_
