// vexcmpt: the component's utilities from the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "subcommands.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Subcommand kSubcommands[] = {
    {"json", RunJson, "run JSON command texts through the message service"},
};

void Usage(FILE* out) {
  std::fprintf(out, "usage: vexcmpt <command> [options]\n\ncommands:\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-10s %s\n", s.name, s.summary);
  std::fprintf(out, "\nRun 'vexcmpt <command> --help' for the options of one command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    Usage(stdout);
    return 0;
  }
  for (const Subcommand& s : kSubcommands) {
    if (cmd == s.name) return s.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "vexcmpt: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return 2;
}
