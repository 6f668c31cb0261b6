// Arbitrary bytes as map text, type and number: the syntax check, create,
// match with rewrite and destroy, and the engine alone on unchecked texts as
// the rewrite hands it pieces. Any crash, out-of-bounds read, leak or broken
// invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"
#include "vex/vex_digitmap.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

void CheckRecord(uint32_t type, uint32_t code, const DigitMapResult& r, size_t number_len) {
  Require(code <= DM_UNSET);
  Require(r.pszNum[sizeof r.pszNum - 1] == '\0');
  if (type == DM_TYPE_PLAIN) {
    Require(r.pszNum[0] == '\0');
    Require(r.length <= number_len);
  } else {
    Require(r.length == strlen(r.pszNum));
    if (code != DM_COMPLETE) Require(r.length == 0);
  }
}

// The engine on a text that was never checked, first as a plain map, then
// as a rewrite map with its rewrite.
void Engine(uint32_t type, const std::string& text, const std::string& number) {
  DigitMap* map = DigitMapNew(type, text.c_str());
  if (map == nullptr) return;
  if (DigitMapCompile(map)) {
    Require(map->m_alt_count >= 1 && map->m_alt_count <= DM_MAX_ALTS);
    const DigitMapOutcome out = DigitMapMatchAll(map, number.c_str());
    Require(out.ran == !number.empty());
    Require(out.result <= DM_UNSET);
    Require(out.length <= number.size());
    if (type == DM_TYPE_REWRITE && out.result == DM_COMPLETE && number.size() < DM_MAX_NUMBER_LEN) {
      DigitMapResult r = {};
      DigitMapRewrite(map, number.c_str(), &r);
      CheckRecord(type, out.result, r, number.size());
    }
  }
  DigitMapDestroy(map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t type = data[0] & 1u;
  const size_t number_len = data[1] % 40u;
  if (size - 2 < number_len) return 0;
  // Each text ends at its first NUL, as a C caller's would.
  std::string number(reinterpret_cast<const char*>(data + 2), number_len);
  number = number.c_str();
  std::string text(reinterpret_cast<const char*>(data + 2 + number_len), size - 2 - number_len);
  text = text.c_str();

  DigitMapSyntaxError error{0, nullptr};
  const bool valid = DigitMapCheckSyntax(text.c_str());
  Require(valid == DigitMapCheckSyntaxAt(text.c_str(), &error));
  if (!valid) Require(error.rule != nullptr && error.position <= text.size());

  int32_t handle = -1;
  const uint32_t created = vex_digitmap_create_handle(type, text.c_str(), &handle);
  if (!valid) Require(created == 1);
  if (created == 0) {
    Require(handle >= 0 && handle < DM_MAX_HANDLES);
    int32_t again = -1;
    Require(vex_digitmap_create_handle(type, text.c_str(), &again) == 0 && again == handle);
    DigitMapResult r;
    DigitMapMatchInfo info;
    const uint32_t code = DigitMapMatchHandle(handle, number.c_str(), &r, &info);
    if (number.size() >= DM_MAX_NUMBER_LEN) {
      Require(code == DM_UNSET);
    } else {
      CheckRecord(type, code, r, number.size());
      Require((code == DM_COMPLETE) == (info.matched_alt >= 0));
    }
    Require(vex_digitmap_destroy_handle(handle) == 0);
  }
  Require(DigitMapRegisteredMask() == 0);

  Engine(DM_TYPE_PLAIN, text, number);
  Engine(DM_TYPE_REWRITE, text, number);
  return 0;
}
