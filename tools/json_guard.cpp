#include "json_guard.h"

#include <exception>

bool ParseJsonGuarded(const std::string& text, bool strict, Json::Value* out) {
  try {
    Json::Reader reader(strict ? Json::Features::strictMode() : Json::Features::all());
    return reader.parse(text, *out, false);
  } catch (const std::exception&) {
    return false;
  }
}
