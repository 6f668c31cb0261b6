// The compiled matcher against the reference, on one map and number: what
// differs, described, or an empty text when nothing does. Shared by the
// differential unit test and the differential fuzz target.
#ifndef VEX_TESTS_DIGITMAP_DIGITMAP_DIFFERENTIAL_H_
#define VEX_TESTS_DIGITMAP_DIGITMAP_DIFFERENTIAL_H_

#include <cstring>
#include <string>
#include <vector>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_tables.h"
#include "digitmap/digitmap_registry.h"
#include "digitmap_reference.h"
#include "vex/vex_digitmap.h"

namespace digitmap_test {

inline std::string DescribeOutcome(const DigitMapOutcome& o) {
  return std::string(o.ran ? "ran" : "did not run") + " result " + std::to_string(o.result) + " length " +
         std::to_string(o.length) + " best " + std::to_string(o.best_alt) + " matched " +
         std::to_string(o.matched_alt);
}

inline std::string CompareOutcomes(const char* what, const DigitMapOutcome& expected,
                                   const DigitMapOutcome& actual) {
  if (expected.ran == actual.ran && expected.result == actual.result && expected.length == actual.length &&
      expected.best_alt == actual.best_alt && expected.matched_alt == actual.matched_alt)
    return "";
  return std::string(what) + ": reference " + DescribeOutcome(expected) + ", got " + DescribeOutcome(actual);
}

// A map built from `text` as the rewrite builds its pieces: not checked,
// compiled only. Null when it does not compile.
inline DigitMap* CompiledCopy(uint32_t type, const std::string& text) {
  DigitMap* map = DigitMapNew(type, text.c_str());
  if (map != nullptr && !DigitMapCompile(map)) {
    DigitMapDestroy(map);
    return nullptr;
  }
  return map;
}

// Each number against `map` (its tables as they are) beside the reference's
// outcomes; the first difference, described.
inline std::string CompareAll(const char* what, DigitMap* map, const std::vector<std::string>& numbers,
                              const std::vector<DigitMapOutcome>& expected, const std::vector<uint32_t>& expected_alt) {
  for (size_t k = 0; k < numbers.size(); ++k) {
    map->m_matched_alt = 77;
    std::string diff = CompareOutcomes(what, expected[k], DigitMapMatchAll(map, numbers[k].c_str()));
    if (diff.empty() && map->m_matched_alt != expected_alt[k]) diff = std::string(what) + ": m_matched_alt differs";
    if (!diff.empty()) return diff + " number '" + numbers[k] + "'";
  }
  return "";
}

// The engine on an unchecked text, for each number: the reference, the rules
// applied without tables, the tables, and (where the tables hold the
// automaton over all alternatives) each alternative's own rows. Each map is
// built once for all the numbers.
inline std::string DiffEngineAll(uint32_t type, const std::string& text, const std::vector<std::string>& numbers) {
  DigitMap* reference = CompiledCopy(type, text);
  DigitMap* map = CompiledCopy(type, text);
  std::string diff;
  if ((reference == nullptr) != (map == nullptr)) {
    diff = "compilation differs";
  } else if (map != nullptr) {
    std::vector<DigitMapOutcome> expected;
    std::vector<uint32_t> expected_alt;
    for (const std::string& number : numbers) {
      reference->m_matched_alt = 77;
      expected.push_back(DigitMapReferenceMatchAll(reference, number.c_str()));
      expected_alt.push_back(reference->m_matched_alt);
    }
    diff = CompareAll("rules", map, numbers, expected, expected_alt);
    const bool registrable = map->m_pattern_len <= DM_MAX_TEXT_LEN;
    if (diff.empty() && DigitMapBuildProgram(map) != registrable) {
      diff = registrable ? "tables not built" : "tables built for a map too long to create";
    } else if (diff.empty() && registrable) {
      diff = CompareAll("tables", map, numbers, expected, expected_alt);
      // The same through each alternative's own rows, which the match walks
      // where the automaton over all of them is not built.
      if (diff.empty() && map->m_program->product != nullptr) {
        if (!DigitMapBuildProgram(map, false)) {
          diff = "rows not built";
        } else {
          diff = CompareAll("rows", map, numbers, expected, expected_alt);
        }
      }
    }
  }
  DigitMapDestroy(reference);
  DigitMapDestroy(map);
  return diff.empty() ? diff : diff + " (type " + std::to_string(type) + " map '" + text + "')";
}

inline std::string DiffEngine(uint32_t type, const std::string& text, const std::string& number) {
  return DiffEngineAll(type, text, {number});
}

// What the export must give: the reference's outcome put into the record as
// the export did before the maps were compiled into tables.
inline uint32_t ExpectedExport(uint32_t type, const std::string& text, const char* number,
                               DigitMapResult* record, DigitMapMatchInfo* info) {
  *info = DigitMapMatchInfo{-1, -1};
  if (strnlen(number, DM_MAX_NUMBER_LEN) >= DM_MAX_NUMBER_LEN) return DM_UNSET;
  memset(record, 0, sizeof *record);
  DigitMap* map = CompiledCopy(type, text);
  if (map == nullptr) return DM_UNSET;
  const DigitMapOutcome out = DigitMapReferenceMatchAll(map, number);
  uint32_t code = DM_UNSET;
  if (out.ran) {
    code = out.result;
    if (type == DM_TYPE_PLAIN) {
      record->length = out.length;
    } else if (out.result == DM_COMPLETE) {
      DigitMapRewrite(map, number, record);
    }
    info->best_alt = out.best_alt;
    if (out.result == DM_COMPLETE) info->matched_alt = static_cast<int32_t>(map->m_matched_alt);
  }
  DigitMapDestroy(map);
  return code;
}

// The export on a registered map against the reference, for each number.
// `handle` names the map created from `text`.
inline std::string DiffExport(uint32_t type, const std::string& text, int32_t handle, const std::string& number) {
  DigitMapResult expected;
  DigitMapResult actual;
  memset(&expected, 0x5A, sizeof expected);
  memset(&actual, 0x5A, sizeof actual);
  DigitMapMatchInfo expected_info;
  DigitMapMatchInfo actual_info{7, 7};
  const uint32_t expected_code = ExpectedExport(type, text, number.c_str(), &expected, &expected_info);
  const uint32_t actual_code = DigitMapMatchHandle(handle, number.c_str(), &actual, &actual_info);
  std::string diff;
  if (expected_code != actual_code) {
    diff = "code " + std::to_string(expected_code) + " expected, got " + std::to_string(actual_code);
  } else if (memcmp(&expected, &actual, sizeof expected) != 0) {
    diff = "record differs: expected length " + std::to_string(expected.length) + " '" +
           std::string(expected.pszNum, strnlen(expected.pszNum, sizeof expected.pszNum)) + "', got length " +
           std::to_string(actual.length) + " '" +
           std::string(actual.pszNum, strnlen(actual.pszNum, sizeof actual.pszNum)) + "'";
  } else if (expected_info.matched_alt != actual_info.matched_alt || expected_info.best_alt != actual_info.best_alt) {
    diff = "alternatives differ: expected matched " + std::to_string(expected_info.matched_alt) + " best " +
           std::to_string(expected_info.best_alt) + ", got matched " + std::to_string(actual_info.matched_alt) +
           " best " + std::to_string(actual_info.best_alt);
  }
  // The exported function itself, which takes its shortest way on a map the
  // thread already holds: the first call takes the hold, the second uses it.
  for (int call = 0; call < 2 && diff.empty(); ++call) {
    memset(&actual, 0x5A, sizeof actual);
    const uint32_t code = vex_digitmap_match(handle, number.c_str(), &actual);
    if (code != expected_code) {
      diff = "vex_digitmap_match call " + std::to_string(call) + ": code " + std::to_string(expected_code) +
             " expected, got " + std::to_string(code);
    } else if (memcmp(&expected, &actual, sizeof expected) != 0) {
      diff = "vex_digitmap_match call " + std::to_string(call) + ": record differs, expected length " +
             std::to_string(expected.length) + ", got " + std::to_string(actual.length);
    }
  }
  return diff.empty() ? diff : "export " + diff + " (type " + std::to_string(type) + " map '" + text + "' number '" + number + "')";
}

}  // namespace digitmap_test

#endif  // VEX_TESTS_DIGITMAP_DIGITMAP_DIFFERENTIAL_H_
