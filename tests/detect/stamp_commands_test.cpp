// The key and STAMP through commands 14 and 17.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "detect/detect_interface.h"
#include "detect/stamp_reflector.h"
#include "detect_test_util.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_detect.h"
#include "vex/vex_service.h"

namespace {

std::vector<Json::Value> Drain() {
  std::vector<Json::Value> out;
  char* text = nullptr;
  while (SendMsgExport(&text)) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text, text + std::strlen(text), &v, &errs);
    out.push_back(v);
    std::free(text);
  }
  return out;
}

int32_t Result(const std::string& text) {
  ProcessRecvMsg(text.c_str());
  std::vector<Json::Value> got = Drain();
  return got.empty() ? -1 : got.back()["result"].asInt();
}

std::string KeyFile(const std::string& name, const std::string& bytes) {
  const char* t = std::getenv("VEX_TEST_TMP");
  std::string dir = std::string(t != nullptr ? t : "/tmp") + "/stamp_cmd";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  return dir + "/" + name;
}

class DetectStampCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CmptServiceResetForTest();
    ASSERT_EQ(Result(R"({"cmd":11})"), VEX_DETECT_OK);
  }
  void TearDown() override {
    vex_detect_stop_client();
    vex_detect_stop_server();
    CmptServiceResetForTest();
  }
};

TEST_F(DetectStampCommandsTest, ServerMembersForTheKeyAndTheReflector) {
  const std::string good = KeyFile("good", "sixteen-byte-key-and-more\n");
  const std::string short_key = KeyFile("short", "too short\n");
  struct Case {
    std::string param;
    int32_t result;
  };
  const Case cases[] = {
      {R"("key_file":")" + short_key + "\"", VEX_DETECT_INVALID_PARAM},
      {R"("key_file":"/nonexistent/key")", VEX_DETECT_INVALID_PARAM},
      {R"("stamp_port":70000)", VEX_DETECT_INVALID_PARAM},
      {R"("stamp_port":0,"key_file":")" + good + "\"", VEX_DETECT_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result(R"({"cmd":14,"param":{"server_port":0,)" + c.param + "}}"), c.result) << c.param;
    vex_detect_stop_server();
  }
  // A key file given as a number is of the wrong type: the error reply.
  ProcessRecvMsg(R"({"cmd":14,"param":{"server_port":0,"key_file":5}})");
  std::vector<Json::Value> got = Drain();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().isMember("reason"));

  ASSERT_EQ(Result(R"({"cmd":14,"param":{"server_port":0,"stamp_port":0}})"), VEX_DETECT_OK);
  StampReflector* r = StampReflector::existing();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->running());
  EXPECT_FALSE(r->authenticated());
  EXPECT_EQ(Result(R"({"cmd":16})"), VEX_DETECT_OK);
  EXPECT_FALSE(r->running()) << "the reflector stops with the server";
}

TEST_F(DetectStampCommandsTest, ContinuousRunAgainstTheReflectorRaisesResults) {
  detect_test::ScopedTimeScale fast(10);
  ASSERT_EQ(Result(R"({"cmd":14,"param":{"server_port":0,"stamp_port":0}})"), VEX_DETECT_OK);
  const uint16_t stamp_port = StampReflector::existing()->bound_port();
  ASSERT_EQ(Result(R"({"cmd":17,"param":{"str_server_ip":"127.0.0.1","server_port":)" + std::to_string(stamp_port) +
                   R"(,"client_port":0,"level":1,"pkt_len":1200,"stamp":true}})"),
            VEX_DETECT_OK);
  std::vector<Json::Value> results;
  ASSERT_TRUE(detect_test::WaitFor(
      [&] {
        for (const Json::Value& v : Drain())
          if (v["description"].asString() == "CMPT_DETECT_E_EVT_RESULT") results.push_back(v);
        return !results.empty();
      },
      10000));
  const Json::Value& p = results.front()["param"];
  EXPECT_EQ(p["current_level"].asUInt(), 1u);
  EXPECT_EQ(p["total_level"].asUInt(), 6u);
  EXPECT_EQ(p["avg_send_loss_rate"].asInt(), 0);
  EXPECT_EQ(p["avg_recv_loss_rate"].asInt(), 0);
  // One run at a time, then a stop ends it.
  EXPECT_EQ(Result(R"({"cmd":17,"param":{"str_server_ip":"127.0.0.1","server_port":1,"client_port":0,"level":1,"pkt_len":1200}})"),
            VEX_DETECT_ALREADY_STARTED);
  EXPECT_EQ(Result(R"({"cmd":18})"), VEX_DETECT_OK);
}

TEST_F(DetectStampCommandsTest, NormalRunAgainstTheReflectorGivesFiveLevels) {
  detect_test::ScopedTimeScale fast(10);
  ASSERT_EQ(Result(R"({"cmd":14,"param":{"server_port":0,"stamp_port":0}})"), VEX_DETECT_OK);
  const uint16_t stamp_port = StampReflector::existing()->bound_port();
  ASSERT_EQ(Result(R"({"cmd":13,"param":{"str_server_ip":"127.0.0.1","server_port":)" + std::to_string(stamp_port) +
                   R"(,"client_port":0,"stamp":true}})"),
            VEX_DETECT_OK);
  std::vector<Json::Value> results;
  ASSERT_TRUE(detect_test::WaitFor(
      [&] {
        for (const Json::Value& v : Drain())
          if (v["description"].asString() == "CMPT_DETECT_E_EVT_RESULT") results.push_back(v);
        return results.size() >= 5;
      },
      15000));
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(results[i]["param"]["current_level"].asUInt(), i + 1);
    EXPECT_EQ(results[i]["param"]["total_level"].asUInt(), 5u);
#if !defined(_WIN32)
    // Under Wine, level 5 at ten times its rate (4,360 packets a second
    // through the Wine server) loses some on loopback.
    EXPECT_EQ(results[i]["param"]["avg_send_loss_rate"].asInt(), 0);
#endif
  }
  // The run ends by itself after the fifth level; a new one may start.
  EXPECT_TRUE(detect_test::WaitFor(
      [] {
        return Result(R"({"cmd":17,"param":{"str_server_ip":"127.0.0.1","server_port":1,"client_port":0,"level":1,"pkt_len":1200,"stamp":true}})") ==
               VEX_DETECT_OK;
      },
      3000));
}

}  // namespace
