// vexcmpt digitmap check|match: dial plans from the command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_args.h"
#include "digitmap_access.h"
#include "json_schema_version.h"
#include "result_names.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt digitmap check [--type 0|1] MAP [--json]\n"
    "       vexcmpt digitmap match [--type 0|1] MAP NUMBER... [--json]\n"
    "\n"
    "  check  tells whether MAP is a valid dial plan; for an invalid one, the\n"
    "         position and the rule that failed, or the limit it exceeds\n"
    "         (1000 characters, 20 alternatives)\n"
    "  match  matches each NUMBER (at most 31 characters) against MAP and shows\n"
    "         the result, the digits consumed, the rewritten number (type 1\n"
    "         maps) and the alternative that decided it\n"
    "  --type 0 (default) plain map; 1 rewrite map, whose '<from:to>' groups\n"
    "         rewrite a complete number\n"
    "Results: 0 DM_COMPLETE, 1 DM_COMPLETE_ON_TIMER (complete once the\n"
    "inter-digit timer expires), 2 DM_PARTIAL (more digits needed),\n"
    "3 DM_NO_MATCH (can never match), 4 DM_UNSET (not matched: an empty or too\n"
    "long number).\n"
    "Example: vexcmpt digitmap match '[2-9]xxxxxxx|011x.T|911' 911 0114 5\n"

    "Exit code 0 when the map is valid, 1 when it is not, 2 bad usage.\n"
    "Words after '--' are a MAP and NUMBERs even when they start with '-'.\n";

// A long map's error shows this many characters around the failing one.
constexpr size_t kWindowBefore = 36, kWindowAfter = 36;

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

struct MapProblem {
  std::string reason;
  long position = -1;  // -1: not about one character
};

// The text with a caret under `position`; a long text is cut to a window.
void PrintCaret(const std::string& map, size_t position) {
  size_t from = position > kWindowBefore ? position - kWindowBefore : 0;
  size_t to = std::min(map.size(), position + kWindowAfter);
  std::string shown = (from > 0 ? "..." : "") + map.substr(from, to - from) + (to < map.size() ? "..." : "");
  size_t caret = position - from + (from > 0 ? 3 : 0);
  std::printf("  %s\n  %*s^\n", shown.c_str(), static_cast<int>(caret), "");
}

// Creates the map, or tells why not.
bool Create(const std::string& map, uint32_t type, int32_t* handle, MapProblem* problem) {
  uint32_t position = 0;
  if (DigitMapSyntaxProblem(map, &position, &problem->reason)) {
    problem->position = position;
    return false;
  }
  if (map.size() > DigitMapMaxTextLength()) {
    problem->reason = "the map has " + std::to_string(map.size()) + " characters, more than " +
                      std::to_string(DigitMapMaxTextLength());
    return false;
  }
  const size_t alts = Alternatives(map).size();
  if (alts > DigitMapMaxAlternatives()) {
    problem->reason = "the map has " + std::to_string(alts) + " alternatives, more than " +
                      std::to_string(DigitMapMaxAlternatives());
    return false;
  }
  if (vex_digitmap_create_handle(type, map.c_str(), handle) != DM_CREATE_OK) {
    // This process creates one map, so ten maps in use cannot be the cause.
    problem->reason = "the library refused it as a type " + std::to_string(type) +
                      " map (it passes the syntax check and the limits; no memory?)";
    return false;
  }
  return true;
}

void PrintProblem(const std::string& map, const MapProblem& p, bool json, const char* command) {
  if (json) {
    PrintJsonLine(std::string("{\"command\":\"") + command + "\",\"map\":" + JsonQuote(map) +
                  ",\"valid\":false,\"reason\":" + JsonQuote(p.reason) +
                  ",\"position\":" + (p.position >= 0 ? std::to_string(p.position) : "null") + "}");
    return;
  }
  if (p.position >= 0) {
    std::printf("invalid: %s at position %ld\n", p.reason.c_str(), p.position);
    PrintCaret(map, static_cast<size_t>(p.position));
  } else {
    std::printf("invalid: %s\n", p.reason.c_str());
  }
}

// Takes "--type 0|1" wherever it stands; the operands go to *rest (after
// "--" also those that start with '-'). kExitOk, or the usage error's exit
// code.
int SplitArgs(ArgList& args, uint32_t* type, std::vector<std::string>* rest) {
  while (!args.empty()) {
    std::string a = args.next();
    if (a != "--type") {
      if (!args.TookOperand()) return UsageError("digitmap", args.Unexpected());
      rest->push_back(a);
      continue;
    }
    if (args.empty()) return UsageError("digitmap", "--type needs 0 or 1");
    std::string t = args.next();
    if (t != "0" && t != "1") return UsageError("digitmap", "--type is 0 or 1, not '" + t + "'");
    *type = t == "1" ? DM_TYPE_REWRITE : DM_TYPE_PLAIN;
  }
  return kExitOk;
}

int Check(ArgList& args, bool json) {
  uint32_t type = DM_TYPE_PLAIN;
  std::vector<std::string> rest;
  if (int usage = SplitArgs(args, &type, &rest); usage != kExitOk) return usage;
  if (rest.empty()) return UsageError("digitmap", "check needs a MAP");
  if (rest.size() > 1) return UsageError("digitmap", "unexpected '" + rest[1] + "'");
  const std::string& map = rest[0];
  int32_t handle = -1;
  MapProblem problem;
  if (!Create(map, type, &handle, &problem)) {
    PrintProblem(map, problem, json, "check");
    return kExitCheckFailed;
  }
  vex_digitmap_destroy_handle(handle);
  const size_t alts = Alternatives(map).size();
  if (json) {
    PrintJsonLine("{\"command\":\"check\",\"map\":" + JsonQuote(map) + ",\"type\":" + std::to_string(type) +
                  ",\"valid\":true,\"alternatives\":" + std::to_string(alts) + "}");
  } else {
    std::printf("valid: %zu alternative%s\n", alts, alts == 1 ? "" : "s");
  }
  return kExitOk;
}

// Why the library could not judge a number (DM_UNSET).
std::string UnsetReason(const std::string& number) {
  if (number.empty()) return "the number is empty";
  if (number.size() >= DigitMapMaxNumberLength())
    return "the number has " + std::to_string(number.size()) + " characters, more than " +
           std::to_string(DigitMapMaxNumberLength() - 1);
  return "the map is unknown";
}

int Match(ArgList& args, bool json) {
  uint32_t type = DM_TYPE_PLAIN;
  std::vector<std::string> rest;
  if (int usage = SplitArgs(args, &type, &rest); usage != kExitOk) return usage;
  if (rest.size() < 2) return UsageError("digitmap", "match needs a MAP and at least one NUMBER");
  const std::string& map = rest[0];
  int32_t handle = -1;
  MapProblem problem;
  if (!Create(map, type, &handle, &problem)) {
    PrintProblem(map, problem, json, "match");
    return kExitCheckFailed;
  }
  std::vector<std::string> alts = Alternatives(map);

  struct Row {
    std::string number;
    uint32_t rc;
    uint32_t length;
    std::string rewritten;
    int index;
    std::string why;
  };
  std::vector<Row> rows;
  for (size_t i = 1; i < rest.size(); ++i) {
    const NumberMatch m = DigitMapMatchExplained(handle, rest[i]);
    // A number that can never match was decided by no alternative.
    int index = m.result != DM_NO_MATCH && m.alternative >= 0 && static_cast<size_t>(m.alternative) < alts.size()
                    ? m.alternative
                    : -1;
    rows.push_back(Row{rest[i], m.result, m.length, m.rewritten, index, m.result == DM_UNSET ? UnsetReason(rest[i]) : ""});
  }
  vex_digitmap_destroy_handle(handle);

  if (json) {
    for (const Row& r : rows) {
      const bool decided = r.index >= 0;
      PrintJsonLine("{\"command\":\"match\",\"map\":" + JsonQuote(map) + ",\"type\":" + std::to_string(type) +
                    ",\"number\":" + JsonQuote(r.number) + ",\"result\":" + std::to_string(r.rc) +
                    ",\"result_name\":\"" + DigitMapMatchName(r.rc) + "\",\"length\":" + std::to_string(r.length) +
                    ",\"rewritten\":" + (r.rewritten.empty() ? "null" : JsonQuote(r.rewritten)) +
                    ",\"alternative_index\":" + (decided ? std::to_string(r.index) : "null") +
                    ",\"alternative\":" + (decided ? JsonQuote(alts[static_cast<size_t>(r.index)]) : "null") +
                    (r.why.empty() ? "" : ",\"reason\":" + JsonQuote(r.why)) + "}");
    }
    return kExitOk;
  }
  int number_w = 6, rewritten_w = 9;
  for (const Row& r : rows) {
    number_w = std::max(number_w, static_cast<int>(r.number.size()));
    rewritten_w = std::max(rewritten_w, static_cast<int>(r.rewritten.size()));
  }
  std::printf("%-*s %-22s %6s  %-*s  %s\n", number_w, "number", "result", "length", rewritten_w, "rewritten",
              "alternative");
  for (const Row& r : rows) {
    std::string result = std::to_string(r.rc) + " " + DigitMapMatchName(r.rc);
    std::string alt = r.index >= 0 ? std::to_string(r.index) + " " + alts[static_cast<size_t>(r.index)] : "-";
    if (!r.why.empty()) alt = "(" + r.why + ")";
    std::printf("%-*s %-22s %6u  %-*s  %s\n", number_w, r.number.c_str(), result.c_str(), r.length, rewritten_w,
                r.rewritten.empty() ? "-" : r.rewritten.c_str(), alt.c_str());
  }
  return kExitOk;
}

}  // namespace

int RunDigitmap(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const bool json = args.TakeFlag("--json");
  if (args.empty()) return UsageError("digitmap", "say check or match");
  std::string what = args.next();
  if (what == "check") return Check(args, json);
  if (what == "match") return Match(args, json);
  return UsageError("digitmap", "unknown action '" + what + "'");
}
