// The bash completion and the man page generated from the built vexcmpt's
// help texts: what the completion offers for a table of command lines, and
// a page that fits 80 columns with its EXIT STATUS and EXAMPLES; and the
// JSON command reference against the service's table.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "service/cmpt_commands.h"

namespace {

// The command reference the README links to and the Windows zip carries
// names each command of the service's table, in order, with its export.
TEST(VexcmptDocsTest, JsonCommandReferenceIsTheServiceTable) {
  const std::string page = ReadWholeFile(VEX_SOURCE_DIR "/docs/JSON_COMMANDS.md");
  ASSERT_FALSE(page.empty());
  size_t at = 0;
  for (const CmptCmdEntry& e : kCmptCommands) {
    const std::string row = "\n| " + std::to_string(e.cmd) + " | `" + e.export_name + "` |";
    const size_t found = page.find(row, at);
    EXPECT_NE(found, std::string::npos) << row;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(page.find("\n| " + std::to_string(CMPT_CMD_COUNT + 1) + " | "), std::string::npos);
}

#if defined(_WIN32) || !defined(VEX_DOCS_DIR)
TEST(VexcmptDocsTest, GeneratedOnlyWhereTheHostRunsAtBuildTime) { GTEST_SKIP() << "no generated docs here"; }
#else
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(VexcmptDocsTest, CompletionOffersWhatEachPlaceTakes) {
  struct Row {
    const char* words;  // COMP_WORDS, the last one being completed
    const char* offered;
  };
  const Row rows[] = {
      {"vexcmpt \"\"", "detect digitmap json usage cert"},
      {"vexcmpt help \"\"", "detect digitmap json usage cert"},
      {"vexcmpt help detect \"\"", ""},
      {"vexcmpt --log-level \"\"", "0 1 2 3"},
      {"vexcmpt --log-level 2 de", "detect"},
      {"vexcmpt detect \"\"", "server client plot"},
      // The server's own options, none of the client's.
      {"vexcmpt detect server --",
       "--allow --dscp --help --json --key --max-clients --max-pps --metrics --metrics-per-client --port "
       "--source-pps --stamp --threads"},
      {"vexcmpt detect client h --codec \"\"", "g711 g711-noplc g729a g723.1"},
      {"vexcmpt detect client h --wa", "--wait-first"},
      {"vexcmpt detect client h -4", "-4"},
      {"vexcmpt detect client h -6", "-6"},
      {"vexcmpt detect client \"\"", ""},
      {"vexcmpt detect plot \"\"", "run.csv"},
      {"vexcmpt detect plot run.csv -", "--help --title -o"},
      {"vexcmpt detect plot run.csv -o \"\"", "run.csv"},
      {"vexcmpt cert verify \"\"", "run.csv"},
      {"vexcmpt json --p", "--pretty"},
  };
  const std::string dir = TestTmp() + "/completion_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && touch '" + dir + "/run.csv'").c_str()), 0);
  for (const Row& row : rows) {
    const std::string script = "cd '" + dir + "' && bash -c 'source \"$1\"; COMP_WORDS=(" +
                               std::string(row.words) +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vexcmpt; echo \"${COMPREPLY[*]}\"' _ '" +
                               VEX_DOCS_DIR "/vexcmpt'";
    EXPECT_EQ(Shell(script), std::string(row.offered) + "\n") << row.words;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(VexcmptDocsTest, ManPageFitsEightyColumnsWithExitStatusAndExamples) {
  if (Shell("command -v man").empty()) GTEST_SKIP() << "no man here";
  const std::string page = Shell("MANWIDTH=80 MANPAGER=cat man -l '" VEX_DOCS_DIR "/vexcmpt.1' 2>/dev/null");
  ASSERT_NE(page.find("\nCOMMANDS\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nEXIT STATUS\n"), std::string::npos);
  EXPECT_NE(page.find("\nEXAMPLES\n"), std::string::npos);
  EXPECT_NE(page.find("143"), std::string::npos);
  // The one rule, as every command's help states it.
  EXPECT_NE(page.find("One rule holds for every command"), std::string::npos) << page;
  size_t start = 0;
  for (size_t end; (end = page.find('\n', start)) != std::string::npos; start = end + 1) {
    // Columns, not bytes: a UTF-8 hyphenation mark counts as one.
    size_t columns = 0;
    for (size_t i = start; i < end; ++i) columns += (static_cast<unsigned char>(page[i]) & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << page.substr(start, end - start);
  }
}
#endif

}  // namespace
