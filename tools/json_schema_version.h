// The version of vexcmpt's --json lines (cert, digitmap, usage, detect
// client and detect server), carried by every line as its first member.
// Their schemas are in share/vexcmpt/ (installed beside the host);
// README.md says what a change of the number promises.
#ifndef VEX_TOOLS_JSON_SCHEMA_VERSION_H_
#define VEX_TOOLS_JSON_SCHEMA_VERSION_H_

#include <cstdio>
#include <string>

// "MAJOR.MINOR": added members raise the minor number only; a member that
// goes, is renamed or changes its meaning raises the major number.
inline constexpr char kJsonSchemaVersion[] = "1.0";

// `object` ("{...}") with "schema_version" put first.
inline std::string WithSchemaVersion(const std::string& object) {
  const std::string member = std::string("\"schema_version\":\"") + kJsonSchemaVersion + "\"";
  if (object.size() < 2 || object[0] != '{') return object;
  return "{" + member + (object[1] == '}' ? "" : ",") + object.substr(1);
}

// One --json line on standard output: `object` with its version first.
inline void PrintJsonLine(const std::string& object) { std::printf("%s\n", WithSchemaVersion(object).c_str()); }

#endif  // VEX_TOOLS_JSON_SCHEMA_VERSION_H_
