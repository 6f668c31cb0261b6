#include <gtest/gtest.h>

#include "detect/detect_client.h"

namespace {

TEST(DetectPacingTest, ProbesPerSecondAndIntervalOfEveryLevel) {
  struct Case {
    uint32_t len;
    bool continuous;
    uint32_t pps[6];
  };
  const Case cases[] = {
      {1200, false, {54, 109, 163, 218, 436, 873}},
      {1200, true, {55, 110, 164, 219, 437, 874}},
      {200, true, {328, 656, 984, 1311, 2622, 5243}},
  };
  for (const auto& c : cases) {
    for (uint8_t level = 0; level < 6; ++level) {
      EXPECT_EQ(detect_pps(level, c.len, c.continuous), c.pps[level])
          << "len " << c.len << " continuous " << c.continuous << " level " << int(level);
    }
  }
  const uint32_t normal_interval[5] = {18, 9, 6, 4, 2};
  for (uint8_t level = 0; level < 5; ++level)
    EXPECT_EQ(detect_interval(detect_pps(level, 1200, false)), normal_interval[level]);
}

TEST(DetectPacingTest, AdaptedGapFollowsTheLengthOfTheSecond) {
  struct Case {
    uint32_t interval, elapsed, next;
  };
  const Case cases[] = {
      {18, 1080, 16},  // a long second shortens the gap
      {18, 900, 19},   // a short one lengthens it
      {18, 1000, 18},
      {2, 1200, 1},   // 2 * 83 / 100 = 1
      {1, 1500, 1},   // 1 * 66 / 100 = 0, kept at 1
      {18, 0, 18},    // no time measured: unchanged
      {9, 250, 36},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_adapt_interval(c.interval, c.elapsed), c.next) << c.interval << " after " << c.elapsed << " ms";
}

TEST(DetectPacingTest, BurstPlanGroupsAndLeftovers) {
  struct Case {
    uint32_t pps, groups, per_group, mid_sleep_after, leftovers;
  };
  const Case cases[] = {
      {899, 0, 0, 0, 899},  // paced, not burst
      {900, 300, 3, 2, 0},     {984, 328, 3, 2, 0},     {1349, 449, 3, 2, 2},
      {1350, 675, 2, 0, 0},    {1311, 437, 3, 2, 0},    {1799, 899, 2, 0, 1},
      {1800, 360, 5, 3, 0},    {2249, 449, 5, 3, 4},    {2250, 750, 3, 0, 0},
      {2622, 874, 3, 0, 0},    {5243, 873, 6, 0, 5},
  };
  for (const auto& c : cases) {
    DetectBurstPlan p = detect_burst_plan(c.pps);
    EXPECT_EQ(p.groups, c.groups) << c.pps;
    EXPECT_EQ(p.per_group, c.per_group) << c.pps;
    EXPECT_EQ(p.mid_sleep_after, c.mid_sleep_after) << c.pps;
    EXPECT_EQ(p.leftovers, c.leftovers) << c.pps;
    EXPECT_EQ(p.groups * p.per_group + p.leftovers, c.pps) << c.pps;
  }
}

}  // namespace
