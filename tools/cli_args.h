// Small helpers shared by the subcommands: option parsing and exit codes.
#ifndef VEX_TOOLS_CLI_ARGS_H_
#define VEX_TOOLS_CLI_ARGS_H_

#include <cstdint>
#include <string>
#include <vector>

enum ExitCode { kExitOk = 0, kExitCheckFailed = 1, kExitUsage = 2 };

// Arguments after a subcommand's name, consumed from the front.
class ArgList {
 public:
  ArgList(int argc, char** argv) : args_(argv, argv + argc) {}
  bool empty() const { return pos_ >= args_.size(); }
  const std::string& peek() const { return args_[pos_]; }
  std::string next() { return args_[pos_++]; }
  bool WantsHelp() const;

 private:
  std::vector<std::string> args_;
  size_t pos_ = 0;
};

// Parses a whole decimal number within [lo, hi].
bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out);

// Prints "vexcmpt <cmd>: <message>" and the usage text to standard error;
// returns kExitUsage.
int UsageError(const char* cmd, const std::string& message, const char* usage);

#endif  // VEX_TOOLS_CLI_ARGS_H_
