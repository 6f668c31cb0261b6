// Runs the built vexcmpt as a subprocess and captures what it prints.
#ifndef VEX_TESTS_TOOLS_RUN_TOOL_H_
#define VEX_TESTS_TOOLS_RUN_TOOL_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

struct ToolResult {
  int exit_code = -1;
  std::string out;  // standard output, and standard error too unless split
  std::string err;  // standard error when split
};

inline std::string TestTmp() { return std::getenv("VEX_TEST_TMP") ? std::getenv("VEX_TEST_TMP") : "/tmp"; }

inline std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// `args` is appended to the program path as it stands (shell words); `input`
// is fed to standard input. The command is bounded by `timeout_s` (sent as
// `signal`, so a test can play Ctrl-C). With `split`, standard error goes to
// `err` instead of `out`.
inline ToolResult RunTool(const std::string& args, const std::string& input = "", int timeout_s = 60,
                          bool split = false, const char* signal = "TERM") {
  const std::string base = TestTmp() + "/tool_" + std::to_string(::getpid());
  const std::string in_file = base + "_input.txt", err_file = base + "_stderr.txt";
  std::string mkdir = "mkdir -p '" + TestTmp() + "'";
  if (std::system(mkdir.c_str()) != 0) return {};
  FILE* f = std::fopen(in_file.c_str(), "w");
  if (f == nullptr) return {};
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string cmd = "timeout --preserve-status -s " + std::string(signal) + " " + std::to_string(timeout_s) + " " VEXCMPT_PATH " " +
                    args + " < '" + in_file + "' " + (split ? "2> '" + err_file + "'" : "2>&1");
  ToolResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (split) r.err = ReadWholeFile(err_file);
  std::remove(in_file.c_str());
  std::remove(err_file.c_str());
  return r;
}

#endif  // VEX_TESTS_TOOLS_RUN_TOOL_H_
