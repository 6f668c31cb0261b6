// Rewriting the numbers that completely match type 1 maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digitmap_fixture.h"

namespace {

using digitmap_test::Describe;
using digitmap_test::DigitMapFixture;

struct RewriteCase {
  std::string map;
  std::string number;
  uint32_t code;
  std::string rewritten;  // empty: the record stays cleared
};

class DigitMapRewriteTest : public DigitMapFixture {
 protected:
  void Check(const std::vector<RewriteCase>& cases) {
    for (const RewriteCase& c : cases) {
      SCOPED_TRACE(Describe(DM_TYPE_REWRITE, c.map, c.number));
      const int32_t handle = Create(DM_TYPE_REWRITE, c.map);
      DigitMapResult result;
      memset(&result, 0x5A, sizeof result);
      EXPECT_EQ(c.code, vex_digitmap_match(handle, c.number.c_str(), &result));
      EXPECT_EQ(c.rewritten.size(), result.length);
      EXPECT_STREQ(c.rewritten.c_str(), result.pszNum);
      if (c.rewritten.empty()) {
        const DigitMapResult cleared = {};
        EXPECT_EQ(0, memcmp(&cleared, &result, sizeof result));
      }
      EXPECT_EQ('\0', result.pszNum[31]);
      vex_digitmap_destroy_handle(handle);
    }
  }
};

TEST_F(DigitMapRewriteTest, InsertReplaceAppend) {
  Check({
      {"9<0:00>xxx", "90123", DM_COMPLETE, "900123"},
      {"9<0:00>xxx", "9012", DM_PARTIAL, ""},
      {"<00:+>xxxx", "004912", DM_COMPLETE, "+4912"},
      {"<:0>[2-9]xxxxxx", "2345678", DM_COMPLETE, "02345678"},
      {"[2-9]<:0>xxx", "2123", DM_COMPLETE, "20123"},
      {"xxxx<:1>", "1234", DM_COMPLETE, "12341"},
      {"<[1]:2>", "1", DM_COMPLETE, "2"},
      {"<1:2:3>x", "15", DM_COMPLETE, "2:35"},      // the to text runs to the '>'
      {"<1:2>x<3:4>", "153", DM_COMPLETE, "253"},   // only the first group is used
      {"[1<2]:3>", "2", DM_COMPLETE, "3"},          // overlapping set and group
      {"a<b:c>x", "ab1", DM_COMPLETE, "cab1"},      // pieces matched as written
      {"A<B:C>x", "ab1", DM_COMPLETE, "aC1"},  // the number keeps its case
      {"<:9>xxx|1", "123", DM_COMPLETE, "9123"},
  });
}

TEST_F(DigitMapRewriteTest, AlternativesWithoutAGroupAreNotRewritten) {
  Check({
      {"<:9>xxx|1", "1", DM_COMPLETE, ""},
      {"<12>x", "123", DM_COMPLETE, ""},  // a group without ':'
      // An alternative never borrows the group of a later one...
      {"1|<:9>xxx", "1", DM_COMPLETE, ""},
      {"x|<:1>x", "5", DM_COMPLETE, ""},
      {"1|<:9>xxx", "123", DM_COMPLETE, "9123"},
      // ...nor a first group without ':' the to text of a second one.
      {"<12>x<3:4>", "1253", DM_COMPLETE, ""},
      {"x.T", "12", DM_COMPLETE_ON_TIMER, ""},  // only complete matches are rewritten
  });
}

TEST_F(DigitMapRewriteTest, LimitsOfTheNewNumber) {
  const std::string x15(15, 'x');
  const std::string x16(16, 'x');
  Check({
      // The to text is cut to 23 characters.
      {"<:123456789012345678901234>x", "5", DM_COMPLETE, "123456789012345678901235"},
      {x15 + "<:1234567890123456>", std::string(15, '1'), DM_COMPLETE,
       std::string(15, '1') + "1234567890123456"},
      // Sixteen kept and sixteen appended would be 32 characters.
      {x16 + "<:1234567890123456>", std::string(16, '1'), DM_COMPLETE, ""},
      // The kept prefix and the to text alone reach 32.
      {std::string(8, 'x') + "<:12345678901234567890123>", "12345678", DM_COMPLETE,
       "1234567812345678901234567890123"},
      {std::string(9, 'x') + "<:12345678901234567890123>", "123456789", DM_COMPLETE, ""},
  });
}

TEST_F(DigitMapRewriteTest, SplitGivesThePiecesOfTheMatchedAlternative) {
  struct Case {
    std::string source;
    uint32_t alt;
    std::string prefix;
    std::string prefix_group;
    std::string replacement;
  };
  for (const Case& c : std::vector<Case>{
           {"9<0:00>xxx", 0, "9", "90", "00"},
           {"1|2<3:4>5", 1, "2", "23", "4"},
           {"1|<:9>xxx", 0, "1", "1", ""},
           {"<12>x<3:4>", 0, "", "12", ""},
           {"a<b:c>x", 0, "a", "ab", "c"},
           {"<:123456789012345678901234>", 0, "", "", "12345678901234567890123"},
       }) {
    SCOPED_TRACE(c.source);
    DigitMap* map = DigitMapNew(DM_TYPE_REWRITE, c.source.c_str());
    ASSERT_NE(nullptr, map);
    map->m_matched_alt = c.alt;
    std::vector<char> prefix(c.source.size() + 1, 'z');
    std::vector<char> prefix_group(c.source.size() + 1, 'z');
    char replacement[DM_REPLACE_MAX + 1];
    DigitMapSplitGroup(map, prefix.data(), prefix_group.data(), replacement);
    EXPECT_STREQ(c.prefix.c_str(), prefix.data());
    EXPECT_STREQ(c.prefix_group.c_str(), prefix_group.data());
    EXPECT_STREQ(c.replacement.c_str(), replacement);
    DigitMapDestroy(map);
  }
}

TEST_F(DigitMapRewriteTest, AllocationFailureLeavesTheRecordCleared) {
  const int32_t handle = Create(DM_TYPE_REWRITE, "9<0:00>xxx");
  // Each allocation of the rewrite in turn: the two scratch texts, then the
  // first piece's map, its text, its pattern... all end without a rewrite.
  for (int countdown = 1; countdown <= 8; ++countdown) {
    SCOPED_TRACE(countdown);
    DigitMapResult result;
    memset(&result, 0x5A, sizeof result);
    DigitMapFailAllocForTest(countdown);
    EXPECT_EQ(DM_COMPLETE, vex_digitmap_match(handle, "90123", &result));
    DigitMapFailAllocForTest(0);
    const DigitMapResult cleared = {};
    EXPECT_EQ(0, memcmp(&cleared, &result, sizeof result));
  }
  DigitMapResult result;
  EXPECT_EQ(DM_COMPLETE, vex_digitmap_match(handle, "90123", &result));
  EXPECT_STREQ("900123", result.pszNum);
}

}  // namespace
