// vexcmpt usage cpu|mem SECONDS: the machine's processor or memory use over a
// window, as the library measures it, to compare with top or mpstat.
#include <cstdio>
#include <string>

#include "cli_args.h"
#include "json_schema_version.h"
#include "result_names.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt usage cpu|mem|memory SECONDS [--json]\n"
    "\n"
    "  cpu  the processor use of the whole machine over SECONDS, in percent:\n"
    "       one sample per second, averaged\n"
    "  mem, memory\n"
    "       the share of physical memory in use over SECONDS, in percent:\n"
    "       two samples per second, averaged\n"
    "SECONDS is 1 to 3600. Results: 0 VEX_USAGE_OK, 1 VEX_USAGE_FAILED.\n"
    "Exit code 0 when measured, 1 when the measurement failed, 2 bad usage.\n";

}  // namespace

int RunUsage(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const bool json = args.TakeFlag("--json");
  if (args.empty()) return UsageError("usage", "say cpu or mem");
  std::string what = args.next();
  if (!args.TookOperand()) return UsageError("usage", args.Unexpected());
  // The output names the measure "memory", so that word is taken too.
  if (what == "memory") what = "mem";
  if (what != "cpu" && what != "mem") return UsageError("usage", "unknown measure '" + what + "'");
  if (args.empty()) return UsageError("usage", "give the window in seconds");
  uint64_t seconds = 0;
  std::string s = args.next();
  if (!args.TookOperand()) return UsageError("usage", args.Unexpected());
  if (!ParseUnsigned(s, 1, 3600, &seconds)) return UsageError("usage", "SECONDS must be 1 to 3600, not '" + s + "'");
  if (!args.empty()) {
    args.next();
    return UsageError("usage", args.Unexpected());
  }

  uint64_t percent = 0;
  int32_t rc = what == "cpu" ? vex_cmpt_get_cpu_usage(static_cast<uint32_t>(seconds), &percent)
                             : vex_cmpt_get_meomory_usage(static_cast<uint32_t>(seconds), &percent);
  const char* name = what == "cpu" ? "cpu" : "memory";
  if (json) {
    PrintJsonLine(std::string("{\"command\":\"usage\",\"measure\":\"") + name +
                  "\",\"window_s\":" + std::to_string(seconds) + ",\"result\":" + std::to_string(rc) +
                  ",\"result_name\":\"" + UsageCodeName(rc) +
                  "\",\"percent\":" + (rc == VEX_USAGE_OK ? std::to_string(percent) : "null") + "}");
  }
  if (rc != VEX_USAGE_OK) {
    std::fprintf(stderr, "vexcmpt usage: the %s measurement failed: %d %s\n", name, rc, UsageCodeName(rc));
    return kExitCheckFailed;
  }
  if (!json) {
    std::printf("%s %llu%% over %llu s\n", name, static_cast<unsigned long long>(percent),
                static_cast<unsigned long long>(seconds));
  }
  return kExitOk;
}
