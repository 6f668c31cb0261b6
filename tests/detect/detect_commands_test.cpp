// Commands 11 to 18 end to end, and the detection notifications.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "detect/detect_interface.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"
#include "qos_stat_test_util.h"
#include "service/cmpt_notify.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "service/service_test_access.h"
#include "vex/vex_detect.h"
#include "vex/vex_service.h"

namespace {

using detect_test::LocalPort;
using detect_test::WaitFor;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
  return v;
}

// Every text the host can collect now.
std::vector<Json::Value> Drain() {
  std::vector<Json::Value> out;
  char* text = nullptr;
  while (SendMsgExport(&text)) {
    out.push_back(Parse(text));
    std::free(text);
  }
  return out;
}

// Runs a command on this thread and returns its reply.
Json::Value RunCmd(const std::string& text) {
  ProcessRecvMsg(text.c_str());
  std::vector<Json::Value> got = Drain();
  EXPECT_EQ(got.size(), 1u) << text;
  return got.empty() ? Json::Value() : got.back();
}

// RunCmd, failing the whole test program when no reply comes within
// `ms`: a command that hangs the worker would hang the test too otherwise.
Json::Value RunCmdWithin(const std::string& text, int ms) {
  std::future<Json::Value> reply = std::async(std::launch::async, [text] { return RunCmd(text); });
  if (reply.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    std::fprintf(stderr, "no reply within %d ms to %s\n", ms, text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return reply.get();
}

void ExpectReply(const Json::Value& reply, const char* description, uint32_t rsp, int32_t result) {
  EXPECT_EQ(reply["description"].asString(), description);
  EXPECT_EQ(reply["rsp"].asUInt(), rsp);
  EXPECT_EQ(reply["result"].asInt(), result) << description;
  EXPECT_FALSE(reply.isMember("sno"));
  EXPECT_FALSE(reply.isMember("param"));
}

class DetectCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { CmptServiceResetForTest(); }
  void TearDown() override {
    vex_detect_stop_client();
    vex_detect_stop_server();
    CmptServiceResetForTest();
  }
};

TEST_F(DetectCommandsTest, CommandsAndResultNotifications) {
  ExpectReply(RunCmd(R"({"cmd":11,"description":"mine","sno":4})"), "vex_detect_init", 11, VEX_DETECT_OK);
  ASSERT_NE(g_detect_server.load(), nullptr);
  // The client comes with the first client start: a host that only serves
  // carries none of its tables.
  EXPECT_EQ(g_detect_client.load(), nullptr);
  // Play the runs ten times faster.
  detect_test::ScopedTimeScale fast(10);

  ExpectReply(RunCmd(R"({"cmd":12})"), "vex_detect_uninit", 12, VEX_DETECT_OK);
  ExpectReply(RunCmd(R"({"cmd":15})"), "vex_detect_stop_client", 15, VEX_DETECT_OK);
  ExpectReply(RunCmd(R"({"cmd":18})"), "vex_detect_stop_client_continue", 18, VEX_DETECT_OK);
  ExpectReply(RunCmd(R"({"cmd":14,"param":{}})"), "vex_detect_start_server", 14, VEX_DETECT_OK);
  uint16_t port = g_detect_server.load()->bound_port();
  ASSERT_NE(port, 0);
  ExpectReply(RunCmd(R"({"cmd":14,"param":{"server_port":1}})"), "vex_detect_start_server", 14, VEX_DETECT_ALREADY_STARTED);

  // Bad levels and lengths of the continuous start.
  const char* bad[] = {R"("level":0,"pkt_len":200)", R"("level":7,"pkt_len":200)", R"("level":1,"pkt_len":199)",
                       R"("level":1,"pkt_len":1201)", R"("level":1,"pkt_len":-5)"};
  for (const char* b : bad) {
    std::string text = std::string(R"({"cmd":17,"param":{"str_server_ip":"127.0.0.1","server_port":)") +
                       std::to_string(port) + R"(,"client_port":0,)" + b + "}}";
    ExpectReply(RunCmd(text), "vex_detect_start_client_continue", 17, VEX_DETECT_INVALID_PARAM);
  }
  // Failed conversions get the error reply and start nothing.
  Json::Value err = RunCmd(R"({"cmd":13,"description":"x","param":{"server_port":1,"client_port":0}})");
  EXPECT_EQ(err["result"].asInt(), 1);
  EXPECT_EQ(err["rsp"].asUInt(), 13u);
  EXPECT_TRUE(err.isMember("reason"));
  err = RunCmd(R"({"cmd":14,"param":{"server_port":-1}})");
  EXPECT_EQ(err["result"].asInt(), 1);
  EXPECT_TRUE(err.isMember("reason"));
  err = RunCmd(R"({"cmd":13,"param":{"str_server_ip":"127.0.0.1","server_port":"1","client_port":0}})");
  EXPECT_EQ(err["result"].asInt(), 1);
  EXPECT_TRUE(g_detect_client.load() == nullptr || !g_detect_client.load()->running());

  // A normal run through command 13: five result notifications.
  std::string start = R"({"cmd":13,"param":{"str_server_ip":"127.0.0.1","server_port":)" + std::to_string(port) +
                      R"(,"client_port":0}})";
  ExpectReply(RunCmd(start), "vex_detect_start_client", 13, VEX_DETECT_OK);
  ExpectReply(RunCmd(start), "vex_detect_start_client", 13, VEX_DETECT_ALREADY_STARTED);
  std::vector<Json::Value> notes;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (Json::Value& v : Drain()) notes.push_back(v);
        return notes.size() >= 5;
      },
      60000));
  ASSERT_EQ(notes.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    const Json::Value& n = notes[i];
    EXPECT_EQ(n["description"].asString(), "CMPT_DETECT_E_EVT_RESULT");
    EXPECT_EQ(n["notify"].asUInt(), 77826u);
    EXPECT_FALSE(n.isMember("rsp"));
    EXPECT_FALSE(n.isMember("result"));
    EXPECT_EQ(n["param"]["current_level"].asUInt(), i + 1);
    EXPECT_EQ(n["param"]["total_level"].asUInt(), 5u);
    EXPECT_EQ(n["param"]["avg_send_loss_rate"].asInt(), 0);
    EXPECT_EQ(n["param"]["total_recv_pkt_loss_seconds"].asInt(), 0);
    EXPECT_EQ(n["param"].size(), 14u);
  }
  ExpectReply(RunCmd(R"({"cmd":16})"), "vex_detect_stop_server", 16, VEX_DETECT_OK);
}

// The server's optional members: each is taken over, a bad one refuses the
// start with 26 (or the error reply for a wrong type), and none of them is
// needed.
TEST_F(DetectCommandsTest, ServerStartTakesItsOptionalMembers) {
  ExpectReply(RunCmd(R"({"cmd":11})"), "vex_detect_init", 11, VEX_DETECT_OK);
  const struct {
    const char* param;
    int32_t result;
  } cases[] = {
      {R"({"allow":"10.0.0.1/8"})", VEX_DETECT_INVALID_PARAM}, {R"({"allow":"10.0.0.0/8,"})", VEX_DETECT_INVALID_PARAM},
      {R"({"threads":0})", VEX_DETECT_INVALID_PARAM},          {R"({"threads":17})", VEX_DETECT_INVALID_PARAM},
      {R"({"max_clients":0})", VEX_DETECT_INVALID_PARAM},
      // Beyond what a server holds, up to where twice the size overflows
      // 32 bits and past it: refused at once, never attempted.
      {R"({"max_clients":1000001})", VEX_DETECT_INVALID_PARAM},
      {R"({"max_clients":1073741825})", VEX_DETECT_INVALID_PARAM},
      {R"({"max_clients":1500000000})", VEX_DETECT_INVALID_PARAM},
      {R"({"max_clients":2147483647})", VEX_DETECT_INVALID_PARAM},
      {R"({"max_clients":4294967295})", VEX_DETECT_INVALID_PARAM},
      {R"({"allow":"::ffff:127.0.0.1/95"})", VEX_DETECT_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    ExpectReply(RunCmdWithin(std::string(R"({"cmd":14,"param":)") + c.param + "}", 10000),
                "vex_detect_start_server", 14, c.result);
  }
  // Every wrong type gets the error reply, "allow" as much as the others.
  for (const char* wrong : {R"({"allow":5})", R"({"allow":1.5})", R"({"allow":true})", R"({"allow":null})",
                            R"({"allow":["127.0.0.1"]})", R"({"max_clients":"8"})", R"({"max_clients":-1})"}) {
    Json::Value err = RunCmd(std::string(R"({"cmd":14,"param":)") + wrong + "}");
    EXPECT_EQ(err["result"].asInt(), 1) << wrong;
    EXPECT_TRUE(err.isMember("reason")) << wrong;
  }
  // An allow list that leaves out 127.0.0.1 keeps the server silent to it.
  ExpectReply(RunCmd(R"({"cmd":14,"param":{"allow":"10.0.0.0/8","max_clients":8,"source_pps":100,"max_pps":1000,"threads":2}})"),
              "vex_detect_start_server", 14, VEX_DETECT_OK);
  DetectServer* server = g_detect_server.load();
#if defined(__linux__)
  EXPECT_EQ(server->running_threads(), 2u);
#else
  EXPECT_EQ(server->running_threads(), 1u) << "no port shared among sockets here";
#endif
  detect_test::UdpSocket peer;
  std::vector<uint8_t> probe = detect_test::MakeProbe(1, 0, 5);
  ASSERT_TRUE(peer.SendTo(server->bound_port(), probe.data(), probe.size()));
  std::vector<uint8_t> echo(2048);
  EXPECT_EQ(peer.Recv(echo.data(), echo.size(), 300), -1);
  EXPECT_TRUE(WaitFor([&] { return server->refused_count().not_allowed == 1; }, 2000));
  ExpectReply(RunCmd(R"({"cmd":16})"), "vex_detect_stop_server", 16, VEX_DETECT_OK);
  // A number where a text is wanted fails the conversion.
  Json::Value err = RunCmd(R"({"cmd":14,"param":{"threads":"two"}})");
  EXPECT_EQ(err["result"].asInt(), 1);
  EXPECT_TRUE(err.isMember("reason"));
}

// Before command 11 a start answers 0 whatever its members hold, as the
// start itself does; a wrong type still gets the error reply. Run in a
// fresh copy of this program, where no test has initialised detection yet.
TEST(DetectCommandsBeforeInitTest, StartAnswersZeroWhateverItsMembers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CmptServiceResetForTest();
        bool ok = g_detect_server.load() == nullptr;
        for (const char* param : {R"({"max_clients":0})", R"({"max_clients":1500000000})", R"({"threads":17})",
                                  R"({"allow":"10.0.0.1/8"})", R"({"dscp":64})"}) {
          Json::Value r = RunCmd(std::string(R"({"cmd":14,"param":)") + param + "}");
          ok = ok && r["result"].asInt() == VEX_DETECT_OK && !r.isMember("reason");
        }
        Json::Value err = RunCmd(R"({"cmd":14,"param":{"allow":5}})");
        ok = ok && err["result"].asInt() == 1 && err.isMember("reason");
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DetectCommandsTest, NotificationsStillReachTheHostInSyncMode) {
  Json::Value init;
  init["cmd"] = 11;
  char* reply = SyncCmdCall(&init);
  ASSERT_NE(reply, nullptr);
  ExpectReply(Parse(reply), "vex_detect_init", 11, VEX_DETECT_OK);
  std::free(reply);
  detect_test::ScopedTimeScale fast(10);
  ASSERT_EQ(vex_detect_start_server(0), VEX_DETECT_OK);
  uint16_t port = g_detect_server.load()->bound_port();

  Json::Value start;
  start["cmd"] = 17;
  start["param"]["str_server_ip"] = "127.0.0.1";
  start["param"]["server_port"] = port;
  start["param"]["client_port"] = 0;
  start["param"]["level"] = 257;  // low 8 bits: level 1
  start["param"]["pkt_len"] = 1200;
  reply = SyncCmdCall(&start);
  ASSERT_NE(reply, nullptr);
  ExpectReply(Parse(reply), "vex_detect_start_client_continue", 17, VEX_DETECT_OK);
  std::free(reply);

  std::vector<Json::Value> notes;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (Json::Value& v : Drain()) notes.push_back(v);
        return !notes.empty();
      },
      30000));
  EXPECT_EQ(notes[0]["description"].asString(), "CMPT_DETECT_E_EVT_RESULT");
  EXPECT_EQ(notes[0]["param"]["current_level"].asUInt(), 1u);
  EXPECT_EQ(notes[0]["param"]["total_level"].asUInt(), 6u);

  Json::Value stop;
  stop["cmd"] = 18;
  reply = SyncCmdCall(&stop);
  ASSERT_NE(reply, nullptr);
  ExpectReply(Parse(reply), "vex_detect_stop_client_continue", 18, VEX_DETECT_OK);
  std::free(reply);
}

// Every detection stop that the worker can run ends its run at once, whatever
// the run is doing, so that the service can always be shut down.
struct StopCase {
  const char* name;
  bool continuous;    // start with command 17 (level 6), else 13
  const char* stop;   // the command that stops
  bool stops_server;  // the stop ends the server rather than the client
};

// Shown by the test runner in place of the case's bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DetectStopTest : public DetectCommandsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DetectStopTest, StopReturnsPromptlyDuringARun) {
  const StopCase& c = GetParam();
  ExpectReply(RunCmd(R"({"cmd":11})"), "vex_detect_init", 11, VEX_DETECT_OK);
  ExpectReply(RunCmd(R"({"cmd":14,"param":{}})"), "vex_detect_start_server", 14, VEX_DETECT_OK);
  uint16_t port = g_detect_server.load()->bound_port();
  std::string where = R"("str_server_ip":"127.0.0.1","server_port":)" + std::to_string(port) + R"(,"client_port":0)";
  std::string start = c.continuous ? R"({"cmd":17,"param":{)" + where + R"(,"level":6,"pkt_len":200}})"
                                   : R"({"cmd":13,"param":{)" + where + "}}";
  Json::Value started = RunCmd(start);
  ASSERT_EQ(started["result"].asInt(), VEX_DETECT_OK);
  DetectClient* client = g_detect_client.load();
  // Probes are flowing (a normal run's first level sends 54 a second).
  ASSERT_TRUE(WaitFor([&] { return client->progress().probes_sent > 20; }, 5000));

  auto before = std::chrono::steady_clock::now();
  Json::Value reply = RunCmd(std::string("{\"cmd\":") + c.stop + "}");
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(reply["result"].asInt(), VEX_DETECT_OK);
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << c.name;
  if (c.stops_server) {
    EXPECT_EQ(DetectTestAccess::socket(*g_detect_server.load()), -1);
    EXPECT_FALSE(g_detect_server.load()->running());
  } else {
    EXPECT_FALSE(client->progress().running);
    uint32_t sent = client->progress().probes_sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->progress().probes_sent, sent) << "nothing is sent after the stop";
  }
  Drain();
}

const StopCase kStopCases[] = {
    {"StopClientInNormalRun", false, "15", false},
    {"StopClientInContinuousRun", true, "15", false},
    {"StopContinueInContinuousRun", true, "18", false},
    {"StopServerWhileEchoing", true, "16", true},
};

INSTANTIATE_TEST_SUITE_P(Commands, DetectStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The dispatcher on a service of the test's own, without any run.
class DetectNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { CmptSetNotifyService(&service_); }
  void TearDown() override { CmptClearNotifyService(&service_); }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    char* t = nullptr;
    while (service_.PopOut(&t)) {
      out.push_back(t);
      std::free(t);
    }
    return out;
  }
  vexCmptService service_;
};

TEST_F(DetectNotifyTest, EventsWithoutBuilderQueueNothing) {
  QosStat s{};
  for (int32_t event : {0, 3, 4, -1}) CmptDetectEventDispatch(event, 1, 5, &s);
  CmptDetectEventDispatch(2, 1, 5, nullptr);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(DetectNotifyTest, ProgressNotification) {
  CmptDetectEventDispatch(1, 2, 5, nullptr);
  std::vector<std::string> t = Texts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0],
            "{\n\t\"description\" : \"CMPT_DETECT_E_EVT_PROGRESS\",\n\t\"notify\" : 77825,\n\t\"param\" : \n\t{\n"
            "\t\t\"current_level\" : 2,\n\t\t\"total_level\" : 5\n\t}\n}\n");
}

TEST_F(DetectNotifyTest, ResultNotificationReportsEachField) {
  QosStat s = DistinctQosStat(100);
  s.avg_jitter = -3;  // signed members stay signed
  ServiceTestAccess::SyncMode(service_) = true;  // notifications ignore the sync mode
  CmptDetectEventDispatch(2, 6, 6, &s);
  std::vector<std::string> t = Texts();
  ASSERT_EQ(t.size(), 1u);
  Json::Value n = Parse(t[0]);
  EXPECT_EQ(n.size(), 3u);
  EXPECT_EQ(n["description"].asString(), "CMPT_DETECT_E_EVT_RESULT");
  EXPECT_EQ(n["notify"].asUInt(), 77826u);
  const Json::Value& p = n["param"];
  EXPECT_EQ(p.size(), 14u);
  EXPECT_EQ(p["current_level"].asUInt(), 6u);
  EXPECT_EQ(p["total_level"].asUInt(), 6u);
  EXPECT_EQ(p["avg_delay_time"].asInt(), 100);
  EXPECT_EQ(p["avg_jitter_time"].asInt(), -3);
  EXPECT_EQ(p["avg_send_loss_rate"].asInt(), 102);
  EXPECT_EQ(p["avg_recv_loss_rate"].asInt(), 103);
  EXPECT_EQ(p["max_delay_time"].asInt(), 104);
  EXPECT_EQ(p["max_jitter_time"].asInt(), 105);
  EXPECT_EQ(p["max_send_loss_rate"].asInt(), 106);
  EXPECT_EQ(p["max_recv_loss_rate"].asInt(), 107);
  EXPECT_EQ(p["max_send_cont_loss_pkts"].asInt(), 110);
  EXPECT_EQ(p["max_recv_cont_loss_pkts"].asInt(), 111);
  EXPECT_EQ(p["total_send_pkt_loss_seconds"].asInt(), 114);
  EXPECT_EQ(p["total_recv_pkt_loss_seconds"].asInt(), 115);
  EXPECT_TRUE(ServiceTestAccess::SyncQueue(service_).out().Count() == 0);
}

TEST_F(DetectNotifyTest, NoReceiverNoNotification) {
  CmptClearNotifyService(&service_);
  QosStat s{};
  CmptDetectEventDispatch(2, 1, 5, &s);
  EXPECT_TRUE(Texts().empty());
  // Clearing another service leaves the receiver alone.
  CmptSetNotifyService(&service_);
  vexCmptService other;
  CmptClearNotifyService(&other);
  CmptDetectEventDispatch(2, 1, 5, &s);
  EXPECT_EQ(Texts().size(), 1u);
}

}  // namespace
