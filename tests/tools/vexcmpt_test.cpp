#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

struct Case {
  const char* args;
  int exit_code;
  const char* expect;  // a piece of the output
};

class VexcmptUsageTest : public ::testing::TestWithParam<Case> {};

TEST_P(VexcmptUsageTest, ExitCodeAndMessage) {
  const Case& c = GetParam();
  ToolResult r = RunTool(c.args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
  EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, VexcmptUsageTest,
    ::testing::Values(Case{"", 2, "usage: vexcmpt"}, Case{"--help", 0, "commands:"},
                      Case{"frobnicate", 2, "unknown command 'frobnicate'"}, Case{"--bogus json", 2, "unknown option"},
                      Case{"json --help", 0, "--sync"}, Case{"json --nope", 2, "unknown option"},
                      Case{"json /no/such/file", 2, "cannot read"}, Case{"usage --help", 0, "SECONDS"},
                      Case{"usage", 2, "cpu or mem"}, Case{"usage disk 1", 2, "unknown measure"},
                      Case{"usage cpu", 2, "seconds"}, Case{"usage cpu 0", 2, "1 to 3600"},
                      Case{"usage mem x", 2, "1 to 3600"}, Case{"usage mem 1 2", 2, "unexpected"},
                      Case{"cert --help", 0, "--issuer"}, Case{"cert", 2, "verify or expiry"},
                      Case{"cert verify", 2, "needs a FILE"}, Case{"cert verify f --what", 2, "unknown option"},
                      Case{"cert verify f --issuer", 2, "needs a TEXT"}, Case{"cert expiry", 2, "needs a FILE"},
                      Case{"cert verify /no/such.pem", 1, "4 UNREADABLE"},
                      Case{"cert expiry /no/such.pem", 1, "4 UNREADABLE"},
                      Case{"digitmap --help", 0, "--type"}, Case{"digitmap", 2, "check or match"},
                      Case{"digitmap check", 2, "needs a MAP"}, Case{"digitmap match x", 2, "at least one NUMBER"},
                      Case{"digitmap match --type 2 x 1", 2, "0 or 1"}, Case{"digitmap check 'x' 'y'", 2, "unexpected"},
                      Case{"digitmap check '[2-9]xxx|01[2x.T'", 1, "at position 14"},
                      Case{"digitmap match '1|(2' 1", 1, "invalid:"},
                      Case{"detect --help", 0, "--continuous"}, Case{"detect", 2, "server or client"},
                      Case{"detect relay", 2, "unknown role"}, Case{"detect client", 2, "HOST"},
                      Case{"detect client example.org", 2, "IPv4"},
                      Case{"detect client 127.0.0.1 --level 3", 2, "go with --continuous"},
                      Case{"detect client 127.0.0.1 --continuous --level 7", 2, "1 to 6"},
                      Case{"detect client 127.0.0.1 --continuous --pkt-len 100", 2, "200 to 1200"},
                      Case{"detect server --port 70000", 2, "0 to 65535"},
                      Case{"detect client 127.0.0.1 --csv /no/such/dir/x.csv", 2, "cannot write"}));

TEST(VexcmptMainPathTest, DigitmapCheckShowsTheFailingPositionUnderACaret) {
  ToolResult r = RunTool("digitmap check '[2-9]xxx|01[2x.T'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  [2-9]xxx|01[2x.T\n                ^\n"), std::string::npos) << r.out;
  ToolResult ok = RunTool("digitmap check '[2-9]xxxxxxx|011x.T'");
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("valid: 2 alternatives"), std::string::npos) << ok.out;
}

TEST(VexcmptMainPathTest, DigitmapMatchShowsCodeLengthRewriteAndAlternative) {
  ToolResult r = RunTool("digitmap match '[2-9]xxxxxxx|011x.T|911' 911 0114 5 1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (const char* row : {"0 COMPLETE              3  -", "2 911", "1 COMPLETE_ON_TIMER     4", "1 011x.T",
                          "2 PARTIAL               1", "3 NO_MATCH"}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  }
  ToolResult w = RunTool("digitmap match --type 1 '<:0>[2-9]xxxxxx' 2345678");
  EXPECT_NE(w.out.find("02345678"), std::string::npos) << w.out;
}

// A server and a client on loopback for one continuous cycle: the result row
// comes about 11 s after the start, and the CSV file gets one row.
TEST(VexcmptMainPathTest, DetectServerAndClientOnLoopbackForOneCycle) {
  std::string tmp = std::getenv("VEX_TEST_TMP") ? std::getenv("VEX_TEST_TMP") : "/tmp";
  std::string csv = tmp + "/detect_" + std::to_string(::getpid()) + ".csv";
  std::string srv_log = tmp + "/detect_srv_" + std::to_string(::getpid()) + ".log";
  uint32_t port = 23000 + static_cast<uint32_t>(::getpid() % 1000) * 2;
  std::string server = "timeout 40 " VEXCMPT_PATH " detect server --port " + std::to_string(port) + " > '" +
                       srv_log + "' 2>&1 & echo $!";
  FILE* p = popen(server.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
  pclose(p);
  ::usleep(300 * 1000);
  ToolResult r = RunTool("detect client 127.0.0.1 --port " + std::to_string(port) + " --client-port " +
                             std::to_string(port + 1) + " --continuous --level 2 --pkt-len 200 --duration 10 --csv '" +
                             csv + "'",
                         "", 40);
  std::system(("kill -INT " + std::to_string(pid)).c_str());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("2/6 "), std::string::npos) << r.out;
  FILE* f = std::fopen(csv.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[1024];
  int rows = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) ++rows;
  std::fclose(f);
  EXPECT_EQ(rows, 2);  // header and one cycle
  ::usleep(300 * 1000);
  FILE* s = std::fopen(srv_log.c_str(), "r");
  ASSERT_NE(s, nullptr);
  std::string log;
  while (std::fgets(line, sizeof(line), s) != nullptr) log += line;
  std::fclose(s);
  EXPECT_NE(log.find("listening on UDP port " + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("detect server stopped"), std::string::npos) << log;
  std::remove(csv.c_str());
  std::remove(srv_log.c_str());
}

TEST(VexcmptMainPathTest, JsonPostsAndPrintsReplies) {
  ToolResult r = RunTool("json --wait 2", "{\"cmd\":2,\"description\":\"stop\",\"sno\":7}\n\n# comment\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\"description\" : \"stop\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sno\" : 7"), std::string::npos) << r.out;
}

TEST(VexcmptMainPathTest, JsonSyncAndUnansweredCommands) {
  ToolResult r = RunTool("json --sync", "{\"cmd\":2}\n{\"cmd\":19}\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\"rsp\" : 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no reply to: {\"cmd\":19}"), std::string::npos) << r.out;
  ToolResult dropped = RunTool("json --wait 0.3", "[1,2]\n");
  EXPECT_EQ(dropped.exit_code, 1);
  EXPECT_NE(dropped.out.find("1 of 1 commands got no reply"), std::string::npos) << dropped.out;
}

TEST(VexcmptMainPathTest, UsageMeasuresMemory) {
  ToolResult r = RunTool("usage mem 1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("memory "), std::string::npos) << r.out;
}

TEST(VexcmptMainPathTest, LogOptionWritesTheComponentLog) {
  std::string dir = std::string(std::getenv("VEX_TEST_TMP") ? std::getenv("VEX_TEST_TMP") : "/tmp") +
                    "/tool_log_" + std::to_string(::getpid());
  ToolResult r = RunTool("--log '" + dir + "' cert expiry /no/such.pem");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  FILE* f = std::fopen((dir + "/vex_cmpt.log").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string log;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) log.append(buf, n);
  std::fclose(f);
  EXPECT_NE(log.find("CmptCertGetCertFile"), std::string::npos) << log;
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
