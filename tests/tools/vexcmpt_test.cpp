#include <chrono>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_tool.h"
#include <json/version.h>

#include "vex/vex_version.h"

namespace {

struct Case {
  const char* name;
  const char* args;
  int exit_code;
  const char* expect;  // a piece of the output
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VexcmptUsageTest : public ::testing::TestWithParam<Case> {};

TEST_P(VexcmptUsageTest, ExitCodeAndMessage) {
  const Case& c = GetParam();
  ToolResult r = RunTool(c.args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
  EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, VexcmptUsageTest,
    ::testing::Values(
        Case{"NoCommand", "", 2, "usage: vexcmpt"}, Case{"Help", "--help", 0, "commands:"},
        Case{"Version", "--version", 0, "JsonCpp: "},
        Case{"UnknownCommand", "frobnicate", 2, "unknown command 'frobnicate'"},
        Case{"UnknownGlobalOption", "--bogus json", 2, "unknown option"},
        Case{"HelpCommand", "help cert", 0, "--issuer"}, Case{"HelpUnknown", "help nosuch", 2, "unknown command"},
        Case{"LogLevelWithoutLog", "--log-level 2 usage mem 1", 2, "goes with --log"},
        Case{"LogLevelRange", "--log /tmp/x --log-level 4 usage mem 1", 2, "0 to 3"},
        Case{"LogWithoutDir", "usage mem 1 --log", 2, "needs a value"},
        Case{"JsonHelp", "json --help", 0, "--sync"}, Case{"JsonBadOption", "json --nope", 2, "unknown option"},
        Case{"JsonMissingFile", "json /no/such/file", 2, "cannot read"},
        Case{"JsonDirectory", "json /", 2, "is a directory"},
        Case{"JsonBadWait", "json --wait soon", 2, "--wait takes"},
        Case{"UsageHelp", "usage --help", 0, "SECONDS"}, Case{"UsageNoMeasure", "usage", 2, "cpu or mem"},
        Case{"UsageUnknownMeasure", "usage disk 1", 2, "unknown measure"},
        Case{"UsageNoSeconds", "usage cpu", 2, "seconds"}, Case{"UsageZero", "usage cpu 0", 2, "1 to 3600"},
        Case{"UsageNotANumber", "usage mem x", 2, "1 to 3600"},
        Case{"UsageExtra", "usage mem 1 2", 2, "unexpected"}, Case{"CertHelp", "cert --help", 0, "chain"},
        Case{"CertNoAction", "cert", 2, "verify or expiry"}, Case{"CertVerifyNoFile", "cert verify", 2, "needs a FILE"},
        Case{"CertVerifyBadOption", "cert verify f --what", 2, "unknown option"},
        Case{"CertIssuerNoText", "cert verify f --issuer", 2, "needs a TEXT"},
        Case{"CertExpiryNoFile", "cert expiry", 2, "needs a FILE"},
        Case{"CertWarnDays", "cert expiry f --warn-days x", 2, "0 to 36500"},
        Case{"CertVerifyMissing", "cert verify /no/such.pem", 1, "4 VEX_CERT_UNREADABLE (no such file)"},
        Case{"CertExpiryMissing", "cert expiry /no/such.pem", 1, "4 VEX_CERT_UNREADABLE (no such file)"},
        Case{"CertExpiryDirectory", "cert expiry /", 1, "4 VEX_CERT_UNREADABLE (not a regular file: a directory)"},
        Case{"DigitmapHelp", "digitmap --help", 0, "DM_COMPLETE_ON_TIMER"},
        Case{"DigitmapNoAction", "digitmap", 2, "check or match"},
        Case{"DigitmapCheckNoMap", "digitmap check", 2, "needs a MAP"},
        Case{"DigitmapMatchNoNumber", "digitmap match x", 2, "at least one NUMBER"},
        Case{"DigitmapBadType", "digitmap match --type 2 x 1", 2, "0 or 1"},
        Case{"DigitmapCheckExtra", "digitmap check 'x' 'y'", 2, "unexpected"},
        Case{"DigitmapSyntax", "digitmap check '[2-9]xxx|01[2x.T'", 1, "at position 14"},
        Case{"DigitmapMatchSyntax", "digitmap match '1|(2' 1", 1, "invalid:"},
        Case{"DigitmapCheckRewrite", "digitmap check --type 1 '<:0>[2-9]xxxxxx'", 0, "valid: 1 alternative"},
        Case{"DigitmapTooManyAlternatives", "digitmap check '1|2|3|4|5|6|7|8|9|0|1|2|3|4|5|6|7|8|9|0|1'", 1,
             "invalid: the map has 21 alternatives, more than 20"},
        Case{"DigitmapEmptyNumber", "digitmap match '[2-9]xx' ''", 0, "4 DM_UNSET                  0  -          (the number is empty)"},
        Case{"DigitmapLongNumber", "digitmap match 'x.' 12345678901234567890123456789012", 0,
             "(the number has 32 characters, more than 31)"},
        Case{"DetectHelp", "detect --help", 0, "--continuous"}, Case{"DetectNoRole", "detect", 2, "server, client"},
        Case{"DetectUnknownRole", "detect relay", 2, "unknown role"}, Case{"DetectNoHost", "detect client", 2, "HOST"},
        Case{"DetectIpv6", "detect client ::1", 2, "'::1' is an IPv6 address; the probe protocol is IPv4 only"},
        Case{"DetectUnresolvable", "detect client no-such-host.invalid", 2, "cannot resolve 'no-such-host.invalid'"},
        Case{"DetectPortZero", "detect client 127.0.0.1 --port 0", 2, "--port takes 1 to 65535"},
        Case{"DetectLevelAlone", "detect client 127.0.0.1 --level 3", 2, "go with --continuous"},
        Case{"DetectLevelRange", "detect client 127.0.0.1 --continuous --level 7", 2, "1 to 6"},
        Case{"DetectPktLen", "detect client 127.0.0.1 --continuous --pkt-len 100", 2, "200 to 1200"},
        Case{"DetectCodec", "detect client 127.0.0.1 --codec opus", 2, "--codec takes g711, g711-noplc"},
        Case{"DetectServerPort", "detect server --port 70000", 2, "0 to 65535"},
        Case{"DetectCsvUnwritable", "detect client 127.0.0.1 --csv /no/such/dir/x.csv", 2, "cannot write"},
        Case{"DetectSvgUnwritable", "detect client 127.0.0.1 --svg /no/such/dir/x.svg", 2, "cannot write"},
        Case{"DetectPlotNoArgs", "detect plot", 2, "plot needs a CSV file and -o SVG"},
        Case{"DetectPlotMissing", "detect plot /no/such.csv -o /tmp/x.svg", 1, "cannot read /no/such.csv"},
        Case{"DetectPlotNotCsv", "detect plot /etc/passwd -o /tmp/x.svg", 1, "is not a CSV file"}),
    CaseName);

// A usage error is one line plus the pointer to the command's help, on
// standard error, and nothing on standard output.
TEST(VexcmptConventionsTest, UsageErrorIsOneLineAndAPointerToHelp) {
  ToolResult r = RunTool("json --nope", "", 60, true);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vexcmpt json: unknown option '--nope'\ntry 'vexcmpt json --help'\n");
}

TEST(VexcmptConventionsTest, VersionNamesTheLibraryOpenSslAndJsonCpp) {
  ToolResult r = RunTool("--version");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("vexcmpt " VEX_VERSION_STRING "\nOpenSSL: OpenSSL ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nJsonCpp: " JSONCPP_VERSION_STRING "\n"), std::string::npos) << r.out;
}

TEST(VexcmptConventionsTest, HelpCommandEqualsCommandHelpAndGlobalOptionsGoAnywhere) {
  EXPECT_EQ(RunTool("help detect").out, RunTool("detect --help").out);
  const std::string dir = TestTmp() + "/tool_log_after_" + std::to_string(::getpid());
  ToolResult r = RunTool("cert expiry /no/such.pem --log '" + dir + "' --log-level 2");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(ReadWholeFile(dir + "/vex_cmpt.log").find("log started, log_evel:2"), std::string::npos);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(VexcmptMainPathTest, DigitmapCheckShowsTheFailingPositionUnderACaret) {
  ToolResult r = RunTool("digitmap check '[2-9]xxx|01[2x.T'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  [2-9]xxx|01[2x.T\n                ^\n"), std::string::npos) << r.out;
  ToolResult ok = RunTool("digitmap check '[2-9]xxxxxxx|011x.T'");
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("valid: 2 alternatives"), std::string::npos) << ok.out;
}

// A long map's error shows a window of the text, with the caret still under
// the failing character.
TEST(VexcmptMainPathTest, DigitmapLongMapErrorShowsAWindowAroundTheCaret) {
  const std::string map = std::string(200, 'x') + "[2x.T" + std::string(200, 'x');
  ToolResult r = RunTool("digitmap check '" + map + "'");
  EXPECT_EQ(r.exit_code, 1);
  const size_t line1 = r.out.find('\n');
  const size_t line2 = r.out.find('\n', line1 + 1);
  ASSERT_NE(line2, std::string::npos) << r.out;
  const std::string shown = r.out.substr(line1 + 1, line2 - line1 - 1);
  const std::string caret = r.out.substr(line2 + 1);
  EXPECT_LT(shown.size(), 90u) << shown;
  EXPECT_EQ(shown.substr(0, 5), "  ...");
  ASSERT_EQ(caret.back(), '\n');
  const size_t at = caret.find('^');
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(shown[at], '.') << shown << "\n" << caret;
}

TEST(VexcmptMainPathTest, DigitmapMatchShowsCodeLengthRewriteAndAlternative) {
  ToolResult r = RunTool("digitmap match '[2-9]xxxxxxx|011x.T|911' 911 0114 5 1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out,
            "number result                 length  rewritten  alternative\n"
            "911    0 DM_COMPLETE               3  -          2 911\n"
            "0114   1 DM_COMPLETE_ON_TIMER      4  -          1 011x.T\n"
            "5      2 DM_PARTIAL                1  -          0 [2-9]xxxxxxx\n"
            "1      3 DM_NO_MATCH               0  -          -\n");
  ToolResult w = RunTool("digitmap match --type 1 '<:0>[2-9]xxxxxx' 2345678");
  EXPECT_NE(w.out.find("2345678 0 DM_COMPLETE               8  02345678   0 <:0>[2-9]xxxxxx"), std::string::npos)
      << w.out;
}

TEST(VexcmptJsonTest, PostsAndPrintsReplies) {
  ToolResult r = RunTool("json --wait 2", "{\"cmd\":2,\"description\":\"stop\",\"sno\":7}\n\n# comment\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\"description\" : \"stop\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sno\" : 7"), std::string::npos) << r.out;
}

TEST(VexcmptJsonTest, SyncAndUnansweredCommandsAreReportedWithTheirLine) {
  ToolResult r = RunTool("json --sync", "{\"cmd\":2}\n# two\n{\"cmd\":19}\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\"rsp\" : 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 3: unknown command 19"), std::string::npos) << r.out;
  ToolResult dropped = RunTool("json --wait 0.3", "[1,2]\n{\"cmd\":\"two\"}\n");
  EXPECT_EQ(dropped.exit_code, 1);
  EXPECT_NE(dropped.out.find("line 1 does not parse as a JSON object"), std::string::npos) << dropped.out;
  EXPECT_NE(dropped.out.find("line 2: unknown command \"two\""), std::string::npos) << dropped.out;
  EXPECT_NE(dropped.out.find("2 of 2 commands got no reply"), std::string::npos) << dropped.out;
}

// JsonCpp's reader throws on text nested deeper than its limit; the host
// reports the line and goes on with the next one.
TEST(VexcmptJsonTest, DeeplyNestedLinesAreReportedNotFatal) {
  const std::string deep = std::string(1000, '[') + "\n";
  const std::string deep_param = "{\"cmd\":2,\"param\":" + std::string(1000, '[') + "}\n";
  for (const char* mode : {"json --sync", "json --wait 1"}) {
    ToolResult r = RunTool(mode, deep + deep_param + "{\"cmd\":2,\"sno\":3}\n");
    EXPECT_EQ(r.exit_code, 1) << mode << "\n" << r.out;
    EXPECT_NE(r.out.find("line 1 does not parse"), std::string::npos) << mode << "\n" << r.out;
    EXPECT_NE(r.out.find("line 2 does not parse"), std::string::npos) << mode << "\n" << r.out;
    EXPECT_NE(r.out.find("\"rsp\" : 2"), std::string::npos) << mode << "\n" << r.out;
  }
}

// The library writes its error line to standard output; the replies on
// vexcmpt's standard output must still be a clean stream of JSON texts.
TEST(VexcmptJsonTest, StandardOutputHoldsOnlyJsonTexts) {
  const std::string session =
      "{\"cmd\":9,\"description\":\"x\",\"param\":{\"time_interval\":\"1\"}}\n{\"cmd\":2,\"sno\":4}\n";
  for (const char* mode : {"json --wait 2", "json --sync"}) {
    const std::string out_file = TestTmp() + "/json_out_" + std::to_string(::getpid()) + ".txt";
    ToolResult r = RunTool(std::string(mode) + " > '" + out_file + "'", session, 60, true);
    EXPECT_EQ(r.exit_code, 0) << mode << "\n" << r.err;
    EXPECT_NE(r.err.find("some parameter of x is error"), std::string::npos) << mode << "\n" << r.err;
    // python3's decoder reads the stream of concatenated texts and fails on
    // anything else.
    const std::string check =
        "python3 -c 'import json,sys\n"
        "t=sys.stdin.read(); d=json.JSONDecoder(); i=0; n=0\n"
        "while True:\n"
        "  while i < len(t) and t[i].isspace(): i+=1\n"
        "  if i == len(t): break\n"
        "  v,i=d.raw_decode(t,i); n+=1\n"
        "sys.exit(0 if n==2 else 1)' < '" +
        out_file + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << mode << "\n" << ReadWholeFile(out_file);
    std::remove(out_file.c_str());
  }
}

// Input that comes line by line is answered line by line: the second line is
// written only once the first one's reply has been read, so a host that
// waited for the end of its input would never answer (bounded: 10 s).
TEST(VexcmptJsonTest, InteractiveInputIsAnsweredAsItComes) {
  int to_tool[2], from_tool[2];
  ASSERT_EQ(::pipe(to_tool), 0);
  ASSERT_EQ(::pipe(from_tool), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_tool[0], STDIN_FILENO);
    ::dup2(from_tool[1], STDOUT_FILENO);
    ::close(to_tool[1]);
    ::close(from_tool[0]);
    ::execl(VEXCMPT_PATH, VEXCMPT_PATH, "json", "--wait", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_tool[0]);
  ::close(from_tool[1]);
  auto read_until = [&](const std::string& want, std::string* seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen->find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_tool[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(from_tool[0], buf, sizeof(buf));
      if (n <= 0) break;
      seen->append(buf, static_cast<size_t>(n));
    }
    return seen->find(want) != std::string::npos;
  };
  const std::string first = "{\"cmd\":2,\"sno\":1}\n", second = "{\"cmd\":2,\"sno\":2}\n";
  std::string out;
  ASSERT_EQ(::write(to_tool[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const bool first_answered = read_until("\"sno\" : 1", &out);
  EXPECT_TRUE(first_answered) << out;
  ASSERT_EQ(::write(to_tool[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(to_tool[1]);
  EXPECT_TRUE(read_until("\"sno\" : 2", &out)) << out;
  ::close(from_tool[0]);
  int status = 0;
  if (!first_answered) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VexcmptMainPathTest, UsageMeasuresMemory) {
  ToolResult r = RunTool("usage mem 1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("memory "), std::string::npos) << r.out;
  ToolResult j = RunTool("usage mem 1 --json");
  EXPECT_EQ(j.exit_code, 0) << j.out;
  EXPECT_EQ(j.out.rfind("{\"command\":\"usage\",\"measure\":\"memory\",\"window_s\":1,\"result\":0,"
                        "\"result_name\":\"VEX_USAGE_OK\",\"percent\":",
                        0),
            0u)
      << j.out;
}

TEST(VexcmptMainPathTest, DigitmapJsonLines) {
  ToolResult r = RunTool("digitmap match '[2-9]xxxxxxx|011x.T|911' 911 '' --json");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"command\":\"match\",\"map\":\"[2-9]xxxxxxx|011x.T|911\",\"type\":0,\"number\":\"911\",\"result\":0,"
            "\"result_name\":\"DM_COMPLETE\",\"length\":3,\"rewritten\":null,\"alternative_index\":2,"
            "\"alternative\":\"911\"}\n"
            "{\"command\":\"match\",\"map\":\"[2-9]xxxxxxx|011x.T|911\",\"type\":0,\"number\":\"\",\"result\":4,"
            "\"result_name\":\"DM_UNSET\",\"length\":0,\"rewritten\":null,\"alternative_index\":null,"
            "\"alternative\":null,\"reason\":\"the number is empty\"}\n");
  ToolResult bad = RunTool("digitmap check '[2-9]xxx|01[2x.T' --json");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "{\"command\":\"check\",\"map\":\"[2-9]xxx|01[2x.T\",\"valid\":false,"
            "\"reason\":\"'.' or 'T' inside a set\",\"position\":14}\n");
}

TEST(VexcmptMainPathTest, LogOptionWritesTheComponentLog) {
  std::string dir = TestTmp() + "/tool_log_" + std::to_string(::getpid());
  const std::string garbage = TestTmp() + "/garbage_" + std::to_string(::getpid()) + ".pem";
  FILE* f = std::fopen(garbage.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  ToolResult r = RunTool("--log '" + dir + "' cert verify '" + garbage + "'");
  std::remove(garbage.c_str());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(ReadWholeFile(dir + "/vex_cmpt.log").find("CmptCertGetCertFile"), std::string::npos);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
