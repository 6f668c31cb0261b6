// Small helpers shared by the subcommands: option parsing, exit codes and the
// one way every subcommand reports bad usage.
#ifndef VEX_TOOLS_CLI_ARGS_H_
#define VEX_TOOLS_CLI_ARGS_H_

#include <cstdint>
#include <string>
#include <vector>

// One rule for every command, as grep and openssl have it:
//   0  done: the check passed, the measurement or run completed;
//   1  the check or measurement said no (a certificate that does not pass,
//      a dial plan that does not compile, a detection nothing answered, a
//      command without a reply, a measurement the system could not make);
//   2  the invocation was wrong: an option or value, a file that cannot be
//      read or written, a port that is taken, a host that does not resolve;
//   130 and 143: what a shell reports for a command ended by Ctrl-C
//      (128 + SIGINT) or by SIGTERM (128 + 15); a command that stops
//      cleanly on either exits with the same code.
enum ExitCode { kExitOk = 0, kExitCheckFailed = 1, kExitUsage = 2, kExitInterrupted = 130, kExitTerminated = 143 };

// Arguments after a subcommand's name, consumed from the front, read as
// people type them: "--opt=value" is "--opt" followed by its value, and
// "--" ends the options (every word after it is an operand, even one that
// starts with '-').
class ArgList {
 public:
  ArgList(int argc, char** argv);
  bool empty() const { return pos_ >= words_.size(); }
  const std::string& peek() const { return words_[pos_].text; }
  std::string next();
  // Whether --help or -h stands before any "--".
  bool WantsHelp() const;
  // Removes every option `flag` still ahead and tells whether there was
  // one; a value written to it ("--json=yes") is left for Unexpected.
  bool TakeFlag(const char* flag);
  // Whether the word last taken by next() is an operand: a word that does
  // not start with '-', "-" itself, or any word after "--". False for an
  // option and for a value written after '=' that no option took.
  bool TookOperand() const;
  // The usage error for the word last taken, which the command has no
  // place for: an unexpected operand, an unknown option, or a value given
  // to an option that takes none.
  std::string Unexpected() const;

 private:
  struct Word {
    std::string text;
    bool after_end = false;
    std::string attached_to;  // "--opt" for the value of "--opt=value"
  };
  std::vector<Word> words_;
  size_t pos_ = 0;
};

// Parses a whole decimal number within [lo, hi].
bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out);

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT (the forms the host prints) split
// into the host and the port (*port untouched without one). False with
// *error for a bracket left open, a port that is no number from 1 to 65535,
// or text after the closing bracket.
bool SplitHostPort(const std::string& text, std::string* host, uint32_t* port, bool* has_port, std::string* error);

// Whether two paths name one file: the same text, the same existing file,
// or the same place once "." and ".." are resolved. Empty paths name none.
bool SamePath(const std::string& a, const std::string& b);

// Why `path` cannot be written, found without changing what it holds (a
// file the check creates is removed again); empty when it can.
std::string WritableProblem(const std::string& path);

// Prints "vexcmpt <cmd>: <message>" and "try 'vexcmpt <cmd> --help'" to
// standard error; returns kExitUsage.
int UsageError(const char* cmd, const std::string& message);

// Ctrl-C and SIGTERM set a flag that the polling loops read; installed only
// by the commands that can stop cleanly (the others end at once, as a shell
// expects). Blocking reads are interrupted where the system can (host_os.h).
void CatchInterrupts();
bool Interrupted();
// The exit code for the interruption that came: 130 Ctrl-C, 143 SIGTERM.
int InterruptExitCode();

// The text as one JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

#endif  // VEX_TOOLS_CLI_ARGS_H_
