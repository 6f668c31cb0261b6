// Every "$ " example in README.md and the docs pages it sends readers to,
// run in a folder that holds the files the examples name, must print what
// the page shows under it. In the README's
// text "…" stands for any text within one line (figures that change with the
// clock or the machine).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert/cert_factory.h"
#include "run_tool.h"

namespace {

struct Example {
  size_t line;          // of the command in its page
  std::string page;
  std::string command;  // after "$ "
  std::vector<std::string> output;
};

// Indented blocks: a line "    $ CMD" starts an example; the lines after it,
// up to the next command or the end of the block, are its output.
std::vector<Example> ReadExamples(const std::string& path) {
  std::vector<Example> examples;
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  bool in_example = false;
  while (std::getline(in, line)) {
    ++n;
    const bool indented = line.rfind("    ", 0) == 0;
    if (indented && line.rfind("    $ ", 0) == 0) {
      examples.push_back(Example{n, "", line.substr(6), {}});
      in_example = true;
    } else if (in_example && indented) {
      examples.back().output.push_back(line.substr(4));
    } else {
      in_example = false;
    }
  }
  return examples;
}

// `pattern` with "…" matching any run of characters.
bool LineMatches(const std::string& pattern, const std::string& text) {
  const std::string any = "\xE2\x80\xA6";
  size_t star = pattern.find(any);
  if (star == std::string::npos) return pattern == text;
  const std::string head = pattern.substr(0, star);
  const std::string rest = pattern.substr(star + any.size());
  if (text.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i <= text.size(); ++i) {
    if (LineMatches(rest, text.substr(i))) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

#if defined(_WIN32)
// Runs one example in `dir` with its output and errors together. Windows
// has no POSIX shell: an example is one vexcmpt command, or "printf '%s\n'
// WORDS | vexcmpt ...", whose input is then the words, one a line; any other
// form fails here rather than being run as something else.
std::string RunExample(const std::string& dir, const std::string& command) {
  std::string input, tool = command;
  const size_t pipe = command.rfind(" | vexcmpt ");
  if (pipe != std::string::npos) {
    tool_win::ShellCommand producer;
    std::string error;
    if (!tool_win::ParseShellCommand(command.substr(0, pipe), &producer, &error) || producer.words.size() < 2 ||
        producer.words[0] != "printf" || producer.words[1] != "%s\\n" || !producer.redirects.empty())
      return "this harness runs no such pipeline on Windows: " + command + "\n";
    for (size_t i = 2; i < producer.words.size(); ++i) input += producer.words[i] + "\n";
    tool = command.substr(pipe + 3);
  }
  if (tool.rfind("vexcmpt ", 0) != 0) return "not a vexcmpt command: " + command + "\n";
  return RunToolIn(dir, tool.substr(8), input, 60, false, "TERM").out;
}
#else
// Replaces the word vexcmpt where it starts a command of the line.
std::string WithProgram(const std::string& command) {
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    const bool starts = i == 0 || (i >= 2 && command.compare(i - 2, 2, "| ") == 0);
    if (starts && command.compare(i, 8, "vexcmpt ") == 0) {
      out += VEXCMPT_PATH " ";
      i += 8;
    } else {
      out += command[i++];
    }
  }
  return out;
}

// Runs one example in `dir` through the shell, with its output and errors
// together.
std::string RunExample(const std::string& dir, const std::string& command) {
  const std::string shell = "cd '" + dir + "' && " + WithProgram(command) + " 2>&1";
  std::string text;
  FILE* p = popen(shell.c_str(), "r");
  if (p == nullptr) return "popen failed\n";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  pclose(p);
  return text;
}
#endif

TEST(ReadmeExamplesTest, EveryExampleCommandPrintsWhatTheReadmeShows) {
  std::vector<Example> examples;
  for (const char* page : {"README.md", "docs/UTILITIES.md", "docs/JSON_COMMANDS.md"}) {
    std::vector<Example> some = ReadExamples(std::string(VEX_SOURCE_DIR "/") + page);
    EXPECT_GE(some.size(), 1u) << page;
    for (Example& e : some) e.page = page;
    examples.insert(examples.end(), some.begin(), some.end());
  }

  certtest::TempDir dir;
  certtest::CertParams server = certtest::ValidNow();
  server.issuer = {{{"CN", "Example CA"}}, {{"O", "Example"}}};
  server.not_after = certtest::CertTime::At(2379888000);  // 2045-06-01 00:00:00 UTC
  dir.Write("server.pem", certtest::MakePem(server));
  certtest::CertParams old = certtest::ValidNow();
  old.not_before = certtest::CertTime::At(1672531200);  // 2023-01-01
  old.not_after = certtest::CertTime::At(1704067200);   // 2024-01-01
  dir.Write("old.pem", certtest::MakePem(old));

  for (const Example& e : examples) {
    SCOPED_TRACE(e.page + ":" + std::to_string(e.line) + ": $ " + e.command);
    const std::string text = RunExample(dir.path(), e.command);
    std::vector<std::string> got = Lines(text);
    ASSERT_EQ(got.size(), e.output.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(LineMatches(e.output[i], got[i])) << "README: " << e.output[i] << "\nprinted: " << got[i];
    }
  }
}

TEST(ReadmeExamplesTest, EllipsisMatchesAnyTextWithinALine) {
  EXPECT_TRUE(LineMatches("cpu \xE2\x80\xA6% over 1 s", "cpu 7% over 1 s"));
  EXPECT_TRUE(LineMatches("\xE2\x80\xA6", ""));
  EXPECT_FALSE(LineMatches("cpu \xE2\x80\xA6% over 1 s", "cpu 7% over 2 s"));
  EXPECT_FALSE(LineMatches("a", "ab"));
}

}  // namespace
