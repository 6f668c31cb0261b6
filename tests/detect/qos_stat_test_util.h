// QosStat in tests: every member by name, whole-record comparison and a
// readable printout, so that a test compares every field, a new one too.
#ifndef VEX_TESTS_DETECT_QOS_STAT_TEST_UTIL_H_
#define VEX_TESTS_DETECT_QOS_STAT_TEST_UTIL_H_

#include <cstdint>
#include <ostream>

#include "vex/vex_detect.h"

// Every member, in the record's order.
inline constexpr int32_t QosStat::*kQosMembers[] = {
    &QosStat::avg_delay,           &QosStat::avg_jitter,          &QosStat::avg_s_loss_rate,
    &QosStat::avg_r_loss_rate,     &QosStat::max_delay,           &QosStat::max_jitter,
    &QosStat::max_s_loss_rate,     &QosStat::max_r_loss_rate,     &QosStat::srv_recv_num,
    &QosStat::cli_recv_num,        &QosStat::max_s_cont_loss_num, &QosStat::max_r_cont_loss_num,
    &QosStat::cur_s_cont_loss_num, &QosStat::cur_r_cont_loss_num, &QosStat::ttl_loss_s_seconds,
    &QosStat::ttl_loss_r_seconds,
};
static_assert(sizeof(kQosMembers) / sizeof(kQosMembers[0]) * sizeof(int32_t) == sizeof(QosStat),
              "every member of QosStat is listed");

// Each member its own value: `first` + its place in the record.
inline QosStat DistinctQosStat(int32_t first) {
  QosStat s{};
  int32_t v = first;
  for (int32_t QosStat::*m : kQosMembers) s.*m = v++;
  return s;
}

inline bool operator==(const QosStat& a, const QosStat& b) {
  for (int32_t QosStat::*m : kQosMembers) {
    if (a.*m != b.*m) return false;
  }
  return true;
}

inline void PrintTo(const QosStat& s, std::ostream* os) {
  *os << "{";
  for (int32_t QosStat::*m : kQosMembers) *os << (m == kQosMembers[0] ? "" : ", ") << s.*m;
  *os << "}";
}

#endif  // VEX_TESTS_DETECT_QOS_STAT_TEST_UTIL_H_
