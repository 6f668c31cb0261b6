// Matching numbers against compiled maps through the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digitmap_fixture.h"

namespace {

using digitmap_test::Describe;
using digitmap_test::DigitMapFixture;

const char* const kEight = "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T";

struct MatchCase {
  std::string map;
  std::string number;
  uint32_t code;
  uint32_t length;
  uint32_t type = DM_TYPE_PLAIN;
};

class DigitMapMatchTest : public DigitMapFixture {
 protected:
  void Check(const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
      SCOPED_TRACE(Describe(c.type, c.map, c.number));
      const int32_t handle = Create(c.type, c.map);
      DigitMapResult result;
      memset(&result, 0x5A, sizeof result);
      EXPECT_EQ(c.code, vex_digitmap_match(handle, c.number.c_str(), &result));
      if (c.type == DM_TYPE_PLAIN) {
        EXPECT_EQ(c.length, result.length);
      }
      EXPECT_STREQ("", result.pszNum);
      vex_digitmap_destroy_handle(handle);
    }
  }
};

TEST_F(DigitMapMatchTest, LiteralsAndAnyDigit) {
  Check({
      {"123", "1", DM_PARTIAL, 1},
      {"123", "12", DM_PARTIAL, 2},
      {"123", "123", DM_COMPLETE, 3},
      {"123", "124", DM_NO_MATCH, 2},
      {"123", "1234", DM_NO_MATCH, 3},  // complete before the number ended
      {"123", "5", DM_NO_MATCH, 0},
      {"*#+", "*#+", DM_COMPLETE, 3},
      {"A", "a", DM_COMPLETE, 1},  // input letters are upper-cased
      {"A", "A", DM_COMPLETE, 1},
      {"xx", "12", DM_COMPLETE, 2},
      {"xx", "1a", DM_NO_MATCH, 1},
      {"x", "*", DM_NO_MATCH, 0},
      {"X", "7", DM_COMPLETE, 1},
  });
}

TEST_F(DigitMapMatchTest, SetsAndTheirCharacterCodes) {
  Check({
      {"[2-5]", "2", DM_COMPLETE, 1},
      {"[2-5]", "4", DM_COMPLETE, 1},
      {"[2-5]", "5", DM_COMPLETE, 1},
      {"[2-5]", "6", DM_NO_MATCH, 0},
      {"[1-3-5]", "4", DM_COMPLETE, 1},
      {"[x]", "7", DM_COMPLETE, 1},
      {"[ab]", "B", DM_COMPLETE, 1},
      {"[+]", "+", DM_NO_MATCH, 0},  // '+' adds no member
      // '*' and 'E' share a code, as do '#' and 'F'.
      {"[*]", "E", DM_COMPLETE, 1},
      {"[*]", "e", DM_COMPLETE, 1},
      {"[*]", "*", DM_COMPLETE, 1},
      {"[#1]", "F", DM_COMPLETE, 1},
      {"[#1]", "#", DM_COMPLETE, 1},
      {"[12]x", "1", DM_PARTIAL, 1},
      {"[12]T", "2", DM_COMPLETE_ON_TIMER, 1},
  });
}

TEST_F(DigitMapMatchTest, RepetitionLookAheadsAndSkip) {
  Check({
      {"x.T", "1", DM_COMPLETE_ON_TIMER, 1},
      {"x.T", "12", DM_COMPLETE_ON_TIMER, 2},
      {"12.", "1", DM_COMPLETE, 1},
      {"12.", "12", DM_NO_MATCH, 1},
      {"xx.", "1", DM_PARTIAL, 1},
      {"xx.", "123", DM_PARTIAL, 3},
      {"1x.", "1", DM_COMPLETE, 1},
      {"1.", "1", DM_PARTIAL, 1},
      {"1.", "11", DM_PARTIAL, 2},
      {"1.", "15", DM_NO_MATCH, 1},
      {"1.5", "5", DM_COMPLETE, 1},
      {"1.5", "15", DM_COMPLETE, 2},
      {"1.5", "115", DM_COMPLETE, 3},
      {"1.5", "1155", DM_NO_MATCH, 3},
      {"x.#", "#", DM_COMPLETE, 1},
      {"x.#", "12#", DM_COMPLETE, 3},
      {"x.#", "12", DM_PARTIAL, 2},
      {"[12].T", "1", DM_COMPLETE_ON_TIMER, 1},
      {"[12].T", "11", DM_COMPLETE_ON_TIMER, 2},  // the '[' is the first character
      {"[12].T", "15", DM_NO_MATCH, 1},
      {"[12].5", "1", DM_PARTIAL, 1},
      {"[12].5", "15", DM_COMPLETE, 2},
      {"[12].[34]x", "33", DM_COMPLETE, 2},
      {"[12].[34]x", "0", DM_NO_MATCH, 0},
      {"1T.", "11", DM_COMPLETE_ON_TIMER, 2},  // the element before the timer repeats
      {"x+.", "1+", DM_PARTIAL, 2},
      {"x+.", "1++", DM_NO_MATCH, 2},  // a repeated '+' is not applied again
  });
}

TEST_F(DigitMapMatchTest, Timer) {
  Check({
      {"1T2", "1", DM_COMPLETE_ON_TIMER, 1},
      {"1T2", "12", DM_COMPLETE, 2},
      {"1T2", "13", DM_NO_MATCH, 1},
      {"1T", "1", DM_COMPLETE_ON_TIMER, 1},
      {"1T", "12", DM_NO_MATCH, 1},
      {"xT", "5", DM_COMPLETE_ON_TIMER, 1},
  });
}

TEST_F(DigitMapMatchTest, AlternativesFirstCompleteLowerCodeLongerLength) {
  Check({
      {"[2-9]xxxxxxx|011x.", "2", DM_PARTIAL, 1},
      {"[2-9]xxxxxxx|011x.", "2345678", DM_PARTIAL, 7},
      {"[2-9]xxxxxxx|011x.", "23456789", DM_COMPLETE, 8},
      {"[2-9]xxxxxxx|011x.", "01", DM_PARTIAL, 2},
      {"[2-9]xxxxxxx|011x.", "011", DM_COMPLETE, 3},
      {"[2-9]xxxxxxx|011x.", "0114", DM_NO_MATCH, 3},
      {kEight, "0", DM_COMPLETE_ON_TIMER, 1},
      {kEight, "00", DM_COMPLETE_ON_TIMER, 2},
      {kEight, "1", DM_PARTIAL, 1},
      {kEight, "1234", DM_COMPLETE, 4},
      {kEight, "12345", DM_NO_MATCH, 4},
      {kEight, "*12", DM_COMPLETE, 3},
      {kEight, "#1", DM_PARTIAL, 2},
      {kEight, "9011", DM_COMPLETE_ON_TIMER, 4},
      {kEight, "90114", DM_COMPLETE_ON_TIMER, 5},
      {kEight, "911234567890", DM_COMPLETE, 12},
      {"1|12", "12", DM_COMPLETE, 2},
      {"19|1234", "123", DM_PARTIAL, 3},
      {"1234|19", "195", DM_NO_MATCH, 2},
  });
}

TEST_F(DigitMapMatchTest, EmptyNumberGivesUnsetForBothTypes) {
  Check({{"x.", "", DM_UNSET, 0}, {"<:1>x", "", DM_UNSET, 0, DM_TYPE_REWRITE}});
}

TEST_F(DigitMapMatchTest, PlainMapsKeepLowercaseAndGroupsAsWritten) {
  Check({
      {"a", "a", DM_NO_MATCH, 0},
      {"a", "A", DM_NO_MATCH, 0},
      {"1t", "1", DM_PARTIAL, 1},
      {"1t", "12", DM_NO_MATCH, 1},
      {"1<2:3>", "12", DM_NO_MATCH, 1},
      {"<:1>x", "5", DM_NO_MATCH, 0},
  });
}

TEST_F(DigitMapMatchTest, RewriteMapsFoldCaseAndMatchTheFromText) {
  // Codes only: the records of type 1 maps are the rewrite's business.
  Check({
      {"a", "a", DM_COMPLETE, 0, DM_TYPE_REWRITE},
      {"1t", "1", DM_COMPLETE_ON_TIMER, 0, DM_TYPE_REWRITE},
      {"9<0:00>xxx", "9012", DM_PARTIAL, 0, DM_TYPE_REWRITE},
      {"<:1>", "5", DM_UNSET, 0, DM_TYPE_REWRITE},  // the pattern is empty
  });
}

TEST_F(DigitMapMatchTest, OverlappingSetAndGroupIsAMismatchNotAnOverrun) {
  Check({
      {"<[1:2]>", "1", DM_NO_MATCH, 0, DM_TYPE_REWRITE},      // pattern "[1"
      {"<[1:2]>|5", "5", DM_COMPLETE, 0, DM_TYPE_REWRITE},    // "[1|5"
      {"<[1:2]>|[5]", "5", DM_COMPLETE, 0, DM_TYPE_REWRITE},  // the next set's ']' is not borrowed
      {"[1<2:3]>", "2", DM_NO_MATCH, 0, DM_TYPE_REWRITE},     // pattern "[12"
      {"<[1:2]>", "1", DM_NO_MATCH, 0},
  });
}

TEST_F(DigitMapMatchTest, ReportsWhichAlternativeMatched) {
  struct Case {
    std::string map;
    std::string number;
    uint32_t code;
    int32_t matched;
    int32_t best;
  };
  for (const Case& c : std::vector<Case>{
           {"1234|12", "12", DM_COMPLETE, 1, 1},
           {"12|1234", "12", DM_COMPLETE, 0, 0},
           {"19|1234", "123", DM_PARTIAL, -1, 1},
           {"1234|19", "195", DM_NO_MATCH, -1, 1},
           {kEight, "911234567890", DM_COMPLETE, 6, 6},
           {"x", "", DM_UNSET, -1, -1},
       }) {
    SCOPED_TRACE(c.map + " " + c.number);
    const int32_t handle = Create(DM_TYPE_PLAIN, c.map);
    DigitMapResult result;
    DigitMapMatchInfo info{7, 7};
    EXPECT_EQ(c.code, DigitMapMatchHandle(handle, c.number.c_str(), &result, &info));
    EXPECT_EQ(c.matched, info.matched_alt);
    EXPECT_EQ(c.best, info.best_alt);
    vex_digitmap_destroy_handle(handle);
  }
}

TEST_F(DigitMapMatchTest, MatchLeavesTheRegisteredMapUnchanged) {
  const int32_t handle = Create(DM_TYPE_PLAIN, kEight);
  DigitMapResult first;
  DigitMapResult again;
  EXPECT_EQ(DM_COMPLETE, vex_digitmap_match(handle, "1234", &first));
  EXPECT_EQ(DM_NO_MATCH, vex_digitmap_match(handle, "12345", &again));
  EXPECT_EQ(DM_COMPLETE, vex_digitmap_match(handle, "1234", &again));
  EXPECT_EQ(0, memcmp(&first, &again, sizeof first));
}

// The engine itself on unchecked patterns, as the rewrite hands it pieces:
// every read stays within the pattern (ASan checks the exact allocation).
TEST(DigitMapEngineTest, UncheckedPiecesStayWithinTheirText) {
  struct Case {
    const char* piece;
    const char* number;
    uint32_t code;
    uint32_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"[1", "1", DM_NO_MATCH, 0},
           {"[12", "1", DM_NO_MATCH, 0},
           {"1[", "11", DM_NO_MATCH, 1},
           {"x.[", "1", DM_PARTIAL, 1},
           {"1.", "1111", DM_PARTIAL, 4},
           {"[1].", "2", DM_NO_MATCH, 0},
           {"1-", "1", DM_COMPLETE, 1},  // a '-' is no element
           {"T", "1", DM_NO_MATCH, 0},
           {".", "1", DM_NO_MATCH, 0},
           {"9", "9999999999999999999999999999999999999999", DM_NO_MATCH, 1},
       }) {
    SCOPED_TRACE(std::string(c.piece) + " " + c.number);
    DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, c.piece);
    ASSERT_NE(nullptr, map);
    ASSERT_TRUE(DigitMapCompile(map));
    const DigitMapOutcome out = DigitMapMatchAll(map, c.number);
    EXPECT_TRUE(out.ran);
    EXPECT_EQ(c.code, out.result);
    EXPECT_EQ(c.length, out.length);
    DigitMapDestroy(map);
  }
}

TEST(DigitMapEngineTest, LooksAtTheFirstThirtyTwoCharactersOnly) {
  DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, "x.");
  ASSERT_NE(nullptr, map);
  ASSERT_TRUE(DigitMapCompile(map));
  const std::string number(40, '1');
  const DigitMapOutcome out = DigitMapMatchAll(map, number.c_str());
  EXPECT_EQ(DM_PARTIAL, out.result);
  EXPECT_EQ(32u, out.length);
  DigitMapDestroy(map);
}

}  // namespace
