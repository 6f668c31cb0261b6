#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cli_args.h"
#include "run_tool.h"
#include <json/json.h>
#include <json/version.h>

#include "vex/vex_version.h"

namespace {

struct Case {
  const char* name;
  const char* args;
  int exit_code;
  const char* expect;  // a piece of the output
};

// How many JSON texts `text` holds, one after another with only white space
// between and around them (the form of the service's replies on standard
// output); -1 when anything else is in it.
int CountJsonTexts(const std::string& text) {
  Json::CharReaderBuilder b;
  Json::CharReaderBuilder::strictMode(&b.settings_);
  b["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  int count = 0;
  size_t i = 0;
  while (true) {
    i = text.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) return count;
    if (text[i] != '{' && text[i] != '[') return -1;
    // The end of this text: where its brackets close, outside strings.
    size_t end = i;
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (in_string) {
        if (c == '\\') ++end;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    if (end >= text.size()) return -1;
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data() + i, text.data() + end + 1, &v, &errors)) return -1;
    ++count;
    i = end + 1;
  }
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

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
        Case{"HelpLogCreatesThePath", "--help", 0, "DIR is created with every\n                   missing parent"},
        Case{"HelpLogFallback", "--help", 0, "the log is\n                   DIR/MyLog.log instead"},
        Case{"HelpExitCodes", "--help", 0, "130 interrupted (143 on SIGTERM)"},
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
        Case{"CertVerifyTwoFiles", "cert verify a.pem b.pem", 2, "one file expected, not also 'b.pem'"},
        Case{"CertExpiryTwoFiles", "cert expiry a.pem b.pem", 2, "one file expected, not also 'b.pem'"},
        Case{"CertExpiryBadOption", "cert expiry a.pem --what", 2, "unknown option '--what'"},
        Case{"CertIssuerNoText", "cert verify f --issuer", 2, "needs a TEXT"},
        Case{"CertExpiryNoFile", "cert expiry", 2, "needs a FILE"},
        Case{"CertWarnDays", "cert expiry f --warn-days x", 2, "0 to 36500"},
        Case{"CertVerifyMissing", "cert verify /no/such.pem", 2, "4 VEX_CERT_UNREADABLE (no such file)"},
        Case{"CertExpiryMissing", "cert expiry /no/such.pem", 2, "4 VEX_CERT_UNREADABLE (no such file)"},
        Case{"CertExpiryDirectory", "cert expiry /", 2, "4 VEX_CERT_UNREADABLE (not a regular file: a directory)"},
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
        Case{"DetectIpv4OnlyOfAnIpv6Address", "detect client ::1 -4", 2, "cannot resolve '::1' to an IPv4 address"},
        // A label of 64 characters is refused by the resolver before it
        // asks any server, so the test sends no name query anywhere.
        Case{"DetectUnresolvable",
             "detect client aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid", 2,
             "cannot resolve 'aaaaaaaa"},
        Case{"DetectPortZero", "detect client 127.0.0.1 --port 0", 2, "--port takes 1 to 65535"},
        Case{"DetectLevelAlone", "detect client 127.0.0.1 --level 3", 2, "go with --continuous"},
        Case{"DetectLevelRange", "detect client 127.0.0.1 --continuous --level 7", 2, "1 to 6"},
        Case{"DetectPktLen", "detect client 127.0.0.1 --continuous --pkt-len 100", 2, "200 to 1200"},
        Case{"DetectCodec", "detect client 127.0.0.1 --codec opus", 2, "--codec takes g711, g711-noplc"},
        Case{"DetectServerPort", "detect server --port 70000", 2, "0 to 65535"},
        Case{"DetectServerAllow", "detect server --allow 10.0.0.1/8", 2, "--allow: entry 1 '10.0.0.1/8' is no network"},
        Case{"DetectServerThreads", "detect server --threads 17", 2, "--threads takes 1 to 16"},
        Case{"DetectServerClients", "detect server --max-clients 0", 2, "--max-clients takes 1 to 1000000"},
        Case{"DetectServerPps", "detect server --source-pps x", 2, "--source-pps takes 0 to 10000000"},
        Case{"DetectCsvUnwritable", "detect client 127.0.0.1 --client-port 0 --csv /no/such/dir/x.csv", 2, "cannot write"},
        Case{"DetectSvgUnwritable", "detect client 127.0.0.1 --client-port 0 --svg /no/such/dir/x.svg", 2, "cannot write"},
        Case{"DetectPlotNoArgs", "detect plot", 2, "plot needs a CSV file and -o SVG"},
        Case{"DetectPlotOutputMissing", "detect plot x.csv -o", 2, "-o needs an SVG file (or - for standard output)"},
        Case{"DetectPlotOutputIsAnOption", "detect plot x.csv -o --title t", 2, "-o needs an SVG file"},
        Case{"DetectWaitFirstRange", "detect client 127.0.0.1 --wait-first 0", 2, "--wait-first takes 1 to 3600"},
        Case{"JsonHelpPretty", "json --help", 0, "--pretty"},
        Case{"DetectPlotMissing", "detect plot /no/such.csv -o /tmp/x.svg", 2, "cannot read /no/such.csv"},
        Case{"DetectPlotNotCsv", "detect plot /etc/passwd -o /tmp/x.svg", 2, "is not a CSV file"}),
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
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(ReadWholeFile(dir + "/vex_cmpt.log").find("log started, log_evel:2"), std::string::npos);
  RemoveTree(dir);
}

// The words a test writes reach vexcmpt's argv exactly: quotes, backslashes
// (doubled or before a quote), blanks, an empty word, and nothing expanded
// or globbed. digitmap match --json echoes each number as a JSON string.
TEST(VexcmptConventionsTest, ArgumentsReachTheProgramAsWritten) {
  struct Row {
    const char* shell;
    const char* word;
  };
  const Row rows[] = {
      {"'a b'", "a b"},         {"a\\ b", "a b"},          {"'a\"b'", "a\"b"},      {"'a\\'", "a\\"},
      {"'a\\\\'", "a\\\\"},     {"'a\\\"b'", "a\\\"b"},    {"\"x\\\\\\\"y\"", "x\\\"y"}, {"''", ""},
      {"'%PATH%'", "%PATH%"},   {"'*'", "*"},              {"'\t1 '", "\t1 "},
  };
  for (const Row& row : rows) {
    ToolResult r = RunTool(std::string("digitmap match x ") + row.shell + " --json");
    EXPECT_EQ(r.exit_code, 0) << row.shell << "\n" << r.out;
    EXPECT_NE(r.out.find("\"number\":" + JsonQuote(row.word) + ","), std::string::npos) << row.shell << "\n" << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << row.shell << "\n" << r.out;  // one word, one line
  }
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
  EXPECT_NE(r.out.find("\"description\":\"stop\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sno\":7"), std::string::npos) << r.out;
}

TEST(VexcmptJsonTest, SyncAndUnansweredCommandsAreReportedWithTheirLine) {
  ToolResult r = RunTool("json --sync", "{\"cmd\":2}\n# two\n{\"cmd\":19}\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\"rsp\":2"), std::string::npos) << r.out;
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
    EXPECT_NE(r.out.find("\"rsp\":2"), std::string::npos) << mode << "\n" << r.out;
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
    EXPECT_EQ(CountJsonTexts(ReadWholeFile(out_file)), 2) << mode << "\n" << ReadWholeFile(out_file);
    std::remove(out_file.c_str());
  }
}

// Input that comes line by line is answered line by line: the second line is
// written only once the first one's reply has been read, so a host that
// waited for the end of its input would never answer (bounded: 10 s).
TEST(VexcmptJsonTest, InteractiveInputIsAnsweredAsItComes) {
  PipedTool tool({"json", "--wait", "1"});
  ASSERT_TRUE(tool.started());
  const std::string first = "{\"cmd\":2,\"sno\":1}\n", second = "{\"cmd\":2,\"sno\":2}\n";
  std::string out;
  ASSERT_TRUE(tool.Write(first));
  const bool first_answered = tool.ReadUntil("\"sno\":1", &out, 10);
  EXPECT_TRUE(first_answered) << out;
  ASSERT_TRUE(tool.Write(second));
  tool.CloseInput();
  EXPECT_TRUE(tool.ReadUntil("\"sno\":2", &out, 10)) << out;
  tool.CloseOutput();
  if (!first_answered) tool.Kill();
  EXPECT_EQ(tool.Finish(), 0);
}

// Ctrl-C ends a session that waits for more input, in either mode, with
// 130 (bounded: 10 s for the reply, 60 s for the end).
TEST(VexcmptJsonTest, CtrlCEndsASessionWaitingForInput) {
  for (const char* mode : {"--sync", "--wait"}) {
    std::vector<std::string> args = {"json", mode};
    if (std::string(mode) == "--wait") args.push_back("1");
    PipedTool tool(args);
    ASSERT_TRUE(tool.started());
    std::string out;
    ASSERT_TRUE(tool.Write("{\"cmd\":2,\"sno\":5}\n"));
    EXPECT_TRUE(tool.ReadUntil("\"sno\":5", &out, 10)) << mode << "\n" << out;
    tool.Interrupt();
    EXPECT_EQ(tool.Finish(), 130) << mode;
  }
}

TEST(VexcmptMainPathTest, UsageMeasuresMemory) {
  ToolResult r = RunTool("usage mem 1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("memory "), std::string::npos) << r.out;
  ToolResult j = RunTool("usage mem 1 --json");
  EXPECT_EQ(j.exit_code, 0) << j.out;
  EXPECT_EQ(j.out.rfind("{\"schema_version\":\"1.0\",\"command\":\"usage\",\"measure\":\"memory\",\"window_s\":1,"
                        "\"result\":0,"
                        "\"result_name\":\"VEX_USAGE_OK\",\"percent\":",
                        0),
            0u)
      << j.out;
}

TEST(VexcmptMainPathTest, DigitmapJsonLines) {
  ToolResult r = RunTool("digitmap match '[2-9]xxxxxxx|011x.T|911' 911 '' --json");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"schema_version\":\"1.0\",\"command\":\"match\",\"map\":\"[2-9]xxxxxxx|011x.T|911\",\"type\":0,"
            "\"number\":\"911\",\"result\":0,"
            "\"result_name\":\"DM_COMPLETE\",\"length\":3,\"rewritten\":null,\"alternative_index\":2,"
            "\"alternative\":\"911\"}\n"
            "{\"schema_version\":\"1.0\",\"command\":\"match\",\"map\":\"[2-9]xxxxxxx|011x.T|911\",\"type\":0,"
            "\"number\":\"\",\"result\":4,"
            "\"result_name\":\"DM_UNSET\",\"length\":0,\"rewritten\":null,\"alternative_index\":null,"
            "\"alternative\":null,\"reason\":\"the number is empty\"}\n");
  ToolResult bad = RunTool("digitmap check '[2-9]xxx|01[2x.T' --json");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "{\"schema_version\":\"1.0\",\"command\":\"check\",\"map\":\"[2-9]xxx|01[2x.T\",\"valid\":false,"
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
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(ReadWholeFile(dir + "/vex_cmpt.log").find("CmptCertGetCertFile"), std::string::npos);
  RemoveTree(dir);
}

TEST(VexcmptJsonTest, JsonTextCounterAcceptsOnlyConcatenatedTexts) {
  struct Row {
    const char* text;
    int count;
  };
  const Row rows[] = {
      {"", 0},
      {"{}\n", 1},
      {"{\"a\" : \"}{\"}\n{\"b\" : [1, {\"c\" : \"\\\"]\"}]}\n", 2},
      {"{\"a\" : 1}\nvexcmpt: oops\n", -1},
      {"{\"a\" : 1,}\n", -1},
      {"{\"a\" : 1\n", -1},
      {"7\n", -1},
  };
  for (const Row& row : rows) EXPECT_EQ(CountJsonTexts(row.text), row.count) << row.text;
}

// "cmd" is read as the service reads it, so the host knows which lines get a
// reply: every dispatch rule of the envelope, in both modes. Each expected
// line is a head and a tail of one reply on one line; an empty list means
// the line is dropped (reported on standard error, exit 1).
TEST(VexcmptJsonTest, RepliesArePredictedByTheServiceRules) {
  struct Reply {
    const char* head;
    const char* tail;
  };
  struct Row {
    const char* input;
    std::vector<Reply> replies;
    const char* err;  // a piece of standard error
  };
  const char* kLogStopped = "{\"description\":\"vex_cmpt_log_stop\",\"result\":0,\"rsp\":2}";
  const char* kLogStartFailed = "{\"description\":\"vex_cmpt_log_start\",\"reason\":\"some param is not correct! ";
  const std::vector<Row> rows = {
      {"{\"cmd\":2,\"description\":\"stop\",\"sno\":7}",
       {{"{\"description\":\"stop\",\"result\":0,\"rsp\":2,\"sno\":7}", ""}},
       ""},
      {"{\"cmd\":2}", {{kLogStopped, ""}}, ""},
      {"{\"cmd\":2,\"sno\":-1}", {{kLogStopped, ""}}, ""},
      {"{\"cmd\":2,\"sno\":\"7\"}", {{kLogStopped, ""}}, ""},
      {"{\"cmd\":9,\"description\":\"x\",\"sno\":7,\"param\":{\"time_interval\":1}}",
       {{"{\"description\":\"vex_cmpt_get_cpu_usage\",\"param\":{\"cpu_usage\":", ",\"result\":0,\"rsp\":9}"}}, ""},
      {"{\"cmd\":65545,\"param\":{\"time_interval\":1}}",
       {{"{\"description\":\"vex_cmpt_get_cpu_usage\",\"param\":", ",\"rsp\":65545}"}}, ""},
      {"{\"cmd\":0}", {}, "line 1: unknown command 0;"},
      {"{\"cmd\":19}", {}, "line 1: unknown command 19;"},
      {"{\"cmd\":65536}", {}, "line 1: unknown command 65536;"},
      {"{\"cmd\":true}", {{kLogStartFailed, "\"result\":1,\"rsp\":1}"}}, ""},
      {"{\"cmd\":3.7,\"param\":{}}",
       {{"{\"description\":\"vex_digitmap_create_handle\",\"param\":", "\"rsp\":3}"}},
       ""},
      // A fraction is cut off: the next line's reply is still waited for.
      {"{\"cmd\":1.5}\n{\"cmd\":2}", {{kLogStartFailed, "\"rsp\":1}"}, {kLogStopped, ""}}, ""},
      {"[1,2]", {}, "line 1 does not parse as a JSON object"},
      {"5", {}, "line 1 does not parse as a JSON object"},
      {"cmd 2", {}, "line 1 does not parse as a JSON object"},
      {"{\"cmd\":-1}", {}, "line 1: unknown command -1;"},
      {"{\"cmd\":\"2\"}", {}, "line 1: unknown command \"2\";"},
      {"{\"cmd\":9,\"description\":\"x\",\"param\":{\"time_interval\":\"1\"}}",
       {{"{\"description\":\"x\",\"reason\":\"some param is not correct! ",
         "Value is not convertible to UInt.\",\"result\":1,\"rsp\":9}"}},
       "some parameter of x is error :"},
  };
  // The session ends once every reply came; --wait bounds the wait for one
  // that never comes (command 9 measures for a second).
  for (const char* mode : {"json --sync", "json --wait 5"}) {
    for (const Row& row : rows) {
      ToolResult r = RunTool(mode, std::string(row.input) + "\n", 60, true);
      const std::string where = std::string(mode) + ": " + row.input + "\n" + r.out + r.err;
      EXPECT_EQ(r.exit_code, row.replies.empty() ? 1 : 0) << where;
      size_t at = 0;
      for (const Reply& reply : row.replies) {
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << where;
        const std::string line = r.out.substr(at, end - at);
        EXPECT_EQ(line.rfind(reply.head, 0), 0u) << where;
        const std::string tail = reply.tail;
        EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << where;
        at = end + 1;
      }
      EXPECT_EQ(at, r.out.size()) << where;  // nothing else on standard output
      EXPECT_NE(r.err.find(row.err), std::string::npos) << where;
    }
  }
}

// --pretty prints the service's own text, one member per line.
TEST(VexcmptJsonTest, PrettyPrintsTheServiceText) {
  for (const char* mode : {"json --sync --pretty", "json --pretty --wait 1"}) {
    ToolResult r = RunTool(mode, "{\"cmd\":2,\"sno\":4}\n", 60, true);
    EXPECT_EQ(r.exit_code, 0) << mode << r.err;
    EXPECT_EQ(r.out,
              "{\n\t\"description\" : \"vex_cmpt_log_stop\",\n\t\"result\" : 0,\n\t\"rsp\" : 2,\n\t\"sno\" : 4\n}\n")
        << mode;
  }
}

#if !defined(_WIN32)
// A command that stops cleanly on a signal exits as a shell shows a process
// ended by it: 128 + the signal's number.
TEST(VexcmptConventionsTest, SignalsGiveTheShellsExitCodes) {
  struct Row {
    const char* signal;
    int exit_code;
  };
  for (const Row& row : {Row{"INT", 130}, Row{"TERM", 143}}) {
    ToolResult r = RunTool("detect server --port 0", "", 1, true, row.signal);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.signal << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("detect server stopped after echoing 0 probes"), std::string::npos) << r.out;
  }
}
#endif

// The demo's session as the demo runs it: each request shown before its
// reply, and the certificate step that fails on purpose says so first.
TEST(VexcmptJsonTest, DemoEchoesEachRequestBeforeItsReply) {
  const std::string dir = TestTmp() + "/demo_log_" + std::to_string(::getpid());
  std::string session = ReadWholeFile(VEX_SOURCE_DIR "/tools/demo/session.jsonl");
  ASSERT_FALSE(session.empty());
  for (size_t at; (at = session.find("@LOGDIR@")) != std::string::npos;) session.replace(at, 8, dir);
  ToolResult r = RunTool("json --sync --echo", session);
  RemoveTree(dir);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      v.push_back(r.out.substr(start, end - start));
    return v;
  }();
  int requests = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("> {", 0) != 0) continue;
    ++requests;
    Json::Value request;
    ASSERT_TRUE(Json::Reader().parse(lines[i].substr(2), request)) << lines[i];
    ASSERT_LT(i + 1, lines.size()) << r.out;
    Json::Value reply;
    ASSERT_TRUE(Json::Reader().parse(lines[i + 1], reply)) << "after " << lines[i] << ": " << lines[i + 1];
    EXPECT_EQ(reply["rsp"].asUInt(), request["cmd"].asUInt()) << lines[i + 1];
  }
  EXPECT_EQ(requests, 10);
  const size_t why = r.out.find("> # The next certificate file does not exist, on purpose");
  const size_t cert = r.out.find("> {\"cmd\":6,");
  ASSERT_NE(why, std::string::npos) << r.out;
  EXPECT_LT(why, cert);
  EXPECT_NE(r.out.find("\"result\":4,\"rsp\":6}", cert), std::string::npos) << r.out;
}

}  // namespace
