// Runs the built vexcmpt as a subprocess and captures what it prints.
#ifndef VEX_TESTS_TOOLS_RUN_TOOL_H_
#define VEX_TESTS_TOOLS_RUN_TOOL_H_

#include <cstdio>
#include <string>

#include <sys/wait.h>

struct ToolResult {
  int exit_code = -1;
  std::string out;  // standard output and standard error together
};

// `args` is appended to the program path as it stands (shell words); `input`
// is fed to standard input. The command is bounded by `timeout_s`.
inline ToolResult RunTool(const std::string& args, const std::string& input = "", int timeout_s = 60) {
  std::string in_file = std::string(std::getenv("VEX_TEST_TMP") ? std::getenv("VEX_TEST_TMP") : "/tmp") +
                        "/tool_input_" + std::to_string(::getpid()) + ".txt";
  std::string mkdir = "mkdir -p \"$(dirname '" + in_file + "')\"";
  if (std::system(mkdir.c_str()) != 0) return {};
  FILE* f = std::fopen(in_file.c_str(), "w");
  if (f == nullptr) return {};
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string cmd = "timeout " + std::to_string(timeout_s) + " " VEXCMPT_PATH " " + args + " < '" + in_file +
                    "' 2>&1";
  ToolResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::remove(in_file.c_str());
  return r;
}

#endif  // VEX_TESTS_TOOLS_RUN_TOOL_H_
