// vexcmpt json: posts JSON command texts to the message service, one per line,
// and prints every reply and notification the service hands out.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "cli_args.h"
#include "host_os.h"
#include "json_guard.h"
#include "service_access.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt json [--sync] [--wait SECONDS] [--pretty] [--echo] [FILE]\n"
    "\n"
    "Reads JSON command texts, one per line, from FILE or standard input, and\n"
    "runs each through the component's message service:\n"
    "  default  posts each text with RecvMsgImport as soon as it is read (after\n"
    "           ServiceStartup), so the service's worker runs them in order (at\n"
    "           most 200 a second), and prints every reply and notification\n"
    "           SendMsgExport hands out, each as it comes;\n"
    "  --sync   runs each text at once with SyncCmdCall and prints its reply;\n"
    "  --pretty prints each text as the service wrote it (one member per line)\n"
    "           instead of on one line;\n"
    "  --echo   shows each line read, comments too, on standard error (after\n"
    "           \"> \") before it runs.\n"
    "Blank lines and lines starting with '#' are skipped. A line that does not\n"
    "parse, or whose \"cmd\" names no command, is reported with its line number\n"
    "(the service drops it). \"cmd\" is read as the service reads it: as an\n"
    "unsigned number (true is 1, a fraction is cut off), of which the low 16\n"
    "bits must be 1 to 18. After the input has ended it waits until\n"
    "every command has its reply and every normal detection the session\n"
    "started has delivered its five results or was stopped, but at most --wait\n"
    "seconds (default 10; at least 15 while a detection runs) after the last\n"
    "reply or notification. A continuous detection (command 17) has no end of\n"
    "its own: it is stopped when the input ends, or with --wait S, S seconds\n"
    "after the input ended.\n"
    "Standard output holds only the service's JSON texts; the\n"
    "library's own error line and vexcmpt's reports go to standard error.\n"
    "Exit code: 0 when every command got a reply, 1 otherwise, 2 bad usage or a\n"
    "FILE that cannot be read, 130 interrupted (143 on SIGTERM).\n";

// A level or cycle result comes every 10 to 11 s while a detection runs.
constexpr double kDetectionSilenceS = 15;

// Where replies go: the process's standard output as it was when vexcmpt
// started. The library writes its error line to standard output; that
// descriptor is pointed at standard error, so the replies stay clean.
FILE* g_out = stdout;
// With --pretty the service's texts are printed as it wrote them; else each
// on one line, so that every line of the output is one whole JSON text.
bool g_pretty = false;

void RedirectLibraryStdout() { g_out = HostDivertStdoutToStderr(); }

std::string OneLine(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

void PrintText(const char* text) {
  Json::Value v;
  if (!g_pretty && ParseJsonGuarded(text, false, &v)) {
    std::fprintf(g_out, "%s\n", OneLine(v).c_str());
  } else {
    std::fputs(text, g_out);
    size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', g_out);
  }
  std::fflush(g_out);
}

enum class LineKind { kCommand, kUnknownCommand, kNotParsed };

// Whether a line will be answered; a line that will not is reported.
LineKind CheckLine(const std::string& line, size_t line_no, Json::Value* request) {
  if (!ParseJsonGuarded(line, true, request) || !request->isObject()) {
    std::fprintf(stderr, "vexcmpt json: line %zu does not parse as a JSON object; the service drops it\n",
                 line_no);
    return LineKind::kNotParsed;
  }
  // The library's own reading of "cmd", so that what is announced as
  // dropped is exactly what the service drops.
  if (!ServiceAnswers(*request)) {
    const Json::Value& cmd = (*request)["cmd"];
    std::fprintf(stderr, "vexcmpt json: line %zu: unknown command %s; the service drops it\n", line_no,
                 cmd.isNull() ? "(no \"cmd\")" : OneLine(cmd).c_str());
    return LineKind::kUnknownCommand;
  }
  return LineKind::kCommand;
}

// Splits what has been read into lines; gives the complete ones.
class LineSplitter {
 public:
  // One read from `fd`; false when it was interrupted before reading.
  bool ReadFrom(int fd, bool* at_end) {
    char buf[4096];
    long n = HostRead(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) *at_end = true;
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool Next(std::string* line, bool at_end) {
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) {
      if (!at_end || pending_.empty()) return false;
      nl = pending_.size();
    }
    *line = pending_.substr(0, nl);
    pending_.erase(0, nl < pending_.size() ? nl + 1 : nl);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

 private:
  std::string pending_;
};

// With --echo every line read, comments included, is shown on standard
// error before it runs, so that a session reads as requests and replies.
bool g_echo = false;

void EchoLine(const std::string& line) {
  if (!g_echo || line.find_first_not_of(" \t") == std::string::npos) return;
  std::fprintf(stderr, "> %s\n", line.c_str());
  std::fflush(stderr);
}

bool IsSkipped(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos || line[start] == '#';
}

// The commands the session's detections are followed by, by the export
// each one calls, as the service's command table names them.
struct DetectionCommands {
  uint32_t start_client = ServiceCommandOf("vex_detect_start_client");
  uint32_t stop_client = ServiceCommandOf("vex_detect_stop_client");
  uint32_t start_continuous = ServiceCommandOf("vex_detect_start_client_continue");
  uint32_t stop_continuous = ServiceCommandOf("vex_detect_stop_client_continue");
};

// What the session's detections still owe: results of normal runs, and
// whether a continuous run is going until it is stopped.
struct DetectionWatch {
  DetectionCommands cmds;
  int results_owed = 0;
  bool continuous_running = false;
  bool active() const { return results_owed > 0 || continuous_running; }
  void OnText(const Json::Value& v) {
    if (v.isMember("rsp")) {
      // "rsp" echoes all 32 bits of "cmd"; the command is its low 16.
      const unsigned rsp = (v["rsp"].isUInt() ? v["rsp"].asUInt() : 0) & 0xFFFFu;
      const bool started = v["result"].isInt() && v["result"].asInt() == VEX_DETECT_OK;
      if (rsp == cmds.start_client && started) results_owed = 5;
      if (rsp == cmds.start_continuous && started) continuous_running = true;
      if (rsp == cmds.stop_client || rsp == cmds.stop_continuous) {
        results_owed = 0;
        continuous_running = false;
      }
    } else if (v["description"].isString() && v["description"].asString() == "CMPT_DETECT_E_EVT_RESULT") {
      if (results_owed > 0) --results_owed;
    }
  }
};

// The input of a session: numbered lines, each shown with --echo, comments
// and blank lines skipped. Both modes read it the same way.
class InputLines {
 public:
  explicit InputLines(int fd) : fd_(fd) {}
  bool at_end() const { return at_end_; }
  // Waits at most `wait_ms` for input, reads once and hands each complete
  // line to on_line(line, line_no). The bounded wait lets Ctrl-C end the
  // session also where it does not interrupt a blocking read (a pipe on
  // Windows).
  template <typename OnLine>
  void Poll(int wait_ms, OnLine on_line) {
    if (at_end_ || !HostWaitForInput(fd_, wait_ms) || !split_.ReadFrom(fd_, &at_end_)) return;
    std::string line;
    while (split_.Next(&line, at_end_)) {
      ++line_no_;
      EchoLine(line);
      if (!IsSkipped(line)) on_line(line, line_no_);
    }
  }

 private:
  int fd_;
  LineSplitter split_;
  size_t line_no_ = 0;
  bool at_end_ = false;
};

int RunSync(int fd) {
  InputLines input(fd);
  size_t unanswered = 0;
  while (!input.at_end() && !Interrupted()) {
    input.Poll(100, [&unanswered](const std::string& line, size_t line_no) {
      Json::Value request;
      if (CheckLine(line, line_no, &request) != LineKind::kCommand) {
        ++unanswered;
        return;
      }
      char* reply = SyncCmdCall(&request);
      if (reply != nullptr) {
        PrintText(reply);
        std::free(reply);
      } else {
        std::fprintf(stderr, "vexcmpt json: no reply to line %zu\n", line_no);
        ++unanswered;
      }
    });
  }
  if (Interrupted()) return InterruptExitCode();
  return unanswered == 0 ? kExitOk : kExitCheckFailed;
}

// `wait_given`: --wait was on the command line, so a continuous detection
// runs that long after the end of the input instead of stopping with it.
int RunPosted(int fd, double wait_seconds, bool wait_given) {
  int rc = ServiceStartup();
  if (rc != 0) {
    std::fprintf(stderr, "vexcmpt json: the service did not start (%d)\n", rc);
    return kExitCheckFailed;
  }
  using Clock = std::chrono::steady_clock;
  InputLines input(fd);
  DetectionWatch watch;
  size_t posted = 0, answerable = 0, replies = 0;
  auto last = Clock::now();
  auto input_end = Clock::now();
  bool saw_end = false;
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  while (!Interrupted()) {
    input.Poll(5, [&](const std::string& line, size_t line_no) {
      Json::Value request;
      const LineKind kind = CheckLine(line, line_no, &request);
      if (kind == LineKind::kCommand) {
        ++answerable;
      } else if (kind == LineKind::kNotParsed) {
        // The service parses with the same strict reader and drops such a
        // text unanswered; it is not posted, so a text too deeply nested
        // for the reader cannot reach the worker's parse.
        ++posted;
        return;
      }
      RecvMsgImport(line.data(), static_cast<uint32_t>(line.size()));
      ++posted;
      last = Clock::now();
    });
    bool got = false;
    char* text = nullptr;
    while (SendMsgExport(&text)) {
      got = true;
      Json::Value v;
      if (ParseJsonGuarded(text, false, &v) && v.isObject()) {
        if (v.isMember("rsp")) ++replies;
        watch.OnText(v);
      }
      PrintText(text);
      std::free(text);
      text = nullptr;
    }
    if (got) last = Clock::now();
    if (!input.at_end()) continue;
    if (!saw_end) {
      saw_end = true;
      input_end = Clock::now();
    }
    if (watch.continuous_running && (!wait_given || seconds_since(input_end) > wait_seconds)) {
      vex_detect_stop_client_continue();
      watch.continuous_running = false;
      std::fprintf(stderr, "vexcmpt json: the continuous detection was stopped %s\n",
                   wait_given ? "--wait seconds after the end of the input"
                              : "at the end of the input (--wait S lets it run S seconds longer)");
    }
    if (replies >= answerable && !watch.active()) break;
    const double allowed = watch.active() ? std::max(wait_seconds, kDetectionSilenceS) : wait_seconds;
    if (seconds_since(last) > allowed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A detection the session left running ends with the session.
  const bool owed = watch.results_owed > 0;
  if (owed) vex_detect_stop_client();
  if (watch.continuous_running) vex_detect_stop_client_continue();
  ServiceShutDown();
  if (Interrupted()) return InterruptExitCode();
  int code = kExitOk;
  if (replies < posted) {
    std::fprintf(stderr, "vexcmpt json: %zu of %zu commands got no reply\n", posted - replies, posted);
    code = kExitCheckFailed;
  }
  if (owed) {
    std::fprintf(stderr, "vexcmpt json: a detection had not delivered all its results after %.1f s of silence\n",
                 std::max(wait_seconds, kDetectionSilenceS));
    code = kExitCheckFailed;
  }
  return code;
}

}  // namespace

int RunJson(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  bool sync = false, wait_given = false;
  double wait_seconds = 10;
  std::string file;
  while (!args.empty()) {
    std::string a = args.next();
    if (args.TookOperand()) {
      if (!file.empty()) return UsageError("json", "only one FILE");
      file = a;
    } else if (a == "--sync") {
      sync = true;
    } else if (a == "--pretty") {
      g_pretty = true;
    } else if (a == "--echo") {
      g_echo = true;
    } else if (a == "--wait") {
      const std::string v = args.empty() ? "" : args.next();
      char* end = nullptr;
      wait_seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(wait_seconds >= 0))
        return UsageError("json", "--wait takes a number of seconds");
      wait_given = true;
    } else {
      return UsageError("json", args.Unexpected());
    }
  }

  const int kStdin = 0;
  int fd = kStdin;
  if (!file.empty() && file != "-") {
    bool is_directory = false;
    fd = HostOpenInput(file.c_str(), &is_directory);
    if (is_directory) {
      std::fprintf(stderr, "vexcmpt json: cannot read %s: it is a directory\n", file.c_str());
      return kExitUsage;
    }
    if (fd < 0) {
      std::fprintf(stderr, "vexcmpt json: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return kExitUsage;
    }
  }
  CatchInterrupts();
  RedirectLibraryStdout();
  int code = sync ? RunSync(fd) : RunPosted(fd, wait_seconds, wait_given);
  if (fd != kStdin) HostClose(fd);
  return code;
}
