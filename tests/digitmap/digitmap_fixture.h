// Shared helpers of the digit map tests: every test starts and ends with an
// empty registry and no armed allocation failure.
#ifndef VEX_TESTS_DIGITMAP_DIGITMAP_FIXTURE_H_
#define VEX_TESTS_DIGITMAP_DIGITMAP_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"
#include "vex/vex_digitmap.h"

namespace digitmap_test {

class DigitMapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DigitMapFailAllocForTest(0);
    DigitMapReleaseAll();
  }
  void TearDown() override {
    DigitMapFailAllocForTest(0);
    DigitMapReleaseAll();
  }

  // Creates a map that must be valid; its handle.
  static int32_t Create(uint32_t type, const std::string& text) {
    int32_t handle = -1;
    EXPECT_EQ(DM_CREATE_OK, vex_digitmap_create_handle(type, text.c_str(), &handle)) << text;
    return handle;
  }
};

// The map text as a test message shows it, with its type.
inline std::string Describe(uint32_t type, const std::string& map, const std::string& number) {
  return "type " + std::to_string(type) + " map '" + map + "' number '" + number + "'";
}

}  // namespace digitmap_test

#endif  // VEX_TESTS_DIGITMAP_DIGITMAP_FIXTURE_H_
