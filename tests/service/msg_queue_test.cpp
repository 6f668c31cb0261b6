#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/osad_fault.h"
#include "service/msg_queue.h"

namespace {

std::string PopText(MsgRing& ring) {
  char* t = nullptr;
  if (!ring.Pop(&t)) return "<none>";
  std::string s(t);
  std::free(t);
  return s;
}

TEST(MsgRingTest, HoldsExactly1024Texts) {
  MsgRing ring;
  for (int i = 0; i < 1024; ++i) {
    std::string s = std::to_string(i);
    ASSERT_TRUE(ring.Push(s.data(), static_cast<uint32_t>(s.size())));
  }
  EXPECT_FALSE(ring.Push("x", 1));
  EXPECT_EQ(ring.Count(), 1024u);
  EXPECT_EQ(PopText(ring), "0");
  EXPECT_TRUE(ring.Push("x", 1));
  for (int i = 1; i < 1024; ++i) ASSERT_EQ(PopText(ring), std::to_string(i));
  EXPECT_EQ(PopText(ring), "x");
}

TEST(MsgRingTest, RefusesEmptyNullAndHugeLengths) {
  MsgRing ring;
  EXPECT_FALSE(ring.Push(nullptr, 3));
  EXPECT_FALSE(ring.Push("abc", 0));
  EXPECT_FALSE(ring.Push("abc", 0xFFFFFFFFu));
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(MsgRingTest, CopiesTheGivenLengthAndTerminates) {
  MsgRing ring;
  const char buf[11] = {'h', 'e', 'l', 'l', 'o', 'w', 'o', 'r', 'l', 'd', '!'};
  ASSERT_TRUE(ring.Push(buf, 5));
  char* t = nullptr;
  ASSERT_TRUE(ring.Pop(&t));
  EXPECT_EQ(std::string(t, 6), std::string("hello\0", 6));
  std::free(t);
}

TEST(MsgRingTest, PopFromEmptyLeavesOutPlace) {
  MsgRing ring;
  char marker = 0;
  char* out = &marker;
  EXPECT_FALSE(ring.Pop(&out));
  EXPECT_EQ(out, &marker);
  EXPECT_FALSE(ring.Pop(nullptr));
}

TEST(MsgRingTest, CountersWrapModulo2To32) {
  MsgRing ring;
  ring.SetCountersForTest(0xFFFFFFFFu - 600);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(ring.Push("a", 1));
    EXPECT_FALSE(ring.Push("b", 1));
    EXPECT_EQ(ring.Count(), 1024u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(PopText(ring), "a");
    EXPECT_EQ(PopText(ring), "<none>");
  }
}

TEST(MsgQueueTest, OutboundPushWorksWithoutMutex) {
  osad_fault::FailNext(osad_fault::kMutex, 2);
  MsgQueue q;
  osad_fault::Reset();
  EXPECT_FALSE(q.has_mutex());
  EXPECT_TRUE(q.PushOut("r", 1));
  char* t = nullptr;
  ASSERT_TRUE(q.PopOut(&t));
  EXPECT_STREQ(t, "r");
  std::free(t);
}

}  // namespace
