// The version of vexcmpt detect's --json lines, carried by every line as its
// first member. Its schemas are in share/vexcmpt/ (installed beside the
// host); README.md says what a change of the number promises.
#ifndef VEX_TOOLS_JSON_SCHEMA_VERSION_H_
#define VEX_TOOLS_JSON_SCHEMA_VERSION_H_

#include <string>

// "MAJOR.MINOR": added members raise the minor number only; a member that
// goes, is renamed or changes its meaning raises the major number.
inline constexpr char kDetectJsonSchemaVersion[] = "1.0";

// `object` ("{...}") with "schema_version" put first.
inline std::string WithSchemaVersion(const std::string& object) {
  const std::string member = std::string("\"schema_version\":\"") + kDetectJsonSchemaVersion + "\"";
  if (object.size() < 2 || object[0] != '{') return object;
  return "{" + member + (object[1] == '}' ? "" : ",") + object.substr(1);
}

#endif  // VEX_TOOLS_JSON_SCHEMA_VERSION_H_
