// The syntax check and the compilation of maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digitmap_fixture.h"

namespace {

using digitmap_test::DigitMapFixture;

std::string Alternatives(int count) {
  std::string text = "1";
  for (int i = 1; i < count; ++i) text += "|1";
  return text;
}

TEST(DigitMapSyntaxTest, AcceptsValidMaps) {
  const std::vector<std::string> valid = {
      "[2-9]xxxxxxx|011x.",
      "x.T",
      "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T",
      "[1-3-5]",
      "[x]",
      "1..",
      "1T.",
      "<:1>",
      "<12>",
      "<1:2:3>",
      "a|b",
      "ABCDabcd*#+xX",
      "[+1]",
      "[aBcD*#xX0-9]",
      "9<0:00>xxx|[2-9]xxxxxx",
      "1t",
      // A set and a group overlapping: accepted, and the matcher copes.
      "<[1:2]>",
      "[1<2:3]>",
      "[1<2]:3>",
      std::string(1000, '1'),
  };
  for (const std::string& text : valid) EXPECT_TRUE(DigitMapCheckSyntax(text.c_str())) << text;
}

TEST(DigitMapSyntaxTest, RefusesInvalidMapsAtTheFailingCharacter) {
  struct Case {
    std::string text;
    uint32_t position;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {"", 0, "empty map"},
      {std::string(1001, '1'), 1000, "map longer than 1000 characters"},
      {"|1", 0, "empty alternative"},
      {"1||2", 2, "empty alternative"},
      {"1|2|", 3, "'|' at the end"},
      {"[]", 0, "set empty or starting with '-'"},
      {"[-1]", 0, "set empty or starting with '-'"},
      {"[12-]", 3, "range needs two ascending digits"},
      {"[9-2]", 2, "range needs two ascending digits"},
      {"[5-5]", 2, "range needs two ascending digits"},
      {"[a-d]", 2, "range needs two ascending digits"},
      {"1-2", 1, "'-' outside a set"},
      {"[[1]]", 1, "'[' inside a set"},
      {"1]", 1, "']' without '['"},
      {".1", 0, "'.' or 'T' at the start of an alternative"},
      {"1|.2", 2, "'.' or 'T' at the start of an alternative"},
      {"T1", 0, "'.' or 'T' at the start of an alternative"},
      {"1|t", 2, "'.' or 'T' at the start of an alternative"},
      {"[1.]", 2, "'.' or 'T' inside a set"},
      {"[1T]", 2, "'.' or 'T' inside a set"},
      {"<>", 0, "empty group"},
      {"<<1>>", 1, "'<' inside a group"},
      {"<1:>", 2, "group deletes its text"},
      {"1>", 1, "'>' outside a group"},
      {"1:", 1, "':' outside a group"},
      {"[1|2]", 2, "'|' inside a set"},
      {"<1|2>", 2, "'|' inside a group"},
      {"e", 0, "character not allowed"},
      {"12 3", 2, "character not allowed"},
      {"1F", 1, "character not allowed"},
      {"[<1:2>]", 5, "'>' inside a set"},
      {"x<:1>[", 6, "set not closed"},
      {"<1:2", 4, "group not closed"},
  };
  for (const Case& c : cases) {
    DigitMapSyntaxError error{99, nullptr};
    EXPECT_FALSE(DigitMapCheckSyntax(c.text.c_str())) << c.text;
    ASSERT_FALSE(DigitMapCheckSyntaxAt(c.text.c_str(), &error)) << c.text;
    EXPECT_EQ(c.position, error.position) << c.text;
    ASSERT_NE(nullptr, error.rule) << c.text;
    EXPECT_STREQ(c.rule, error.rule) << c.text;
  }
}

TEST(DigitMapSyntaxTest, NullTextIsInvalid) {
  DigitMapSyntaxError error{99, nullptr};
  EXPECT_FALSE(DigitMapCheckSyntax(nullptr));
  EXPECT_FALSE(DigitMapCheckSyntaxAt(nullptr, &error));
  EXPECT_EQ(0u, error.position);
  EXPECT_STREQ("null text", error.rule);
}

TEST(DigitMapSyntaxTest, ReadsNoFurtherThanOneCharacterPastTheLimit) {
  // Not NUL-terminated: the check must stop after 1001 characters.
  std::vector<char> text(1001, '1');
  EXPECT_FALSE(DigitMapCheckSyntax(text.data()));
}

struct CompileCase {
  uint32_t type;
  std::string text;
  std::string pattern;
  std::vector<uint32_t> lengths;
};

std::vector<CompileCase> CompileCases() {
  return {
      {DM_TYPE_REWRITE, "<00:+>X.", "00x.", {4}},
      {DM_TYPE_REWRITE, "b<1:2>x<3:4>t", "B1x3T", {5}},
      {DM_TYPE_REWRITE, "9<0:00>xxx|[2-9]xxxxxx", "90xxx|[2-9]xxxxxx", {5, 11}},
      {DM_TYPE_PLAIN, "9<0:00>xxx|[2-9]xxxxxx", "9<0:00>xxx|[2-9]xxxxxx", {10, 11}},
      {DM_TYPE_PLAIN, "a|bT", "a|bT", {1, 2}},
      {DM_TYPE_REWRITE, "a|bT", "A|BT", {1, 2}},
      {DM_TYPE_REWRITE, "<:1>", "", {0}},
      {DM_TYPE_REWRITE, "<1:2:3>|[Xx]", "1|[xx]", {1, 4}},
      {DM_TYPE_REWRITE, "<[1:2]>", "[1", {2}},
      {DM_TYPE_PLAIN, Alternatives(20), Alternatives(20), std::vector<uint32_t>(20, 1)},
  };
}

TEST(DigitMapCompileTest, BuildsPatternAndAlternatives) {
  for (const CompileCase& c : CompileCases()) {
    SCOPED_TRACE(c.text);
    DigitMap* map = DigitMapNew(c.type, c.text.c_str());
    ASSERT_NE(nullptr, map);
    ASSERT_TRUE(DigitMapCompile(map));
    EXPECT_EQ(c.type, map->m_type);
    EXPECT_STREQ(c.pattern.c_str(), map->m_pattern);
    EXPECT_EQ(c.pattern.size(), map->m_pattern_len);
    if (c.type == DM_TYPE_REWRITE) {
      EXPECT_STREQ(c.text.c_str(), map->m_source);
    } else {
      EXPECT_EQ(nullptr, map->m_source);
    }
    ASSERT_EQ(c.lengths.size(), map->m_alt_count);
    const char* expected_start = map->m_pattern;
    for (size_t k = 0; k < c.lengths.size(); ++k) {
      const DigitMapAlt& alt = map->m_alts[k];
      EXPECT_EQ(c.lengths[k], alt.len) << "alternative " << k;
      EXPECT_EQ(expected_start, alt.text) << "alternative " << k;
      EXPECT_EQ(DM_UNSET, alt.result);
      EXPECT_EQ(0u, alt.length);
      EXPECT_EQ(0u, alt.pos);
      EXPECT_EQ(0u, alt.set_mask);
      expected_start = alt.text + alt.len + 1;
    }
    EXPECT_EQ(DM_UNSET, map->m_best_result);
    EXPECT_EQ(0u, map->m_best_length);
    EXPECT_EQ(0u, map->m_input_len);
    EXPECT_EQ(nullptr, map->m_input);
    DigitMapDestroy(map);
  }
}

TEST(DigitMapCompileTest, RefusesMoreThanTwentyAlternativesAndUnknownCharacters) {
  for (uint32_t type : {DM_TYPE_PLAIN, DM_TYPE_REWRITE}) {
    for (const std::string& text : {Alternatives(21), std::string("1e"), std::string("1 2")}) {
      SCOPED_TRACE(text);
      DigitMap* map = DigitMapNew(type, text.c_str());
      ASSERT_NE(nullptr, map);
      EXPECT_FALSE(DigitMapCompile(map));
      DigitMapDestroy(map);  // whatever was attached is released (ASan checks)
    }
  }
}

TEST(DigitMapCompileTest, BarInsideAToTextOfAnUncheckedTextCannotOverrunTheTable) {
  // Only the syntax check keeps bars out of a group's to text; compilation of
  // an unchecked text must still stay within its table.
  DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, "1<2:|>|3");
  ASSERT_NE(nullptr, map);
  EXPECT_FALSE(DigitMapCompile(map));
  DigitMapDestroy(map);
}

TEST(DigitMapCompileTest, AllocationFailuresAreReported) {
  // Type 1 compilation allocates the pattern, then the table.
  for (int countdown : {1, 2}) {
    DigitMap* map = DigitMapNew(DM_TYPE_REWRITE, "1<2:3>|4");
    ASSERT_NE(nullptr, map);
    DigitMapFailAllocForTest(countdown);
    EXPECT_FALSE(DigitMapCompile(map)) << countdown;
    DigitMapFailAllocForTest(0);
    DigitMapDestroy(map);
  }
  // The map object and its text copy.
  for (int countdown : {1, 2}) {
    DigitMapFailAllocForTest(countdown);
    EXPECT_EQ(nullptr, DigitMapNew(DM_TYPE_PLAIN, "123")) << countdown;
    DigitMapFailAllocForTest(0);
  }
}

TEST(DigitMapCompileTest, ResetFreesAndClearsEverything) {
  DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, "1|2");
  ASSERT_NE(nullptr, map);
  ASSERT_TRUE(DigitMapCompile(map));
  DigitMapReset(map);
  EXPECT_EQ(DM_UNSET, map->m_best_result);
  EXPECT_EQ(DM_TYPE_REWRITE, map->m_type);
  EXPECT_EQ(nullptr, map->m_alts);
  EXPECT_EQ(nullptr, map->m_pattern);
  EXPECT_EQ(nullptr, map->m_source);
  EXPECT_EQ(0u, map->m_alt_count);
  EXPECT_EQ(0u, map->m_pattern_len);
  EXPECT_EQ(0u, map->m_matched_alt);
  DigitMapDestroy(map);
}

TEST(DigitMapCompileTest, CharacterCodes) {
  const char* digits = "0123456789";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i, DigitMapCharCode(digits[i]));
  const char* letters = "ABCDEF";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(10 + i, DigitMapCharCode(letters[i]));
  EXPECT_EQ(14, DigitMapCharCode('*'));
  EXPECT_EQ(15, DigitMapCharCode('#'));
  EXPECT_EQ(16, DigitMapCharCode('T'));
  for (char c : {'a', 'x', 'G', '+', '[', '\0', 't'}) EXPECT_EQ(-1, DigitMapCharCode(c)) << c;
}

}  // namespace
