// Commands 6 and 7 through the command envelope.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <json/json.h>

#include "cert/cert_factory.h"
#include "platform/osad_test_util.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_cert.h"
#include "vex/vex_service.h"

namespace {

using certtest::CertParams;
using certtest::CertTime;
using certtest::ScopedTz;
using certtest::TempDir;

class CertCommandTest : public ::testing::Test {
 protected:
  // Runs one request on a service of its own and parses its reply.
  Json::Value Run(const std::string& text) {
    Json::Value request;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, request)) << text;
    char* reply = service_.SyncCmd(&request);
    EXPECT_NE(reply, nullptr) << text;
    Json::Value out;
    if (reply != nullptr) {
      EXPECT_TRUE(reader.parse(reply, out));
      std::free(reply);
    }
    return out;
  }

  static std::string Quote(const std::string& s) { return Json::Value(s).toStyledString(); }

  vexCmptService service_;
  TempDir dir_;
};

TEST_F(CertCommandTest, OverdueRepliesWithTheExpiryFields) {
  ScopedTz tz("UTC0");
  CertParams params = certtest::ValidNow();
  params.not_after = CertTime::At(1906502400 + 3661);  // 2030-06-01 01:01:01
  std::string path = dir_.Write("c.pem", certtest::MakePem(params));
  Json::Value reply = Run(R"({"cmd":6,"sno":3,"description":"mine","param":{"certfile_path":)" +
                          Quote(path) + "}}");
  EXPECT_EQ(reply["description"].asString(), "vex_cmpt_check_certificate_overdue");
  EXPECT_EQ(reply["rsp"].asUInt(), 6u);
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_OK);
  EXPECT_FALSE(reply.isMember("sno"));
  const Json::Value& et = reply["param"]["expire_time"];
  EXPECT_EQ(et["uwYear"].asInt(), 2030);
  EXPECT_EQ(et["ucMonth"].asInt(), 6);
  EXPECT_EQ(et["ucDay"].asInt(), 1);
  EXPECT_EQ(et["ucHour"].asInt(), 1);
  EXPECT_EQ(et["ucMinute"].asInt(), 1);
  EXPECT_EQ(et["ucSecond"].asInt(), 1);
  EXPECT_EQ(et["ulUTCSec"].asInt64(), 1906502400 + 3661);
  EXPECT_EQ(et["ulDueSec"].asUInt64(), 1906502400u + 3661u);
  EXPECT_EQ(et.getMemberNames().size(), 8u);
}

TEST_F(CertCommandTest, OverdueFailureRepliesWithZeros) {
  Json::Value reply =
      Run(R"({"cmd":6,"param":{"certfile_path":)" + Quote(dir_.path() + "/missing.pem") + "}}");
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_UNREADABLE);
  const Json::Value& et = reply["param"]["expire_time"];
  for (const char* m : {"uwYear", "ucMonth", "ucDay", "ucHour", "ucMinute", "ucSecond",
                        "ulUTCSec", "ulDueSec"}) {
    EXPECT_TRUE(et.isMember(m)) << m;
    EXPECT_EQ(et[m].asInt64(), 0) << m;
  }
}

TEST_F(CertCommandTest, VerifyRepliesWithTheResult) {
  CertParams params = certtest::ValidNow();
  params.key = certtest::Rsa1024();
  std::string path = Quote(dir_.Write("c.der", certtest::MakeDer(params)));
  struct Case {
    std::string options;  // the "verify_info" member, or empty for none
    int result;
  } cases[] = {
      {"", VEX_CERT_OK},
      {R"({})", VEX_CERT_OK},
      {R"({"acCertIssuerName":"issuing"})", VEX_CERT_OK},
      {R"({"acCertIssuerName":"nowhere"})", VEX_CERT_ISSUER_MISMATCH},
      {R"({"bVerifyPubKeyLen":1})", VEX_CERT_KEY_TOO_SHORT},
      {R"({"bVerifyPubKeyLen":true})", VEX_CERT_KEY_TOO_SHORT},
      {R"({"bVerifySignAlg":1})", VEX_CERT_OK},
  };
  for (const Case& c : cases) {
    std::string param = R"({"certfile_path":)" + path;
    if (!c.options.empty()) param += R"(,"verify_info":)" + c.options;
    Json::Value reply = Run(R"({"cmd":7,"sno":9,"param":)" + param + "}}");
    EXPECT_EQ(reply["result"].asInt(), c.result) << c.options;
    EXPECT_EQ(reply["description"].asString(), "vex_cmpt_verify_certificate");
    EXPECT_EQ(reply["rsp"].asUInt(), 7u);
    EXPECT_EQ(reply["sno"].asUInt(), 9u);
    EXPECT_FALSE(reply.isMember("param"));
  }
}

TEST_F(CertCommandTest, IssuerTextThatDoesNotFitGives1WithoutReadingTheFile) {
  // A missing file would give 4 if it were read.
  std::string missing = Quote(dir_.path() + "/missing.pem");
  Json::Value reply = Run(R"({"cmd":7,"param":{"certfile_path":)" + missing +
                          R"(,"verify_info":{"acCertIssuerName":")" + std::string(300, 'a') +
                          R"("}}})");
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_BAD_ARG);
  reply = Run(R"({"cmd":7,"param":{"certfile_path":)" + missing +
              R"(,"verify_info":{"acCertIssuerName":")" + std::string(256, 'a') + R"("}}})");
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_BAD_ARG);
  reply = Run(R"({"cmd":7,"param":{"certfile_path":)" + missing +
              R"(,"verify_info":{"acCertIssuerName":")" + std::string(255, 'a') + R"("}}})");
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_UNREADABLE);
}

TEST_F(CertCommandTest, WrongOrMissingMembersGetTheErrorReply) {
  const char* requests[] = {
      R"({"cmd":6,"description":"d6","param":{}})",
      R"({"cmd":6,"description":"d6","param":{"certfile_path":5}})",
      R"({"cmd":7,"description":"d7","param":{}})",
      R"({"cmd":7,"description":"d7","param":{"certfile_path":"/x","verify_info":3}})",
      R"({"cmd":7,"description":"d7","param":{"certfile_path":"/x","verify_info":{"bVerifySignAlg":-1}}})",
      R"({"cmd":7,"description":"d7","param":{"certfile_path":"/x","verify_info":{"acCertIssuerName":{}}}})",
      R"({"cmd":7,"description":"d7","param":{"verify_info":{"acCertIssuerName":")"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      R"("}}})",
  };
  testing::internal::CaptureStdout();
  for (const char* text : requests) {
    Json::Value reply = Run(text);
    EXPECT_EQ(reply["result"].asInt(), VEX_CERT_BAD_ARG) << text;
    EXPECT_TRUE(reply.isMember("reason")) << text;
    EXPECT_EQ(reply["reason"].asString().rfind("some param is not correct! ", 0), 0u) << text;
    EXPECT_FALSE(reply.isMember("param")) << text;
  }
  testing::internal::GetCapturedStdout();
}

// The worker reads the file a posted command names: a FIFO there must neither
// hold it up nor keep the service from shutting down.
TEST(CertServiceTest, FifoPathIsAnsweredAtOnceAndTheServiceStillStops) {
#if defined(_WIN32)
  // Windows keeps its pipes out of the file system: the command names a
  // named pipe instead, which one reader could open and then wait on.
  std::string fifo = "\\\\.\\pipe\\vex_cert_test_" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(fifo.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct PipeCloser {
    HANDLE h;
    ~PipeCloser() { CloseHandle(h); }
  } closer{pipe};
#else
  TempDir dir;
  std::string fifo = dir.path() + "/cert.pem";
  ASSERT_TRUE(osadtest::MakeFifo(fifo));
#endif
  ASSERT_EQ(ServiceStartup(), 0);
  std::string text = R"({"cmd":6,"param":{"certfile_path":)" +
                     Json::Value(fifo).toStyledString() + "}}";
  RecvMsgImport(text.c_str(), static_cast<uint32_t>(text.size()));
  char* reply_text = nullptr;
  for (int i = 0; i < 600 && !SendMsgExport(&reply_text); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // 3 s at most
  }
  // Lets a worker that is stuck opening the FIFO go, so the test ends.
  EXPECT_FALSE(osadtest::ReleaseFifoReaders(fifo)) << "the worker waits on the FIFO";
  ServiceShutDown();
  // The worker ends within its pass; joining it must not wait on the FIFO.
  EXPECT_TRUE(osadtest::ReturnsWithin(std::chrono::seconds(2), fifo, [] {
    CmptServiceResetForTest();
  })) << "the worker did not end";
  ASSERT_NE(reply_text, nullptr) << "no reply within 3 s";
  Json::Value reply;
  bool parsed = Json::Reader().parse(reply_text, reply);
  std::free(reply_text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(reply["rsp"].asUInt(), 6u);
  EXPECT_EQ(reply["result"].asInt(), VEX_CERT_UNREADABLE);
}

}  // namespace
