// The compiled matcher against the reference matcher over a generated table
// of maps and numbers: every code, length, record and alternative must be
// the same, through the export and through the engine alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "digitmap_differential.h"
#include "digitmap_fixture.h"
#include "digitmap_generate.h"
#include "digitmap/digitmap_tables.h"

namespace {

using digitmap_test::ByteSource;

struct DifferentialCase {
  std::string name;
  uint32_t type;
  uint32_t seed;
  int maps;
};

std::ostream& operator<<(std::ostream& os, const DifferentialCase& c) { return os << c.name; }

class DigitMapDifferentialTest : public digitmap_test::DigitMapFixture,
                                 public ::testing::WithParamInterface<DifferentialCase> {};

// Bytes for one map and its numbers, from a fixed seed: the same table on
// every run and every platform (the engine's raw output, no distribution).
std::vector<uint8_t> Bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() >> 24);
  return bytes;
}

TEST_P(DigitMapDifferentialTest, CompiledMatcherGivesWhatTheReferenceGives) {
  const DifferentialCase& c = GetParam();
  std::mt19937 rng(c.seed);
  int created = 0;
  int compared = 0;
  for (int m = 0; m < c.maps; ++m) {
    const std::vector<uint8_t> bytes = Bytes(rng, 4096);
    ByteSource in(bytes.data(), bytes.size());
    const std::string text = digitmap_test::GenerateMap(in);
    std::vector<std::string> numbers;
    for (int k = 0; k < 12; ++k) numbers.push_back(digitmap_test::GenerateNumber(in, text));
    ASSERT_EQ("", digitmap_test::DiffEngineAll(c.type, text, numbers));
    int32_t handle = -1;
    if (vex_digitmap_create_handle(c.type, text.c_str(), &handle) != DM_CREATE_OK) continue;
    ++created;
    for (const std::string& number : numbers) {
      const std::string diff = digitmap_test::DiffExport(c.type, text, handle, number);
      ASSERT_EQ("", diff);
      ++compared;
    }
    vex_digitmap_destroy_handle(handle);
  }
  // The generator must mostly make valid maps, or the table compares little.
  EXPECT_GT(created, c.maps / 3) << "maps that passed the check";
  RecordProperty("compared", compared);
}

INSTANTIATE_TEST_SUITE_P(Generated, DigitMapDifferentialTest,
                         ::testing::Values(DifferentialCase{"Plain", DM_TYPE_PLAIN, 1, 400},
                                           DifferentialCase{"PlainOtherSeed", DM_TYPE_PLAIN, 20261224, 400},
                                           DifferentialCase{"Rewrite", DM_TYPE_REWRITE, 2, 400},
                                           DifferentialCase{"RewriteOtherSeed", DM_TYPE_REWRITE, 77, 400}),
                         [](const ::testing::TestParamInfo<DifferentialCase>& info) { return info.param.name; });

// Maps a generator rarely makes, each against numbers around its edges.
TEST_F(DigitMapDifferentialTest, HandPickedMapsAgreeWithTheReference) {
  const std::vector<std::string> maps = {
      "0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T",
      "[2-9]xxxxxxx|011x.", "x.T", "1.5", "[12].[34]x", "1T2", "x.#", "12.", "1T.", "x+.", "xx.",
      "[1-3-5]", "1TT2", "[12]TT", "<[1:2]>|[5]", "[1<2:3]>", "[1<2]:3>", "9<0:00>xxx|[2-9]xxxxxx", "a<b:c>x",
      "<:123456789012345678901234>x", "[*#].[12]", "[0-9].[0-9].x", "x.x.x", "1.1.1", "[ab].B",
  };
  const std::vector<std::string> numbers = {"", "1", "11", "111", "1111", "12", "15", "155", "5", "2", "22",
                                            "3", "33", "*", "#", "E", "F", "a", "ab1", "90123", "9012",
                                            "911234567890", "9011", "90114", "0114", "1+", "1++",
                                            std::string(31, '5'), std::string(31, '1')};
  for (uint32_t type : {DM_TYPE_PLAIN, DM_TYPE_REWRITE}) {
    for (const std::string& text : maps) {
      int32_t handle = -1;
      const bool created = vex_digitmap_create_handle(type, text.c_str(), &handle) == DM_CREATE_OK;
      for (const std::string& number : numbers) {
        EXPECT_EQ("", digitmap_test::DiffEngine(type, text, number));
        if (created) {
          EXPECT_EQ("", digitmap_test::DiffExport(type, text, handle, number));
        }
      }
      if (created) vex_digitmap_destroy_handle(handle);
    }
  }
}

// Alternative k takes every digit but k, ten times over: which
// alternatives are still going on depends on the digits seen so far.
std::string EveryDigitButOne(int alternatives) {
  std::string text;
  for (int k = 0; k < alternatives; ++k) {
    std::string set = "[";
    if (k > 0) set += k == 1 ? std::string("0") : "0-" + std::to_string(k - 1);
    if (k < 9) set += k == 8 ? std::string("9") : std::to_string(k + 1) + "-9";
    set += ']';
    if (k > 0) text += '|';
    for (int e = 0; e < 10; ++e) text += set;
  }
  return text;
}

// With ten alternatives the automaton over all of them would need more than
// the few thousand states it may have. Such a map is matched alternative by
// alternative, with the same results.
TEST_F(DigitMapDifferentialTest, AMapTooLargeForOneAutomatonIsMatchedByItsAlternatives) {
  const std::string text = EveryDigitButOne(10);
  DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, text.c_str());
  ASSERT_NE(nullptr, map);
  ASSERT_TRUE(DigitMapCompile(map) && DigitMapBuildProgram(map));
  EXPECT_EQ(nullptr, map->m_program->product) << text;
  DigitMapDestroy(map);

  const int32_t handle = Create(DM_TYPE_PLAIN, text);
  std::mt19937 rng(5);
  for (int m = 0; m < 300; ++m) {
    std::string number;
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) number += static_cast<char>('0' + rng() % 10);
    ASSERT_EQ("", digitmap_test::DiffEngine(DM_TYPE_PLAIN, text, number));
    ASSERT_EQ("", digitmap_test::DiffExport(DM_TYPE_PLAIN, text, handle, number));
  }
}

// The export walks an automaton by byte where the map has one of up to 254
// states (a few hundred for twenty alternatives "k[2-9]xxxxxx.T"), and by
// class where its automaton has more (over a thousand for eight
// alternatives that each take every digit but one); both give what the
// reference gives.
TEST_F(DigitMapDifferentialTest, BothWalksOfTheAutomatonAgreeWithTheReference) {
  std::string twenty;
  for (int k = 0; k < 20; ++k) {
    // Piece by piece: GCC 12 at -O3 warns a false -Wrestrict on "|" + std::string.
    if (k > 0) twenty += '|';
    twenty += std::to_string(k);
    twenty += "[2-9]xxxxxx.T";
  }
  struct Walk {
    std::string text;
    bool by_byte;
  };
  // Eight alternatives of EveryDigitButOne: some 1,600 states.
  const Walk walks[] = {{"0T|00T|[1-7]xxx|8xxxxxxx|#xxxxxxx|*xx|91xxxxxxxxxx|9011x.T", true},
                        {twenty, true},
                        {EveryDigitButOne(8), false}};
  for (const Walk& walk : walks) {
    DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, walk.text.c_str());
    ASSERT_NE(nullptr, map);
    ASSERT_TRUE(DigitMapCompile(map) && DigitMapBuildProgram(map));
    EXPECT_NE(nullptr, map->m_program->product) << walk.text;
    EXPECT_EQ(walk.by_byte, map->m_program->byte_moves != nullptr) << walk.text;
    DigitMapDestroy(map);

    for (uint32_t type : {DM_TYPE_PLAIN, DM_TYPE_REWRITE}) {
      const int32_t handle = Create(type, walk.text);
      std::mt19937 rng(11);
      const char kKeys[] = "0123456789*#AT";
      for (int m = 0; m < 400; ++m) {
        std::string number;
        const size_t len = 1 + rng() % 14;
        for (size_t k = 0; k < len; ++k) number += kKeys[rng() % (m % 2 == 0 ? 10 : sizeof kKeys - 1)];
        ASSERT_EQ("", digitmap_test::DiffExport(type, walk.text, handle, number)) << walk.text;
      }
      vex_digitmap_destroy_handle(handle);
    }
  }
}

}  // namespace
