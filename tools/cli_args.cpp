#include "cli_args.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host_os.h"

ArgList::ArgList(int argc, char** argv) {
  bool ended = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (!ended && a == "--") {
      ended = true;
      continue;
    }
    const size_t eq = a.find('=');
    if (!ended && a.size() > 2 && a.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
      words_.push_back(Word{a.substr(0, eq), false, ""});
      words_.push_back(Word{a.substr(eq + 1), false, a.substr(0, eq)});
    } else {
      words_.push_back(Word{a, ended, ""});
    }
  }
}

std::string ArgList::next() { return words_[pos_++].text; }

bool ArgList::WantsHelp() const {
  for (const Word& w : words_) {
    if (!w.after_end && w.attached_to.empty() && (w.text == "--help" || w.text == "-h")) return true;
  }
  return false;
}

bool ArgList::TakeFlag(const char* flag) {
  bool found = false;
  for (size_t i = pos_; i < words_.size();) {
    if (!words_[i].after_end && words_[i].attached_to.empty() && words_[i].text == flag) {
      // A value written to the flag stays, still marked as the flag's, so
      // that the parser reports it instead of taking it for an operand.
      words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

bool ArgList::TookOperand() const {
  if (pos_ == 0) return false;
  const Word& w = words_[pos_ - 1];
  if (w.after_end) return true;
  if (!w.attached_to.empty()) return false;
  return w.text.empty() || w.text[0] != '-' || w.text == "-";
}

std::string ArgList::Unexpected() const {
  const Word& w = words_[pos_ - 1];
  if (TookOperand()) return "unexpected '" + w.text + "'";
  // A value no option took: its option was one that takes none.
  if (!w.attached_to.empty()) return w.attached_to + " takes no value";
  return "unknown option '" + w.text + "'";
}

bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool SplitHostPort(const std::string& text, std::string* host, uint32_t* port, bool* has_port, std::string* error) {
  *has_port = false;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return *error = "'" + text + "' opens a bracket it does not close", false;
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':')
        return *error = "'" + text + "': after ']' only ':PORT' may follow", false;
      port_text = text.substr(close + 2);
      *has_port = true;
    }
  } else if (text.find(':') != std::string::npos && text.find(':') == text.rfind(':')) {
    // One colon: HOST:PORT. More are an IPv6 address without a port.
    *host = text.substr(0, text.find(':'));
    port_text = text.substr(text.find(':') + 1);
    *has_port = true;
  } else {
    *host = text;
  }
  if (host->empty()) return *error = "'" + text + "' names no host", false;
  if (*has_port) {
    uint64_t v = 0;
    if (!ParseUnsigned(port_text, 1, 65535, &v))
      return *error = "the port of '" + text + "' is not 1 to 65535", false;
    *port = static_cast<uint32_t>(v);
  }
  return true;
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

std::string WritableProblem(const std::string& path) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  // Appending writes nothing and keeps what the file holds.
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return std::strerror(errno);
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return "";
}

int UsageError(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "vexcmpt %s: %s\ntry 'vexcmpt %s --help'\n", cmd, message.c_str(), cmd);
  return kExitUsage;
}

namespace {

// 0 until an interruption came; then its exit code (the first one holds).
std::atomic<int> g_interrupt_code{0};

void OnInterrupt(int exit_code) {
  int none = 0;
  g_interrupt_code.compare_exchange_strong(none, exit_code);
}

}  // namespace

void CatchInterrupts() { HostCatchInterrupts(OnInterrupt); }

bool Interrupted() { return g_interrupt_code.load() != 0; }

int InterruptExitCode() {
  const int code = g_interrupt_code.load();
  return code != 0 ? code : kExitInterrupted;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}
