// vexcmpt json: posts JSON command texts to the message service, one per line,
// and prints every reply and notification the service hands out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt json [--sync] [--wait SECONDS] [FILE]\n"
    "\n"
    "Reads JSON command texts, one per line, from FILE or standard input, and\n"
    "runs each through the component's message service:\n"
    "  default  posts each text with RecvMsgImport after ServiceStartup, so the\n"
    "           service's worker runs them in order (at most 200 a second), and\n"
    "           prints every reply and notification SendMsgExport hands out;\n"
    "  --sync   runs each text at once with SyncCmdCall and prints its reply.\n"
    "Blank lines and lines starting with '#' are skipped. After the input has\n"
    "ended it waits for a reply to every command, at most --wait seconds\n"
    "(default 10) after the last one; commands left without a reply, such as\n"
    "those the service drops, are reported on standard error.\n"
    "Exit code: 0 when every command got a reply, 1 otherwise, 2 bad usage.\n";

// Replies carry "rsp"; notifications carry "notify".
bool IsReply(const char* text) {
  Json::Value v;
  Json::Reader reader;
  return reader.parse(text, v, false) && v.isObject() && v.isMember("rsp");
}

void PrintText(char* text) {
  std::fputs(text, stdout);
  size_t n = std::strlen(text);
  if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int RunJson(int argc, char** argv) {
  bool sync = false;
  double wait_seconds = 10;
  const char* file = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--sync") {
      sync = true;
    } else if (a == "--wait" && i + 1 < argc) {
      char* end = nullptr;
      wait_seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || wait_seconds < 0) {
        std::fprintf(stderr, "vexcmpt json: --wait takes a number of seconds\n");
        return 2;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "vexcmpt json: unknown option '%s'\n%s", a.c_str(), kHelp);
      return 2;
    } else if (file == nullptr) {
      file = argv[i];
    } else {
      std::fprintf(stderr, "vexcmpt json: only one FILE\n%s", kHelp);
      return 2;
    }
  }

  std::ifstream fin;
  std::istream* in = &std::cin;
  if (file != nullptr && std::string(file) != "-") {
    fin.open(file);
    if (!fin) {
      std::fprintf(stderr, "vexcmpt json: cannot read %s\n", file);
      return 2;
    }
    in = &fin;
  }

  std::vector<std::string> commands;
  for (std::string line; std::getline(*in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    commands.push_back(line);
  }

  size_t unanswered = 0;
  if (sync) {
    for (const std::string& c : commands) {
      Json::Value request;
      Json::Reader reader(Json::Features::strictMode());
      char* reply = nullptr;
      if (reader.parse(c, request, false)) reply = SyncCmdCall(&request);
      if (reply != nullptr) {
        PrintText(reply);
        std::free(reply);
      } else {
        std::fprintf(stderr, "vexcmpt json: no reply to: %s\n", c.c_str());
        ++unanswered;
      }
    }
  } else {
    int rc = ServiceStartup();
    if (rc != 0) {
      std::fprintf(stderr, "vexcmpt json: the service did not start (%d)\n", rc);
      return 1;
    }
    for (const std::string& c : commands) RecvMsgImport(c.data(), static_cast<uint32_t>(c.size()));
    size_t replies = 0;
    auto last = std::chrono::steady_clock::now();
    // The worker runs one command per 5 ms pass; wait until every command has
    // been answered, or until nothing has come for the allowed time.
    while (replies < commands.size()) {
      char* text = nullptr;
      if (SendMsgExport(&text)) {
        if (IsReply(text)) ++replies;
        PrintText(text);
        std::free(text);
        last = std::chrono::steady_clock::now();
        continue;
      }
      std::chrono::duration<double> idle = std::chrono::steady_clock::now() - last;
      if (idle.count() > wait_seconds) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ServiceShutDown();
    if (replies < commands.size()) {
      unanswered = commands.size() - replies;
      std::fprintf(stderr, "vexcmpt json: %zu of %zu commands got no reply\n", unanswered, commands.size());
    }
  }
  return unanswered == 0 ? 0 : 1;
}
