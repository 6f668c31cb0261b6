// Windows side of run_tool.h: vexcmpt.exe started with CreateProcess. The
// tests write their command lines as POSIX shell words (quotes, escapes and
// the redirections "> FILE", "2> FILE", "< FILE", "2>&1"); they are parsed
// here into the program's arguments and its standard handles, and the
// arguments are quoted by the C runtime's rules, so the child's argv is
// exactly the words.
#ifndef VEX_TESTS_TOOLS_RUN_TOOL_WIN_H_
#define VEX_TESTS_TOOLS_RUN_TOOL_WIN_H_

#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tool_win {

// One redirection, applied in the order written: descriptor `fd` (0, 1 or
// 2) reads or writes `file`, or becomes a copy of descriptor `copy_of`.
struct Redirect {
  int fd;
  std::string file;
  int copy_of = -1;
};

struct ShellCommand {
  std::vector<std::string> words;
  std::vector<Redirect> redirects;
};

// Parses `text` as a simple POSIX shell command. Anything beyond words,
// quotes, backslash escapes and the redirections above (pipes, lists,
// expansions) is refused with `error`, so a test cannot silently mean
// something else on Windows.
inline bool ParseShellCommand(const std::string& text, ShellCommand* out, std::string* error) {
  out->words.clear();
  out->redirects.clear();
  std::string word;
  bool have_word = false, quoted = false;
  int pending_fd = -1;  // a redirection waiting for its file
  auto finish = [&]() {
    if (!have_word) return true;
    if (pending_fd >= 0) {
      out->redirects.push_back(Redirect{pending_fd, word});
      pending_fd = -1;
    } else {
      out->words.push_back(word);
    }
    word.clear();
    have_word = quoted = false;
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return *error = "unterminated single quote", false;
      word += text.substr(i + 1, end - i - 1);
      have_word = quoted = true;
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these.
        if (text[j] == '\\' && j + 1 < text.size() && std::string("$`\"\\\n").find(text[j + 1]) != std::string::npos)
          ++j;
        else if (text[j] == '$' || text[j] == '`')
          return *error = "expansion inside double quotes", false;
        word += text[j];
      }
      if (j >= text.size()) return *error = "unterminated double quote", false;
      have_word = quoted = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return *error = "backslash at the end", false;
      word += text[++i];
      have_word = quoted = true;
    } else if (c == '<' || c == '>') {
      int fd = c == '<' ? 0 : 1;
      if (have_word && !quoted && (word == "0" || word == "1" || word == "2")) {
        fd = word[0] - '0';
        word.clear();
        have_word = false;
      } else {
        finish();
      }
      if (pending_fd >= 0) return *error = "redirection without a file", false;
      if (c == '>' && i + 2 < text.size() && text[i + 1] == '&' && text[i + 2] >= '0' && text[i + 2] <= '2') {
        out->redirects.push_back(Redirect{fd, "", text[i + 2] - '0'});
        i += 2;
      } else {
        pending_fd = fd;
      }
    } else if (std::string("|&;()$`").find(c) != std::string::npos) {
      return *error = std::string("shell syntax '") + c + "' is not supported", false;
    } else {
      word += c;
      have_word = true;
    }
  }
  finish();
  if (pending_fd >= 0) return *error = "redirection without a file", false;
  return true;
}

// One argument as the C runtime's command-line parser reads it back: in
// double quotes, a quote escaped by a backslash, and backslashes doubled
// only where they precede a quote.
inline std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

inline std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const std::string& a : args) line += " " + QuoteArgument(a);
  return line;
}

// Console control events reach only processes attached to a console. Under
// Wine a test has none (CTest runs it on pipes), so it makes one once: a
// headless console there. The standard handles stay what they were.
inline void EnsureConsole() {
  static const bool done = [] {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
           err = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleWindow() == nullptr) {
      FreeConsole();
      AllocConsole();
    }
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    return true;
  }();
  (void)done;
}

inline HANDLE OpenInheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline HANDLE Inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return INVALID_HANDLE_VALUE;
  return copy;
}

// A child's three standard handles, owned here (inheritable copies).
struct StdHandles {
  HANDLE h[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  StdHandles() = default;
  StdHandles(const StdHandles&) = delete;
  StdHandles& operator=(const StdHandles&) = delete;
  ~StdHandles() {
    for (HANDLE x : h)
      if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
  }
  void Set(int fd, HANDLE x) {
    if (h[fd] != INVALID_HANDLE_VALUE) CloseHandle(h[fd]);
    h[fd] = x;
  }
  // Applies redirections in order, as a shell does; false when a file
  // cannot be opened.
  bool Apply(const std::vector<Redirect>& redirects) {
    for (const Redirect& r : redirects) {
      HANDLE x = r.copy_of >= 0 ? Inheritable(h[r.copy_of]) : OpenInheritable(r.file, r.fd != 0);
      if (x == INVALID_HANDLE_VALUE) return false;
      Set(r.fd, x);
    }
    return true;
  }
};

// A started vexcmpt.exe, in a process group of its own so that a console
// control event can be aimed at it alone.
class ToolProcess {
 public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pi_.hProcess != nullptr) {
      if (!Wait(0)) Kill(137);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
  }

  bool Start(const std::vector<std::string>& args, const StdHandles& std_handles, const std::string& cwd = "") {
    EnsureConsole();
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = std_handles.h[0];
    si.hStdOutput = std_handles.h[1];
    si.hStdError = std_handles.h[2];
    std::string line = CommandLine(VEXCMPT_PATH, args);
    return CreateProcessA(VEXCMPT_PATH, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &si, &pi_) != 0;
  }
  bool started() const { return pi_.hProcess != nullptr; }
  // True once it has ended (at most `ms` from now).
  bool Wait(DWORD ms) { return pi_.hProcess == nullptr || WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }
  // Ctrl-Break, which a process group always receives on Windows; Wine
  // (8.0) delivers only Ctrl-C, which vexcmpt asks for as well.
  void Interrupt() {
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi_.dwProcessId))
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, pi_.dwProcessId);
  }
  void Kill(UINT code) {
    TerminateProcess(pi_.hProcess, code);
    WaitForSingleObject(pi_.hProcess, 10000);
  }
  // The exit code, as a shell would report it: a process ended by a console
  // control event it did not catch counts as 128 + SIGINT. -1 while running.
  int ExitCode() {
    DWORD code = 0;
    if (!Wait(0) || !GetExitCodeProcess(pi_.hProcess, &code)) return -1;
    if (code == 0xC000013Au) return 130;  // STATUS_CONTROL_C_EXIT
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// Ends a process that outlived its time as `timeout --preserve-status -s
// SIGNAL` would: INT and TERM (which Windows has no form of for a console
// program) as a console interrupt, with a bounded wait for it to take
// effect, KILL at once; whatever is still running after that is killed.
inline void EndAfterTimeout(ToolProcess* p, const char* signal) {
  const std::string sig = signal;
  if (sig == "INT" || sig == "TERM") {
    p->Interrupt();
    if (p->Wait(30000)) return;
  }
  p->Kill(sig == "TERM" ? 143 : 137);
}

}  // namespace tool_win

// Runs `args` (shell words, with redirections) in `cwd` (the test's own when
// empty); see RunTool.
inline ToolResult RunToolIn(const std::string& cwd, const std::string& args, const std::string& input, int timeout_s,
                            bool split, const char* signal) {
  ToolResult r;
  tool_win::ShellCommand cmd;
  std::string error;
  if (!tool_win::ParseShellCommand(args, &cmd, &error)) {
    r.out = "run_tool: " + error + " in: " + args;
    return r;
  }
  // A fresh name each run: under Wine a file removed while a handle of the
  // ended child was still open loses its name only when that handle goes,
  // which may take the name from the next run's new file.
  static unsigned run = 0;
  const std::string base = TestTmp() + "/tool_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++run);
  const std::string in_file = base + "_input.txt", out_file = base + "_stdout.txt", err_file = base + "_stderr.txt";
  std::error_code ec;
  std::filesystem::create_directories(TestTmp(), ec);
  FILE* f = std::fopen(in_file.c_str(), "wb");
  if (f == nullptr) return r;
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  {
    tool_win::StdHandles handles;
    // What the POSIX form writes around the words: ">pipe CMD < in 2>&1" or
    // "... 2> err", after the words' own redirections.
    std::vector<tool_win::Redirect> all = {{1, out_file}};
    all.insert(all.end(), cmd.redirects.begin(), cmd.redirects.end());
    all.push_back({0, in_file});
    all.push_back(split ? tool_win::Redirect{2, err_file} : tool_win::Redirect{2, "", 1});
    // Standard output first: a word's "> FILE" replaces it.
    tool_win::ToolProcess p;
    if (!handles.Apply(all) || !p.Start(cmd.words, handles, cwd)) {
      r.out = "run_tool: cannot start " VEXCMPT_PATH;
      return r;
    }
    if (!p.Wait(static_cast<DWORD>(timeout_s) * 1000)) tool_win::EndAfterTimeout(&p, signal);
    r.exit_code = p.ExitCode();
  }
  r.out = ReadWholeFile(out_file);
  if (split) r.err = ReadWholeFile(err_file);
  std::remove(in_file.c_str());
  std::remove(out_file.c_str());
  std::remove(err_file.c_str());
  return r;
}

// vexcmpt with pipes to its standard input and from its standard output
// (standard error is the test's), for a test that talks with it.
class PipedTool {
 public:
  explicit PipedTool(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE child_in = INVALID_HANDLE_VALUE, child_out = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&child_in, &to_tool_, &sa, 0)) return;
    if (!CreatePipe(&from_tool_, &child_out, &sa, 0)) {
      CloseHandle(child_in);
      return;
    }
    // The test's own ends stay out of the child, or the pipes would never
    // report their end.
    SetHandleInformation(to_tool_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_tool_, HANDLE_FLAG_INHERIT, 0);
    tool_win::StdHandles handles;
    handles.Set(0, child_in);
    handles.Set(1, child_out);
    handles.Set(2, tool_win::Inheritable(GetStdHandle(STD_ERROR_HANDLE)));
    process_.Start(args, handles);
  }
  PipedTool(const PipedTool&) = delete;
  PipedTool& operator=(const PipedTool&) = delete;
  ~PipedTool() {
    CloseInput();
    CloseOutput();
  }
  bool started() const { return process_.started(); }
  bool Write(const std::string& text) {
    DWORD n = 0;
    return WriteFile(to_tool_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  }
  void CloseInput() { Close(&to_tool_); }
  void CloseOutput() { Close(&from_tool_); }
  // Reads until `want` is in `seen`, the output ends or `timeout_s` passed.
  bool ReadUntil(const std::string& want, std::string* seen, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (seen->find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      DWORD avail = 0;
      if (!PeekNamedPipe(from_tool_, nullptr, 0, nullptr, &avail, nullptr)) break;  // ended
      if (avail == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      char buf[1024];
      DWORD n = 0;
      if (!ReadFile(from_tool_, buf, sizeof(buf), &n, nullptr) || n == 0) break;
      seen->append(buf, n);
    }
    return seen->find(want) != std::string::npos;
  }
  void Kill() { process_.Kill(137); }
  // Ctrl-C (see ToolProcess::Interrupt).
  void Interrupt() { process_.Interrupt(); }
  // Waits (at most 60 s, then kills) for the end; the exit code.
  int Finish() {
    if (!process_.Wait(60000)) process_.Kill(137);
    return process_.ExitCode();
  }

 private:
  static void Close(HANDLE* h) {
    if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
  }
  HANDLE to_tool_ = INVALID_HANDLE_VALUE, from_tool_ = INVALID_HANDLE_VALUE;
  tool_win::ToolProcess process_;
};

// A vexcmpt started in the background with its standard output and error
// in a log file, as "vexcmpt ARGS > LOG 2>&1 &" does.
class BackgroundTool {
 public:
  BackgroundTool(const std::string& args, const std::string& tag) {
    log_ = TestTmp() + "/bg_" + tag + "_" + std::to_string(GetCurrentProcessId()) + ".log";
    std::error_code ec;
    std::filesystem::create_directories(TestTmp(), ec);
    tool_win::ShellCommand cmd;
    std::string error;
    if (!tool_win::ParseShellCommand(args, &cmd, &error)) {
      std::fprintf(stderr, "run_tool: %s in: %s\n", error.c_str(), args.c_str());
      return;
    }
    std::vector<tool_win::Redirect> all = {{0, "NUL"}};
    all.insert(all.end(), cmd.redirects.begin(), cmd.redirects.end());
    all.push_back({1, log_});
    all.push_back({2, "", 1});
    tool_win::StdHandles handles;
    if (handles.Apply(all)) process_.Start(cmd.words, handles);
  }
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  ~BackgroundTool() {
    if (process_.started() && !process_.Wait(0)) process_.Kill(137);
    std::remove(log_.c_str());
  }
  // Interrupts it (any signal but SIGINT kills it) and waits at most
  // `timeout_s` for the exit code; -1 if none.
  int Stop(int sig, int timeout_s) {
    if (!process_.started()) return -1;
    if (sig == SIGINT) {
      process_.Interrupt();
    } else {
      process_.Kill(static_cast<UINT>(128 + sig));
    }
    return Wait(timeout_s);
  }
  int Wait(int timeout_s) {
    if (!process_.started() || !process_.Wait(static_cast<DWORD>(timeout_s) * 1000)) return -1;
    return process_.ExitCode();
  }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  std::string log_;
  tool_win::ToolProcess process_;
};

#endif  // VEX_TESTS_TOOLS_RUN_TOOL_WIN_H_
