// Commands 3, 4 and 5 through the message service.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "digitmap_fixture.h"
#include "platform/osad.h"
#include "service/service_entry.h"
#include "vex/vex_service.h"

namespace {

class DigitMapCommandTest : public digitmap_test::DigitMapFixture {
 protected:
  void SetUp() override {
    DigitMapFixture::SetUp();
    CmptServiceResetForTest();
  }
  void TearDown() override {
    CmptServiceResetForTest();
    DigitMapFixture::TearDown();
  }

  // Runs one command on this thread; its one reply, parsed, and the text.
  static Json::Value Run(const Json::Value& request, std::string* text = nullptr) {
    Json::StreamWriterBuilder builder;
    ProcessRecvMsg(Json::writeString(builder, request).c_str());
    char* out = nullptr;
    if (!SendMsgExport(&out)) {
      ADD_FAILURE() << "no reply";
      return Json::Value();
    }
    if (text != nullptr) *text = out;
    Json::Value reply;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(out, reply)) << out;
    std::free(out);
    char* extra = nullptr;
    EXPECT_FALSE(SendMsgExport(&extra)) << "more than one reply: " << extra;
    std::free(extra);
    return reply;
  }

  static Json::Value CreateRequest(const Json::Value& type, const Json::Value& map) {
    Json::Value req;
    req["cmd"] = 3;
    req["param"]["type"] = type;
    req["param"]["digit_map"] = map;
    return req;
  }

  static Json::Value MatchRequest(int handle, const std::string& number, const std::string& psz = "") {
    Json::Value req;
    req["cmd"] = 5;
    req["param"]["handle"] = handle;
    req["param"]["dm_result"]["pszNum"] = psz;
    req["param"]["input_num"] = number;
    return req;
  }

  static std::vector<std::string> Members(const Json::Value& v) { return v.getMemberNames(); }
};

TEST_F(DigitMapCommandTest, CreateRepliesWithTheHandle) {
  Json::Value reply = Run(CreateRequest(0u, "[2-9]xx"));
  EXPECT_EQ((std::vector<std::string>{"description", "param", "result", "rsp"}), Members(reply));
  EXPECT_EQ("vex_digitmap_create_handle", reply["description"].asString());
  EXPECT_EQ(3u, reply["rsp"].asUInt());
  EXPECT_EQ(DM_CREATE_OK, reply["result"].asUInt());
  EXPECT_EQ((std::vector<std::string>{"handle"}), Members(reply["param"]));
  EXPECT_EQ(0, reply["param"]["handle"].asInt());

  reply = Run(CreateRequest(1u, "<:0>[2-9]xxxxxx"));
  EXPECT_EQ(DM_CREATE_OK, reply["result"].asUInt());
  EXPECT_EQ(1, reply["param"]["handle"].asInt());
  EXPECT_EQ(0b11u, DigitMapRegisteredMask());
}

TEST_F(DigitMapCommandTest, CreateRefusals) {
  struct Case {
    Json::Value type;
    Json::Value map;
    int32_t handle;
  };
  std::string alternatives21 = "1";
  for (int i = 1; i < 21; ++i) alternatives21 += "|1";
  for (const Case& c : std::vector<Case>{
           {0u, std::string(1000, '1'), 0},  // does not fit the buffer: create not called
           {0u, "[9-2]", 0},
           {2u, "1", 0},
           {0u, Json::Value(), 0},  // a missing text reads as empty
           {0u, alternatives21, 0},  // the tried handle comes back
       }) {
    Json::Value req = CreateRequest(c.type, c.map);
    if (c.map.isNull()) req["param"].removeMember("digit_map");
    Json::Value reply = Run(req);
    EXPECT_EQ(DM_CREATE_FAILED, reply["result"].asUInt()) << req;
    EXPECT_EQ(c.handle, reply["param"]["handle"].asInt()) << req;
    EXPECT_EQ(0u, DigitMapRegisteredMask()) << req;
  }
  // 999 characters fit.
  Json::Value reply = Run(CreateRequest(0u, std::string(999, '1')));
  EXPECT_EQ(DM_CREATE_OK, reply["result"].asUInt());
}

TEST_F(DigitMapCommandTest, WrongParameterTypesGetTheErrorReply) {
  for (const Json::Value& req : {CreateRequest("1", "x"), CreateRequest(-1, "x")}) {
    Json::Value r = req;
    r["description"] = "mine";
    Json::Value reply = Run(r);
    EXPECT_EQ("mine", reply["description"].asString());
    EXPECT_EQ(1, reply["result"].asInt());
    EXPECT_EQ(3u, reply["rsp"].asUInt());
    EXPECT_EQ(0u, reply["reason"].asString().find("some param is not correct! ")) << reply;
  }
  Json::Value match = MatchRequest(0, "1");
  match["param"]["handle"] = "0";
  EXPECT_EQ(1, Run(match)["result"].asInt());
  EXPECT_TRUE(Run(match).isMember("reason"));
  EXPECT_EQ(0u, DigitMapRegisteredMask());
}

TEST_F(DigitMapCommandTest, DestroyRepliesWithAResultReply) {
  ASSERT_EQ(0, Create(DM_TYPE_PLAIN, "1"));
  Json::Value req;
  req["cmd"] = 4;
  req["sno"] = 12;
  req["param"]["handle"] = 0;
  Json::Value reply = Run(req);
  EXPECT_EQ("vex_digitmap_destroy_handle", reply["description"].asString());
  EXPECT_EQ(4u, reply["rsp"].asUInt());
  EXPECT_EQ(0, reply["result"].asInt());
  EXPECT_EQ(12u, reply["sno"].asUInt());
  EXPECT_EQ(0u, DigitMapRegisteredMask());
  req["param"]["handle"] = 5;  // unknown
  EXPECT_EQ(0, Run(req)["result"].asInt());
}

TEST_F(DigitMapCommandTest, MatchRepliesWithTheRecord) {
  ASSERT_EQ(0, Create(DM_TYPE_PLAIN, "[2-9]xx"));
  ASSERT_EQ(1, Create(DM_TYPE_REWRITE, "<:0>[2-9]xxxxxx"));
  struct Case {
    Json::Value request;
    uint32_t result;
    uint32_t length;
    std::string num;
  };
  // The command's own refusal of a record that does not fit.
  constexpr uint32_t kRecordRefused = 1;
  for (const Case& c : std::vector<Case>{
           {MatchRequest(0, "234"), DM_COMPLETE, 3, ""},
           {MatchRequest(0, "23"), DM_PARTIAL, 2, ""},
           {MatchRequest(1, "2345678"), DM_COMPLETE, 8, "02345678"},
           {MatchRequest(1, "234"), DM_PARTIAL, 0, ""},
           {MatchRequest(5, "234", "keep"), DM_UNSET, 0, ""},  // unknown handle: record cleared
           {MatchRequest(0, "", "keep"), DM_UNSET, 0, ""},
           // Too long a number leaves the record as the request gave it.
           {MatchRequest(0, std::string(32, '2'), "keep"), DM_UNSET, 0, "keep"},
           // A record number that does not fit: refused without matching.
           {MatchRequest(0, "234", std::string(32, '9')), kRecordRefused, 0, ""},
           {MatchRequest(0, "234", std::string(31, '9')), DM_COMPLETE, 3, ""},
       }) {
    SCOPED_TRACE(c.request.toStyledString());
    std::string text;
    Json::Value reply = Run(c.request, &text);
    EXPECT_EQ((std::vector<std::string>{"description", "param", "result", "rsp"}), Members(reply));
    EXPECT_EQ("vex_digitmap_match", reply["description"].asString());
    EXPECT_EQ(5u, reply["rsp"].asUInt());
    EXPECT_EQ(c.result, reply["result"].asUInt());
    EXPECT_EQ((std::vector<std::string>{"dm_result"}), Members(reply["param"]));
    EXPECT_EQ((std::vector<std::string>{"length", "num"}), Members(reply["param"]["dm_result"]));
    EXPECT_EQ(c.length, reply["param"]["dm_result"]["length"].asUInt());
    EXPECT_EQ(c.num, reply["param"]["dm_result"]["num"].asString());
  }
}

TEST_F(DigitMapCommandTest, EndToEndThroughTheWorker) {
  ASSERT_EQ(0, ServiceStartup());
  const std::string create = R"({"cmd":3,"param":{"type":0,"digit_map":"[2-9]xx"}})";
  const std::string match = R"({"cmd":5,"param":{"handle":0,"dm_result":{"pszNum":""},"input_num":"234"}})";
  RecvMsgImport(create.c_str(), static_cast<uint32_t>(create.size()));
  RecvMsgImport(match.c_str(), static_cast<uint32_t>(match.size()));
  std::vector<std::string> replies;
  for (int i = 0; i < 400 && replies.size() < 2; ++i) {
    char* out = nullptr;
    if (SendMsgExport(&out)) {
      replies.emplace_back(out);
      std::free(out);
    } else {
      OSAD_SleepMs(5);
    }
  }
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(
      "{\n\t\"description\" : \"vex_digitmap_match\",\n\t\"param\" : \n\t{\n\t\t\"dm_result\" : "
      "\n\t\t{\n\t\t\t\"length\" : 3,\n\t\t\t\"num\" : \"\"\n\t\t}\n\t},\n\t\"result\" : 0,\n\t\"rsp\" : 5\n}\n",
      replies[1]);
}

}  // namespace
