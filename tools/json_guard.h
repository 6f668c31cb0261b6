// The one way tools/ parses JSON text: JsonCpp's readers throw on input
// nested deeper than their stack limit, and a text from a file or a peer
// must never end the process.
#ifndef VEX_TOOLS_JSON_GUARD_H_
#define VEX_TOOLS_JSON_GUARD_H_

#include <string>

#include <json/json.h>

// Parses `text` (strict mode when `strict`) into *out; false, with *out
// undefined, for text that does not parse or that the reader refuses.
bool ParseJsonGuarded(const std::string& text, bool strict, Json::Value* out);

#endif  // VEX_TOOLS_JSON_GUARD_H_
