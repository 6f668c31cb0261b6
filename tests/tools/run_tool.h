// Runs the built vexcmpt as a subprocess and captures what it prints.
#ifndef VEX_TESTS_TOOLS_RUN_TOOL_H_
#define VEX_TESTS_TOOLS_RUN_TOOL_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#endif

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

#if defined(_WIN32)
#include "run_tool_win.h"

// As below; the shell words are parsed by run_tool_win.h.
inline ToolResult RunTool(const std::string& args, const std::string& input = "", int timeout_s = 60,
                          bool split = false, const char* signal = "TERM") {
  return RunToolIn("", args, input, timeout_s, split, signal);
}
#else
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

// vexcmpt with pipes to its standard input and from its standard output
// (standard error is the test's), for a test that talks with it.
class PipedTool {
 public:
  explicit PipedTool(const std::vector<std::string>& args) {
    if (::pipe(to_tool_) != 0) return;
    if (::pipe(from_tool_) != 0) return;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VEXCMPT_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_tool_[0], STDIN_FILENO);
      ::dup2(from_tool_[1], STDOUT_FILENO);
      ::close(to_tool_[1]);
      ::close(from_tool_[0]);
      ::execv(VEXCMPT_PATH, argv.data());
      ::_exit(127);
    }
    ::close(to_tool_[0]);
    ::close(from_tool_[1]);
    to_tool_[0] = from_tool_[1] = -1;
  }
  PipedTool(const PipedTool&) = delete;
  PipedTool& operator=(const PipedTool&) = delete;
  ~PipedTool() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool Write(const std::string& text) {
    return ::write(to_tool_[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (to_tool_[1] >= 0) ::close(to_tool_[1]);
    to_tool_[1] = -1;
  }
  void CloseOutput() {
    if (from_tool_[0] >= 0) ::close(from_tool_[0]);
    from_tool_[0] = -1;
  }
  // Reads until `want` is in `seen`, the output ends or `timeout_s` passed.
  bool ReadUntil(const std::string& want, std::string* seen, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (seen->find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_tool_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(from_tool_[0], buf, sizeof(buf));
      if (n <= 0) break;
      seen->append(buf, static_cast<size_t>(n));
    }
    return seen->find(want) != std::string::npos;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Ctrl-C.
  void Interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }
  // Waits (at most 60 s, then kills) for the end; the exit code, or -1 when
  // it did not exit normally.
  int Finish() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::poll(nullptr, 0, 20);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 256;
    return status_ == 256 ? -1 : status_;
  }

 private:
  int to_tool_[2] = {-1, -1}, from_tool_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
};
#endif

#endif  // VEX_TESTS_TOOLS_RUN_TOOL_H_
