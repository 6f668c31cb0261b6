#include "digitmap_access.h"

#include <cstring>

#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"

bool DigitMapSyntaxProblem(const std::string& map, uint32_t* position, std::string* rule) {
  DigitMapSyntaxError err{0, nullptr};
  if (DigitMapCheckSyntaxAt(map.c_str(), &err)) return false;
  *position = err.position;
  *rule = err.rule != nullptr ? err.rule : "syntax";
  return true;
}

uint32_t DigitMapMaxTextLength() { return DM_MAX_TEXT_LEN; }
uint32_t DigitMapMaxAlternatives() { return DM_MAX_ALTS; }
uint32_t DigitMapMaxNumberLength() { return DM_MAX_NUMBER_LEN; }

NumberMatch DigitMapMatchExplained(int32_t handle, const std::string& number) {
  DigitMapResult r;
  std::memset(&r, 0, sizeof(r));
  DigitMapMatchInfo info{-1, -1};
  NumberMatch m;
  m.result = DigitMapMatchHandle(handle, number.c_str(), &r, &info);
  m.length = r.length;
  m.rewritten = r.pszNum;
  m.alternative = info.best_alt;
  return m;
}
