// A comparison is only worth what its reference is worth. This program links
// the whole engine (rules, tables, automaton, export) with a deliberately
// broken copy of the library's rule for a number that ends while an
// alternative is partial, in place of the real one, and runs the same
// comparisons as the differential test: they must find the fault. (The
// fault: a set's closing bracket counts no element, so that '1[2-5]' would be
// complete after '1'.)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "digitmap/digitmap_rules.h"
#include "digitmap_differential.h"
#include "digitmap_generate.h"

bool DigitMapRules::FinishesAt(uint32_t pos) const {
  if (At(pos) == '.') return false;
  uint32_t elements = 0;
  bool in_set = false;
  for (uint32_t k = pos; k < m_len && elements < 2; ++k) {
    const char c = At(k);
    if (c == '\0' || c == '|') break;
    if (c == '.') return false;
    if (c == '[') {
      in_set = true;
    } else if (c == ']') {
      in_set = false;  // the planted fault: the set is not counted
    } else if (c == '-' || c == 'T') {
      // counts nothing
    } else if (!in_set) {
      ++elements;
    }
  }
  return elements == 0;
}

namespace {

TEST(DigitMapPlantedFaultTest, TheComparisonWithTheReferenceFindsABrokenPartialRule) {
  // The case the fault was made for, through the engine and the export.
  EXPECT_NE("", digitmap_test::DiffEngine(DM_TYPE_PLAIN, "1[2-5]", "1"));
  int32_t handle = -1;
  ASSERT_EQ(DM_CREATE_OK, vex_digitmap_create_handle(DM_TYPE_PLAIN, "1[2-5]", &handle));
  EXPECT_NE("", digitmap_test::DiffExport(DM_TYPE_PLAIN, "1[2-5]", handle, "1"));
  vex_digitmap_destroy_handle(handle);

  // The differential test's generated table finds it on its own.
  std::mt19937 rng(1);
  int engine_differences = 0;
  int export_differences = 0;
  for (int m = 0; m < 400; ++m) {
    std::vector<uint8_t> bytes(4096);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() >> 24);
    digitmap_test::ByteSource in(bytes.data(), bytes.size());
    const std::string text = digitmap_test::GenerateMap(in);
    std::vector<std::string> numbers;
    for (int k = 0; k < 12; ++k) numbers.push_back(digitmap_test::GenerateNumber(in, text));
    for (const std::string& number : numbers)
      if (!digitmap_test::DiffEngine(DM_TYPE_PLAIN, text, number).empty()) ++engine_differences;
    if (vex_digitmap_create_handle(DM_TYPE_PLAIN, text.c_str(), &handle) != DM_CREATE_OK) continue;
    for (const std::string& number : numbers)
      if (!digitmap_test::DiffExport(DM_TYPE_PLAIN, text, handle, number).empty()) ++export_differences;
    vex_digitmap_destroy_handle(handle);
  }
  EXPECT_GT(engine_differences, 0);
  EXPECT_GT(export_differences, 0);
  RecordProperty("engine_differences", engine_differences);
  RecordProperty("export_differences", export_differences);
}

}  // namespace
