// The figures of a level or cycle result, one row each: the QosStat field,
// its member in the result notification, its label in the client's result
// traces, and the column and unit the command-line host shows it under.
// Every output of a result walks this list in its order, so a new figure is
// one row here.
#ifndef VEX_DETECT_DETECT_FIELDS_H_
#define VEX_DETECT_DETECT_FIELDS_H_

#include <cstddef>
#include <cstdint>

#include "vex/vex_detect.h"

struct QosField {
  int32_t QosStat::*field;
  const char* notify_member;  // in the notification's "param"
  const char* trace_label;    // "label:value" in the result traces
  const char* column;         // the host's CSV column
  const char* host_member;    // the host's --json member
  const char* unit;           // "ms", "%", "probes" or "s"
  // Counted over the whole of a continuous run rather than per cycle; the
  // normal run's result trace leaves these out.
  bool run_total;
};

inline constexpr QosField kQosFields[] = {
    {&QosStat::avg_delay, "avg_delay_time", "avg_delay", "avg_delay_ms", "avg_delay_ms", "ms", false},
    {&QosStat::max_delay, "max_delay_time", "max_delay", "max_delay_ms", "max_delay_ms", "ms", false},
    {&QosStat::avg_jitter, "avg_jitter_time", "avg_jitter", "avg_jitter_ms", "avg_jitter_ms", "ms", false},
    {&QosStat::max_jitter, "max_jitter_time", "max_jitter", "max_jitter_ms", "max_jitter_ms", "ms", false},
    {&QosStat::avg_s_loss_rate, "avg_send_loss_rate", "avg_s_loss_rate", "avg_send_loss_pct",
     "avg_send_loss_pct", "%", false},
    {&QosStat::max_s_loss_rate, "max_send_loss_rate", "max_s_loss_rate", "max_send_loss_pct",
     "max_send_loss_pct", "%", false},
    {&QosStat::avg_r_loss_rate, "avg_recv_loss_rate", "avg_r_loss_rate", "avg_recv_loss_pct",
     "avg_recv_loss_pct", "%", false},
    {&QosStat::max_r_loss_rate, "max_recv_loss_rate", "max_r_loss_rate", "max_recv_loss_pct",
     "max_recv_loss_pct", "%", false},
    {&QosStat::max_s_cont_loss_num, "max_send_cont_loss_pkts", "max_s_cont_loss_num", "max_send_lost_run_pkts",
     "max_send_lost_run_pkts", "probes", false},
    {&QosStat::max_r_cont_loss_num, "max_recv_cont_loss_pkts", "max_r_cont_loss_num", "max_recv_lost_run_pkts",
     "max_recv_lost_run_pkts", "probes", false},
    {&QosStat::ttl_loss_s_seconds, "total_send_pkt_loss_seconds", "ttl_loss_s_seconds", "send_loss_seconds",
     "send_loss_seconds", "s", true},
    {&QosStat::ttl_loss_r_seconds, "total_recv_pkt_loss_seconds", "ttl_loss_r_seconds", "recv_loss_seconds",
     "recv_loss_seconds", "s", true},
};
inline constexpr size_t kQosFieldCount = sizeof(kQosFields) / sizeof(kQosFields[0]);

// Appends one result trace line, "<prefix>level:<level>" and ", label:value"
// for each figure (those counted over the run only `with_totals`), to the
// NUL-terminated text in `text` of `cap` bytes; a line that does not fit
// is left out, and what is there stays.
void DetectAppendResultTrace(char* text, size_t cap, const char* prefix, int level, const QosStat& r,
                             bool with_totals);

#endif  // VEX_DETECT_DETECT_FIELDS_H_
