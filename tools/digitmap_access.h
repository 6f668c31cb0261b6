// What vexcmpt reads from the library's digit maps besides its exports: why
// a map fails the syntax check, the limits a map and a number must keep, and
// which alternative decided a match. Each lives in one function here, so a
// change of the digit map's internal headers touches only this file.
#ifndef VEX_TOOLS_DIGITMAP_ACCESS_H_
#define VEX_TOOLS_DIGITMAP_ACCESS_H_

#include <cstdint>
#include <string>

// Where and why `map` fails the syntax check; false when it passes.
bool DigitMapSyntaxProblem(const std::string& map, uint32_t* position, std::string* rule);

// The limits of a map text (characters, alternatives) and of a number (the
// characters the matcher looks at; a number must be shorter).
uint32_t DigitMapMaxTextLength();
uint32_t DigitMapMaxAlternatives();
uint32_t DigitMapMaxNumberLength();

// vex_digitmap_match of `number` against map `handle`, with the index of
// the alternative whose result and length were reported (-1: none).
struct NumberMatch {
  uint32_t result = 0;
  uint32_t length = 0;
  std::string rewritten;
  int32_t alternative = -1;
};
NumberMatch DigitMapMatchExplained(int32_t handle, const std::string& number);

#endif  // VEX_TOOLS_DIGITMAP_ACCESS_H_
