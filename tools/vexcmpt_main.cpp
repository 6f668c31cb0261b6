// vexcmpt: the component's utilities from the command line.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <json/version.h>
#include <openssl/crypto.h>

#include "cli_args.h"
#include "host_os.h"
#include "result_names.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Subcommand kSubcommands[] = {
    {"detect", RunDetect, "measure delay, jitter, loss and call quality to another terminal"},
    {"digitmap", RunDigitmap, "check a dial plan or match numbers against it"},
    {"json", RunJson, "run JSON command texts through the message service"},
    {"usage", RunUsage, "measure the machine's processor or memory use"},
    {"cert", RunCert, "verify a certificate or show when it expires"},
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vexcmpt [--log DIR [--log-level N]] <command> [options]\n"
               "       vexcmpt --version | --help | help <command>\n"
               "\n"
               "  --log DIR        write the component's trace log to DIR/vex_cmpt.log\n"
               "                   while the command runs; DIR is created with every\n"
               "                   missing parent, and when something that is not a\n"
               "                   file (a FIFO, say) has the log's name, the log is\n"
               "                   DIR/MyLog.log instead\n"
               "  --log-level 0|1|2|3\n"
               "                   0 errors, 1 warnings, 2 progress, 3 detail (default 3)\n"
               "Global options may stand before or after the command. Every option takes\n"
               "its value as '--opt value' or '--opt=value'; '--' ends the options, so the\n"
               "words after it are operands even when they start with '-'.\n"
               "\ncommands:\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-10s %s\n", s.name, s.summary);
  std::fprintf(out,
               "\nRun 'vexcmpt <command> --help' for the options of one command.\n"
               "Exit codes, the same for every command: 0 done; 1 the check or measurement\n"
               "said no (or nothing answered); 2 the invocation was wrong (an option, a\n"
               "file that cannot be read or written, a port that is taken, a host that\n"
               "does not resolve); 130 interrupted (143 on SIGTERM).\n");
}

void Version() {
  std::printf("vexcmpt %s\n", VEX_VERSION_STRING);
  std::printf("OpenSSL: %s\n", OpenSSL_version(OPENSSL_VERSION));
  std::printf("JsonCpp: %s\n", JSONCPP_VERSION_STRING);
}

const Subcommand* Find(const std::string& name) {
  for (const Subcommand& s : kSubcommands) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

int MainUsageError(const std::string& message) {
  std::fprintf(stderr, "vexcmpt: %s\ntry 'vexcmpt --help'\n", message.c_str());
  return kExitUsage;
}

// Starts the component log in DIR. The library starts a log it cannot
// write without a word (it falls back to a folder of the working directory,
// or writes nothing), so the host looks for the file the start line went
// to and refuses to run the command without it.
int StartLog(const std::string& dir, uint32_t level) {
  const std::string folder = dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/";
  const char* const kNames[] = {"vex_cmpt.log", "MyLog.log"};
  // A file left by an earlier run counts only when the start line went in.
  auto size_of = [&folder](const char* name) {
    HostFileKind kind = HostFileKind::kOther;
    long long size = 0;
    return HostFileInfo((folder + name).c_str(), &kind, &size) == 0 && kind == HostFileKind::kRegular ? size : -1;
  };
  const long long before[] = {size_of(kNames[0]), size_of(kNames[1])};
  // Asked first, so that the library's fallback folder is not made for a
  // run that is refused anyway.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string why = std::filesystem::is_directory(dir, ec) ? WritableProblem(folder + ".vexcmpt_write_check")
                                                           : (ec ? ec.message() : "it is not a folder");
  if (!why.empty()) {
    std::fprintf(stderr, "vexcmpt: cannot write the log in %s: %s; choose another --log DIR\n", dir.c_str(),
                 why.c_str());
    return kExitUsage;
  }
  int32_t rc = vex_cmpt_log_start(level, 10240, 3, dir.c_str());
  if (rc != VEX_LOG_OK) {
    std::fprintf(stderr, "vexcmpt: cannot start the log in %s: %d %s\n", dir.c_str(), rc, LogCodeName(rc));
    return kExitUsage;
  }
  for (int i = 0; i < 2; ++i) {
    const long long after = size_of(kNames[i]);
    if (after > 0 && after != before[i]) return kExitOk;
  }
  vex_cmpt_log_stop();
  std::fprintf(stderr,
               "vexcmpt: cannot write the log in %s: the folder cannot be created or written (the library then "
               "writes to Log/MyLog.log in the working folder, or nowhere); choose another --log DIR\n",
               dir.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  HostSetUpStandardStreams();
  // The global options are taken out wherever they stand; what is left is
  // the command and its own arguments.
  std::string log_dir;
  uint64_t log_level = 3;
  bool level_given = false;
  std::vector<char*> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After "--" everything belongs to the command, "--" included, so that
    // its operands may start with '-' (or be named --log).
    if (a == "--") {
      // A "--" before the command only ends the global options.
      for (i += rest.empty() ? 1 : 0; i < argc; ++i) rest.push_back(argv[i]);
      break;
    }
    std::string value;
    const bool attached = a.rfind("--log=", 0) == 0 || a.rfind("--log-level=", 0) == 0;
    if (attached) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    } else if (a == "--log" || a == "--log-level") {
      if (i + 1 >= argc) return MainUsageError(a + " needs a value");
      value = argv[++i];
    }
    if (a == "--log") {
      if (value.empty()) return MainUsageError("--log needs a DIR");
      log_dir = value;
    } else if (a == "--log-level") {
      if (!ParseUnsigned(value, 0, 3, &log_level)) return MainUsageError("--log-level takes 0 to 3");
      level_given = true;
    } else if (a == "--version" || a == "-V") {
      Version();
      return kExitOk;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (level_given && log_dir.empty()) return MainUsageError("--log-level goes with --log DIR");
  if (rest.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  std::string cmd = rest[0];
  if (cmd == "--help" || cmd == "-h") {
    Usage(stdout);
    return kExitOk;
  }
  if (cmd == "help") {
    if (rest.size() == 1) {
      Usage(stdout);
      return kExitOk;
    }
    const Subcommand* s = Find(rest[1]);
    if (s == nullptr) return MainUsageError("unknown command '" + std::string(rest[1]) + "'");
    char help[] = "--help";
    char* args[] = {help};
    return s->run(1, args);
  }
  if (!cmd.empty() && cmd[0] == '-') return MainUsageError("unknown option '" + cmd + "'");
  const Subcommand* s = Find(cmd);
  if (s == nullptr) return MainUsageError("unknown command '" + cmd + "'");
  if (!log_dir.empty()) {
    if (int code = StartLog(log_dir, static_cast<uint32_t>(log_level)); code != kExitOk) return code;
  }
  int code = s->run(static_cast<int>(rest.size()) - 1, rest.data() + 1);
  if (!log_dir.empty()) vex_cmpt_log_stop();
  return code;
}
