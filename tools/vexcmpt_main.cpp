// vexcmpt: the component's utilities from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_args.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Subcommand kSubcommands[] = {
    {"detect", RunDetect, "measure delay, jitter and loss to another terminal"},
    {"digitmap", RunDigitmap, "check a dial plan or match numbers against it"},
    {"json", RunJson, "run JSON command texts through the message service"},
    {"usage", RunUsage, "measure the machine's processor or memory use"},
    {"cert", RunCert, "verify a certificate or show when it expires"},
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vexcmpt [--log DIR] <command> [options]\n"
               "\n"
               "  --log DIR  write the component's trace log (level 3) to DIR/vex_cmpt.log\n"
               "             while the command runs\n"
               "\ncommands:\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-10s %s\n", s.name, s.summary);
  std::fprintf(out, "\nRun 'vexcmpt <command> --help' for the options of one command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const char* log_dir = nullptr;
  while (i < argc && argv[i][0] == '-') {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return kExitOk;
    }
    if (a == "--log" && i + 1 < argc) {
      log_dir = argv[i + 1];
      i += 2;
      continue;
    }
    std::fprintf(stderr, "vexcmpt: unknown option '%s'\n", a.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  if (i >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  std::string cmd = argv[i];
  if (cmd == "help") {
    Usage(stdout);
    return kExitOk;
  }
  for (const Subcommand& s : kSubcommands) {
    if (cmd != s.name) continue;
    if (log_dir != nullptr) {
      int32_t rc = vex_cmpt_log_start(3, 10240, 3, log_dir);
      if (rc != 0) {
        std::fprintf(stderr, "vexcmpt: cannot start the log in %s (result %d)\n", log_dir, rc);
        return kExitUsage;
      }
    }
    int code = s.run(argc - i - 1, argv + i + 1);
    if (log_dir != nullptr) vex_cmpt_log_stop();
    return code;
  }
  std::fprintf(stderr, "vexcmpt: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return kExitUsage;
}
