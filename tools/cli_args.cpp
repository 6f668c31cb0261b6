#include "cli_args.h"

#include <cstdio>

bool ArgList::WantsHelp() const {
  for (const std::string& a : args_) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

int UsageError(const char* cmd, const std::string& message, const char* usage) {
  std::fprintf(stderr, "vexcmpt %s: %s\n%s", cmd, message.c_str(), usage);
  return kExitUsage;
}
