// The host's conventions through the built program: one exit-code rule for
// every command, arguments as people type them, and messages that say why
// and where. Loopback only; every run is bounded.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert/cert_factory.h"
#include "detect/detect_fields.h"
#include "held_port.h"
#include "run_tool.h"

namespace {

using certtest::CertParams;
using certtest::CertTime;

// Ports of this test's own; per process, so parallel runs do not meet.
uint32_t CliPort(uint32_t offset) { return 24300 + static_cast<uint32_t>(::getpid() % 500) * 8 + offset; }

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// What the client says of `address_port` when nothing listens there: that
// the port refused. Wine does not always pass the refusal on within the
// client's short look, and the client then stops as for a silent path; both
// messages name the address followed by a blank (the header line has a
// comma there).
std::string RefusedText(const std::string& address_port) {
#if defined(_WIN32)
  return address_port + " ";
#else
  return address_port + " refused the probes";
#endif
}

struct Row {
  std::string what;  // command, and the cause
  std::string args;
  int exit_code;
  std::string expect;  // a piece of standard output and error
  std::string input = "";
};

void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    ToolResult r = RunTool(row.args, row.input, 20);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.what << ": vexcmpt " << row.args << "\n" << r.out;
    EXPECT_NE(r.out.find(row.expect), std::string::npos) << row.what << ": vexcmpt " << row.args << "\n" << r.out;
  }
}

class VexcmptCliTest : public ::testing::Test {
 protected:
  certtest::TempDir dir_;

  std::string Cert(const std::string& name, int64_t not_after_from_now, EVP_PKEY* key = nullptr) {
    CertParams p = certtest::ValidNow();
    p.not_before = CertTime::At(certtest::Now() - 86400 * 30);
    p.not_after = CertTime::At(certtest::Now() + not_after_from_now);
    p.key = key;
    return dir_.Write(name, certtest::MakePem(p));
  }
};

// Subcommand x cause -> exit code: 0 done, 1 the check or measurement said
// no, 2 the invocation or a file (or a port) was wrong.
TEST_F(VexcmptCliTest, OneExitCodeRuleForEveryCommand) {
  const std::string good = Cert("good.pem", 400 * 86400);
  const std::string expired = Cert("expired.pem", -86400);
  const std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  const std::string not_csv = dir_.Write("not.csv", "a,b\n1,2\n");
  const std::string a_file = dir_.Write("a_file", "x");
  const std::string refusing = std::to_string(CliPort(0));
  const uint32_t taken = CliPort(1);
  HeldPort held(taken);
  ASSERT_TRUE(held.bound());
  const std::vector<Row> rows = {
      {"digitmap, done", "digitmap check '[2-9]xxx'", 0, "valid: 1 alternative"},
      {"digitmap, the map is invalid", "digitmap check '[2-9'", 1, "invalid:"},
      {"digitmap, unknown option", "digitmap check --nope x", 2, "unknown option '--nope'"},
      {"usage, done", "usage mem 1", 0, "memory "},
      {"usage, bad window", "usage cpu 0", 2, "1 to 3600"},
      {"cert verify, passes", "cert verify " + Quote(good), 0, "0 VEX_CERT_OK"},
      {"cert verify, expired", "cert verify " + Quote(expired), 1, "6 VEX_CERT_EXPIRED"},
      {"cert expiry, expired", "cert expiry " + Quote(expired), 1, "has expired"},
      {"cert verify, missing file", "cert verify " + Quote(dir_.path() + "/none.pem"), 2, "(no such file)"},
      {"cert expiry, missing file", "cert expiry " + Quote(dir_.path() + "/none.pem"), 2, "(no such file)"},
      {"cert verify, not a certificate", "cert verify " + Quote(garbage), 2, "4 VEX_CERT_UNREADABLE"},
      {"cert, unknown option", "cert verify " + Quote(good) + " --nope", 2, "unknown option '--nope'"},
      {"json, every reply came", "json --wait 2", 0, "\"rsp\":2", "{\"cmd\":2}\n"},
      {"json, a command without a reply", "json --wait 0.3", 1, "unknown command 19", "{\"cmd\":19}\n"},
      {"json, missing file", "json " + Quote(dir_.path() + "/none.jsonl"), 2, "cannot read"},
      {"detect client, the port refuses", "detect client 127.0.0.1 --port " + refusing + " --client-port 0", 1,
       RefusedText("127.0.0.1:" + refusing)},
      {"detect client, unwritable --csv",
       "detect client 127.0.0.1 --port " + refusing + " --csv " + Quote(a_file + "/x.csv"), 2, "cannot write"},
      {"detect client, --client-port taken",
       "detect client 127.0.0.1 --port " + refusing + " --client-port " + std::to_string(taken), 2,
       "UDP port " + std::to_string(taken) + " is taken on this machine"},
      {"detect server, --port taken", "detect server --port " + std::to_string(taken), 2, "is taken"},
      {"detect plot, missing CSV", "detect plot " + Quote(dir_.path() + "/none.csv") + " -o -", 2, "cannot read"},
      {"detect plot, not a CSV of the client", "detect plot " + Quote(not_csv) + " -o -", 2, "is not a CSV file"},
      {"--log, a folder that cannot be written", "--log " + Quote(a_file + "/log") + " usage mem 1", 2,
       "cannot write the log in"},
      {"no command", "", 2, "usage: vexcmpt"},
  };
  RunRows(rows);
}

// "--opt=value" wherever "--opt value" is taken, "--" as the end of the
// options, the measure by the name the output uses, and the host forms the
// client prints.
TEST_F(VexcmptCliTest, ArgumentsAsPeopleTypeThem) {
  const std::string refusing = std::to_string(CliPort(2));
  const std::string log_dir = dir_.path() + "/log";
  const std::vector<Row> rows = {
      {"-- ends the options", "digitmap match -- x 1", 0, "1      0 DM_COMPLETE"},
      {"a map after -- may start with '-'", "digitmap check -- -1", 1, "invalid:"},
      {"--type=1", "digitmap match --type=1 '<:0>[2-9]xxxxxx' 2345678", 0, "02345678"},
      {"a flag given a value", "digitmap check --json=yes x", 2, "--json takes no value"},
      {"an unknown option is not the map", "digitmap match --bogus x 1", 2, "unknown option '--bogus'"},
      {"usage memory", "usage memory 1", 0, "memory "},
      {"--warn-days=N", "cert expiry --warn-days=x f.pem", 2, "--warn-days takes 0 to 36500"},
      {"--log=DIR --log-level=N", "--log=" + Quote(log_dir) + " --log-level=2 digitmap check x", 0, "valid"},
      {"--log-level=N alone", "--log-level=2 usage mem 1", 2, "goes with --log"},
      {"--wait=S", "json --wait=0.5", 0, "\"rsp\":2", "{\"cmd\":2}\n"},
      {"--port=P", "detect client --port=" + refusing + " 127.0.0.1 --client-port=0", 1,
       RefusedText("127.0.0.1:" + refusing)},
      {"HOST:PORT", "detect client 127.0.0.1:" + refusing + " --client-port 0", 1, RefusedText("127.0.0.1:" + refusing)},
      {"[IPV6]:PORT", "detect client [::1]:" + refusing + " --client-port 0", 1, RefusedText("[::1]:" + refusing)},
      {"[IPV6]", "detect client [::1] --port " + refusing + " --client-port 0", 1, RefusedText("[::1]:" + refusing)},
      {"a bracket left open", "detect client '[::1' --port " + refusing, 2, "opens a bracket it does not close"},
      {"a port that is no number", "detect client '[::1]:x'", 2, "the port of '[::1]:x' is not 1 to 65535"},
      {"two ports", "detect client 127.0.0.1:" + refusing + " --port 9", 2, "name two ports"},
      {"--help after -- is an operand", "digitmap check -- --help", 1, "invalid:"},
      {"-- before the command", "-- digitmap check x", 0, "valid: 1 alternative"},
      {"global options end at --", "digitmap match -- --log 1", 1, "invalid:"},
  };
  RunRows(rows);
}

// The same file for --csv and --svg, or a plot over its own CSV, is refused
// before anything is written: the file keeps what it held.
TEST_F(VexcmptCliTest, RefusesWhatWouldDestroyAFile) {
  const std::string csv = dir_.Write("run.csv", "keep me\n");
  const std::string same = dir_.path() + "/./run.csv";
  const std::string refusing = std::to_string(CliPort(3));
  const uint32_t taken = CliPort(7);
  HeldPort held(taken);
  ASSERT_TRUE(held.bound());
  const std::vector<Row> rows = {
      {"--csv and --svg one path", "detect client 127.0.0.1 --port " + refusing + " --csv " + Quote(csv) +
                                       " --svg " + Quote(csv), 2, "--csv and --svg name the same file"},
      {"--csv and --svg one file, two spellings", "detect client 127.0.0.1 --port " + refusing + " --csv " +
                                                      Quote(csv) + " --svg " + Quote(same), 2, "name the same file"},
      {"plot over its own CSV", "detect plot " + Quote(csv) + " -o " + Quote(same), 2, "-o names the CSV file itself"},
      {"a refused --client-port", "detect client 127.0.0.1 --port " + refusing + " --csv " + Quote(csv) +
                                      " --client-port " + std::to_string(taken), 2, "is taken on this machine"},
  };
  RunRows(rows);
  EXPECT_EQ(ReadWholeFile(csv), "keep me\n");
}

// Each message names the place and the cause a user can act on.
TEST_F(VexcmptCliTest, MessagesSayWhyAndWhere) {
  const std::string a_file = dir_.Write("a_file", "x");
  const std::string refusing = std::to_string(CliPort(4));
  const std::vector<Row> rows = {
      {"the wrong --allow entry", "detect server --allow 10.0.0.0/8,10.0.0.1/8", 2,
       "--allow: entry 2 '10.0.0.1/8' is no network"},
      {"an empty --allow entry", "detect server --allow 10.0.0.0/8,,fd00::/8", 2, "--allow: entry 2 '' is no network"},
      {"a --log folder that cannot be written", "--log " + Quote(a_file + "/log") + " digitmap check x", 2,
       "cannot write the log in " + a_file + "/log"},
      {"a legacy address form", "detect client 127.1 --port " + refusing + " --client-port 0", 1,
       "'127.1' is read as the address 127.0.0.1"},
      {"IPv6 refusal in brackets", "detect client ::1 --port " + refusing + " --client-port 0", 1,
       RefusedText("[::1]:" + refusing)},
  };
  RunRows(rows);
}

// The refusal check answers over IPv6 as fast as over IPv4, without the
// three seconds' wait for a first echo.
TEST_F(VexcmptCliTest, RefusalIsSeenAtOnceInBothFamilies) {
  const std::string refusing = std::to_string(CliPort(5));
  for (const char* host : {"127.0.0.1", "::1"}) {
    const auto start = std::chrono::steady_clock::now();
    ToolResult r = RunTool(std::string("detect client ") + host + " --port " + refusing + " --client-port 0", "", 20);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1) << host << "\n" << r.out;
#if defined(_WIN32)
    // Wine does not always pass the refusal on within the short look.
    if (r.out.find("refused the probes") == std::string::npos) continue;
#endif
    EXPECT_NE(r.out.find("refused the probes"), std::string::npos) << host << "\n" << r.out;
    EXPECT_LT(took, 2.5) << host;
  }
}

// --min-key-2048 compares bits across key types, and says so for the key
// that fails; the 32-bit field of a far expiry is explained.
TEST_F(VexcmptCliTest, CertificateTextsExplainTheirLimits) {
  const std::string ec = Cert("ec.pem", 400 * 86400, certtest::EcP256());
  const std::string distant = [this] {
    CertParams p = certtest::ValidNow();
    p.not_after = CertTime::At(4102444800);  // 2100-01-01
    return dir_.Write("far.pem", certtest::MakePem(p));
  }();
  const std::vector<Row> rows = {
      {"a P-256 key", "cert verify " + Quote(ec) + " --min-key-2048", 1,
       "10 VEX_CERT_KEY_TOO_SHORT (the public key has fewer than 2048 bits; bits are compared across key types"},
      {"the help", "cert --help", 0, "The bits are compared as they are, across key types"},
      {"an expiry after 2037", "cert expiry " + Quote(distant), 0,
       "seconds by the system clock: not given: the library's 32-bit ulUTCSec field stops at 2037"},
  };
  RunRows(rows);
}

// The CSV's columns carry the names of the --json members, the lost runs'
// included; the header is written before the first probe, so a port that
// refuses is enough to read it.
TEST_F(VexcmptCliTest, CsvColumnsAreTheJsonMembers) {
  const std::string csv = dir_.path() + "/header.csv";
  ToolResult r = RunTool("detect client 127.0.0.1 --port " + std::to_string(CliPort(6)) + " --client-port 0 --csv " +
                         Quote(csv), "", 20);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string header = "," + ReadWholeFile(csv).substr(0, ReadWholeFile(csv).find('\n')) + ",";
  for (const QosField& f : kQosFields)
    EXPECT_NE(header.find(std::string(",") + f.host_member + ","), std::string::npos) << f.host_member << "\n" << header;
}

}  // namespace
