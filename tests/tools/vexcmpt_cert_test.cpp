// vexcmpt cert through the built program, with certificates made at run time.
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "cert/cert_factory.h"
#include "cli_args.h"
#include "run_tool.h"

namespace {

using certtest::CertParams;
using certtest::CertTime;

std::string Quote(const std::string& path) { return "'" + path + "'"; }

class VexcmptCertTest : public ::testing::Test {
 protected:
  certtest::TempDir dir_;

  std::string WriteCert(const std::string& name, int64_t not_before, int64_t not_after) {
    CertParams p = certtest::ValidNow();
    p.not_before = CertTime::At(not_before);
    p.not_after = CertTime::At(not_after);
    return dir_.Write(name, certtest::MakePem(p));
  }
};

// Each reason the library would answer with VEX_CERT_UNREADABLE is told
// apart before the library is called; a FIFO is refused without blocking
// (Windows has no FIFO in its file system, so that row is POSIX only).
TEST_F(VexcmptCertTest, UnreadableFilesSayWhy) {
  struct Row {
    std::string path;
    const char* reason;
  };
  std::vector<Row> rows = {
      {dir_.path() + "/missing.pem", "(no such file)"},
      {dir_.path(), "(not a regular file: a directory)"},
      {dir_.Write("empty.pem", ""), "(not a certificate: the file is empty)"},
      {dir_.Write("garbage.pem", "hello, world\n"),
       "(not a certificate: neither PEM nor DER X.509, or a field it needs is missing)"},
  };
#if !defined(_WIN32)
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rows.push_back({fifo, "(not a regular file)"});
#endif
  for (const Row& row : rows) {
    for (const char* action : {"verify", "expiry"}) {
      ToolResult r = RunTool(std::string("cert ") + action + " " + Quote(row.path), "", 10);
      EXPECT_EQ(r.exit_code, 2) << action << " " << row.path << "\n" << r.out;
      EXPECT_EQ(r.out, std::string("result: 4 VEX_CERT_UNREADABLE ") + row.reason + "\n")
          << action << " " << row.path;
    }
  }
}

TEST_F(VexcmptCertTest, ExpiryFailsForExpiredAndSoonExpiringCertificates) {
  const int64_t now = certtest::Now();
  const std::string expired = WriteCert("expired.pem", now - 30 * 86400, now - 3 * 86400 - 600);
  const std::string soon = WriteCert("soon.pem", now - 86400, now + 10 * 86400 + 600);
  const std::string later = WriteCert("later.pem", now - 86400, now + 100 * 86400 + 600);
  struct Row {
    std::string args;
    int exit_code;
    const char* expect;
  };
  const Row rows[] = {
      {"cert expiry " + Quote(expired), 1, "expired 3 days ago\n"},
      {"cert expiry " + Quote(expired), 1, "has expired"},
      {"cert expiry " + Quote(soon), 1, "expires in 10 days\n"},
      {"cert expiry " + Quote(soon), 1, "warning: "},
      {"cert expiry " + Quote(soon) + " --warn-days 5", 0, "expires in 10 days\n"},
      {"cert expiry " + Quote(later), 0, "expires in 100 days\n"},
      {"cert expiry " + Quote(later) + " --warn-days 101", 1, "within 101 days"},
      {"cert verify " + Quote(expired), 1, "result: 6 VEX_CERT_EXPIRED (the certificate has expired)\n"},
      {"cert verify " + Quote(later), 0, "result: 0 VEX_CERT_OK (the check passed)\n"},
      // --json has "passed" in every result, as verify's: true exactly when
      // the exit code is 0.
      {"cert expiry " + Quote(expired) + " --json", 1, "\"detail\":\"expired 3 days ago\",\"passed\":false,"},
      {"cert expiry " + Quote(soon) + " --json", 1, "\"passed\":false,"},
      {"cert expiry " + Quote(soon) + " --json --warn-days 5", 0, "\"passed\":true,"},
      {"cert expiry " + Quote(later) + " --json", 0, "\"passed\":true,"},
      {"cert verify " + Quote(expired) + " --json", 1, "\"passed\":false}"},
  };
  for (const Row& row : rows) {
    ToolResult r = RunTool(row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.args << "\n" << r.out;
    EXPECT_NE(r.out.find(row.expect), std::string::npos) << row.args << "\n" << r.out;
  }
}

TEST_F(VexcmptCertTest, JsonLines) {
  const std::string cert = dir_.Write("fixed.pem", [] {
    CertParams p = certtest::ValidNow();
    p.not_after = CertTime::At(4102444800);  // 2100-01-01
    return certtest::MakePem(p);
  }());
  ToolResult e = RunTool("cert expiry " + Quote(cert) + " --json", "", 60, true);
  EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
  // The path as a JSON string: a Windows one may hold backslashes.
  EXPECT_EQ(e.out.rfind("{\"schema_version\":\"1.0\",\"command\":\"expiry\",\"file\":" + JsonQuote(cert) +
                            ",\"result\":0,\"result_name\":\"VEX_CERT_OK\",\"detail\":\"expires in ",
                        0),
            0u)
      << e.out;
  EXPECT_NE(e.out.find(",\"expires_utc\":\"2100-01-01T00:00:00Z\",\"expires_epoch_s\":4102444800,"
                       "\"system_clock_s\":null,\"remaining_s\":"),
            std::string::npos)
      << e.out;
  EXPECT_NE(e.out.find(",\"expired\":false,\"warn_days\":30,\"expires_soon\":false}\n"), std::string::npos) << e.out;
  ToolResult v = RunTool("cert verify /no/such.pem --json");
  EXPECT_EQ(v.out,
            "{\"schema_version\":\"1.0\",\"command\":\"verify\",\"file\":\"/no/such.pem\",\"result\":4,"
            "\"result_name\":\"VEX_CERT_UNREADABLE\","
            "\"detail\":\"no such file\",\"passed\":false}\n");
}

}  // namespace
