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
                      Case{"cert expiry /no/such.pem", 1, "4 UNREADABLE"}));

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
