// vexcmpt digitmap check|match: dial plans from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_args.h"
#include "digitmap/digitmap.h"
#include "digitmap/digitmap_registry.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt digitmap check MAP\n"
    "       vexcmpt digitmap match [--type 0|1] MAP NUMBER...\n"
    "\n"
    "  check  tells whether MAP is a valid dial plan; for an invalid one, the\n"
    "         position and the rule that failed\n"
    "  match  matches each NUMBER against MAP and shows the result, the digits\n"
    "         consumed, the rewritten number (type 1 maps) and the alternative\n"
    "         that decided it\n"
    "  --type 0 (default) plain map; 1 rewrite map, whose '<from:to>' groups\n"
    "         rewrite a complete number\n"
    "Example: vexcmpt digitmap match '[2-9]xxxxxxx|011x.T|911' 911 0114 5\n"
    "Exit code 0 when the map is valid, 1 when it is not, 2 bad usage.\n";

const char* CodeName(uint32_t rc) {
  switch (rc) {
    case DM_COMPLETE: return "COMPLETE";
    case DM_COMPLETE_ON_TIMER: return "COMPLETE_ON_TIMER";
    case DM_PARTIAL: return "PARTIAL";
    case DM_NO_MATCH: return "NO_MATCH";
    default: return "UNSET";
  }
}

std::vector<std::string> Alternatives(const std::string& map) {
  std::vector<std::string> alts(1);
  for (char c : map) {
    if (c == '|') {
      alts.emplace_back();
    } else {
      alts.back().push_back(c);
    }
  }
  return alts;
}

// Creates the map, or prints why it is refused and gives false. The caller
// destroys the handle.
bool CreateOrExplain(const std::string& map, uint32_t type, int32_t* handle) {
  DigitMapSyntaxError err{0, nullptr};
  if (!DigitMapCheckSyntaxAt(map.c_str(), &err)) {
    std::printf("invalid: %s at position %u\n", err.rule != nullptr ? err.rule : "syntax", err.position);
    std::printf("  %s\n  %*s^\n", map.c_str(), static_cast<int>(err.position), "");
    return false;
  }
  if (vex_digitmap_create_handle(type, map.c_str(), handle) != 0) {
    std::printf("invalid: the text passes the syntax check but does not compile as a type %u map "
                "(more than 20 alternatives, more than 999 characters, or ten maps in use)\n",
                type);
    return false;
  }
  return true;
}

int Check(ArgList& args) {
  if (args.empty()) return UsageError("digitmap", "check needs a MAP", kHelp);
  std::string map = args.next();
  if (!args.empty()) return UsageError("digitmap", "unexpected '" + args.peek() + "'", kHelp);
  int32_t handle = -1;
  if (!CreateOrExplain(map, 0, &handle)) return kExitCheckFailed;
  vex_digitmap_destroy_handle(handle);
  const size_t alts = Alternatives(map).size();
  std::printf("valid: %zu alternative%s\n", alts, alts == 1 ? "" : "s");
  return kExitOk;
}

int Match(ArgList& args) {
  uint32_t type = 0;
  std::vector<std::string> rest;
  while (!args.empty()) {
    std::string a = args.next();
    if (a == "--type") {
      if (args.empty()) return UsageError("digitmap", "--type needs 0 or 1", kHelp);
      std::string t = args.next();
      if (t != "0" && t != "1") return UsageError("digitmap", "--type is 0 or 1, not '" + t + "'", kHelp);
      type = t == "1" ? 1 : 0;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() < 2) return UsageError("digitmap", "match needs a MAP and at least one NUMBER", kHelp);
  const std::string& map = rest[0];
  int32_t handle = -1;
  if (!CreateOrExplain(map, type, &handle)) return kExitCheckFailed;
  std::vector<std::string> alts = Alternatives(map);

  std::printf("%-32s %-19s %5s  %-32s %s\n", "number", "result", "length", "rewritten", "alternative");
  for (size_t i = 1; i < rest.size(); ++i) {
    DigitMapResult r;
    std::memset(&r, 0, sizeof(r));
    DigitMapMatchInfo info{-1, -1};
    uint32_t rc = DigitMapMatchHandle(handle, rest[i].c_str(), &r, &info);
    std::string alt = "-";
    if (info.best_alt >= 0 && static_cast<size_t>(info.best_alt) < alts.size()) {
      alt = std::to_string(info.best_alt) + " " + alts[static_cast<size_t>(info.best_alt)];
    }
    std::printf("%-32s %u %-17s %5u  %-32s %s\n", rest[i].c_str(), rc, CodeName(rc), r.length,
                r.pszNum[0] != '\0' ? r.pszNum : "-", alt.c_str());
  }
  vex_digitmap_destroy_handle(handle);
  return kExitOk;
}

}  // namespace

int RunDigitmap(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (args.empty()) return UsageError("digitmap", "say check or match", kHelp);
  std::string what = args.next();
  if (what == "check") return Check(args);
  if (what == "match") return Match(args);
  return UsageError("digitmap", "unknown action '" + what + "'", kHelp);
}
