// The names vexcmpt prints for the library's result codes: the names of the
// public headers, so output, --help and the README use one set.
#ifndef VEX_TOOLS_RESULT_NAMES_H_
#define VEX_TOOLS_RESULT_NAMES_H_

#include <cstdint>

const char* CertCodeName(int32_t rc);
const char* CertCodeMeaning(int32_t rc);
const char* DetectCodeName(int32_t rc);
const char* DetectCodeMeaning(int32_t rc);
const char* DigitMapMatchName(uint32_t rc);
const char* UsageCodeName(int32_t rc);
const char* LogCodeName(int32_t rc);

#endif  // VEX_TOOLS_RESULT_NAMES_H_
