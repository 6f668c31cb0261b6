// vexcmpt detect and a detection session through vexcmpt json, on loopback.
// The detect tests run the detection clocks ten times faster (vexcmpt's
// VEXCMPT_TEST_TIME_SCALE seam), so a 10-second cycle takes one second; the
// json session runs one real cycle. The figures are not checked, only what
// is shown for them.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "detect/detect_interface.h"
#include "detect/detect_server.h"
#include "platform/osad.h"
#include "platform/osad_inet.h"
#include "held_port.h"
#include "run_tool.h"
#include "vex/vex_cmpt.h"

namespace {

uint32_t TestPort(uint32_t base) { return base + static_cast<uint32_t>(::getpid() % 1000) * 4; }

#if defined(_WIN32)
using Background = BackgroundTool;
#else
// A program started in the background through the shell, with its pid and,
// once it ended, its exit code in files.
class Background {
 public:
  explicit Background(const std::string& args, const std::string& tag) {
    const std::string base = TestTmp() + "/bg_" + tag + "_" + std::to_string(::getpid());
    log_ = base + ".log";
    pid_file_ = base + ".pid";
    rc_file_ = base + ".rc";
    std::remove(rc_file_.c_str());
    std::string cmd = "mkdir -p '" + TestTmp() + "' && (" VEXCMPT_PATH " " + args + " > '" + log_ +
                      "' 2>&1 & echo $! > '" + pid_file_ + "'; wait $!; echo $? > '" + rc_file_ + "') &";
    std::system(cmd.c_str());
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pid_ = std::atoi(ReadWholeFile(pid_file_).c_str());
    }
  }
  ~Background() {
    if (pid_ > 0 && ReadWholeFile(rc_file_).empty()) ::kill(pid_, SIGKILL);
    std::remove(log_.c_str());
    std::remove(pid_file_.c_str());
    std::remove(rc_file_.c_str());
  }
  // Sends `sig` and waits at most `timeout_s` for the exit code; -1 if none.
  int Stop(int sig, int timeout_s) {
    if (pid_ > 0) ::kill(pid_, sig);
    return Wait(timeout_s);
  }
  int Wait(int timeout_s) {
    for (int i = 0; i < timeout_s * 50; ++i) {
      std::string rc = ReadWholeFile(rc_file_);
      if (!rc.empty()) return std::atoi(rc.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  std::string log_, pid_file_, rc_file_;
  int pid_ = 0;
};
#endif

class VexcmptDetectTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VEXCMPT_TEST_TIME_SCALE", "10", 1); }
  void TearDown() override { ::unsetenv("VEXCMPT_TEST_TIME_SCALE"); }
};

// One cycle against a server, and at the same time one against a port where
// nothing answers: figures with a MOS for the first, "no reply" and exit 1
// for the second.
TEST_F(VexcmptDetectTest, OneCycleWithAndWithoutAServer) {
  const uint32_t port = TestPort(23000);
  const std::string csv = TestTmp() + "/detect_" + std::to_string(::getpid()) + ".csv";
  const std::string svg = TestTmp() + "/detect_" + std::to_string(::getpid()) + ".svg";
  const std::string silent_csv = TestTmp() + "/detect_silent_" + std::to_string(::getpid()) + ".csv";
  Background server("detect server --port " + std::to_string(port), "server");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // --wait-first lets the silent client run its cycle instead of stopping.
  Background silent("detect client 127.0.0.1 --port " + std::to_string(port + 3) +
                        " --client-port 0 --continuous --level 1 --duration 10 --wait-first 60 --json --csv '" +
                        silent_csv + "'",
                    "silent");
  ToolResult r = RunTool("detect client 127.0.0.1 --port " + std::to_string(port) + " --client-port " +
                             std::to_string(port + 1) + " --continuous --level 2 --duration 5 --csv '" + csv +
                             "' --svg '" + svg + "'",
                         "", 40, true);
  const int silent_rc = silent.Wait(30);
  const int server_rc = server.Stop(SIGINT, 10);

  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("--duration 5 runs 1 whole 10-second cycle (10 s)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(port) + ", level 2, 200-byte probes, 1 cycle of 10 s\n"),
            std::string::npos)
      << r.out;
  // The exact figures, each way, and the delay's definition in the header.
  EXPECT_NE(r.out.find("RTT/2 avg/max"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0.00/0.00 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no reply"), std::string::npos) << r.out;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
  const std::string rows = ReadWholeFile(csv);
  EXPECT_EQ(rows.rfind("time_utc,elapsed_s,level,avg_delay_ms", 0), 0u) << rows;
  EXPECT_NE(rows.find("send_loss_seconds_run_total"), std::string::npos) << rows;
  const size_t second_line = rows.find('\n') + 1;
  ASSERT_LT(second_line, rows.size()) << rows;
  EXPECT_EQ(rows.find('\n', second_line), rows.size() - 1) << rows;  // header and one cycle
  // 2026-12-24T12:00:00Z,11.0,2,...
  EXPECT_EQ(rows.substr(second_line + 10, 1), "T") << rows;
  EXPECT_EQ(rows.substr(second_line + 19, 2), "Z,") << rows;
  EXPECT_NE(ReadWholeFile(svg).find("<polyline class=\"mos\""), std::string::npos);

  EXPECT_EQ(silent_rc, 1) << silent.Log();
  const std::string silent_log = silent.Log();
  EXPECT_NE(silent_log.find("\"reply\":false,\"avg_delay_ms\":null,\"max_delay_ms\":null,\"avg_jitter_ms\":null"),
            std::string::npos)
      << silent_log;
  EXPECT_NE(silent_log.find("\"outage_seconds\":10,\"mos_loss_pct\":null,\"r_factor\":null,\"mos\":null,"),
            std::string::npos)
      << silent_log;
  // Nothing came back and nothing tells which way it went.
  EXPECT_NE(silent_log.find(",\"lost_out\":0,\"lost_back\":0,\"lost_unknown\":3280,"), std::string::npos)
      << silent_log;
  EXPECT_NE(silent_log.find(",\"codec\":\"g711\",\"assumed\":[\""), std::string::npos) << silent_log;
  EXPECT_EQ(silent_log.find("10000"), std::string::npos) << silent_log;
  EXPECT_EQ(silent_log.find("notify"), std::string::npos) << silent_log;
  EXPECT_NE(silent_log.find("no echo came back from 127.0.0.1:" + std::to_string(port + 3) +
                            "; check that 'vexcmpt detect server --port " + std::to_string(port + 3) + "' runs there"),
            std::string::npos)
      << silent_log;
  const std::string silent_rows = ReadWholeFile(silent_csv);
  EXPECT_NE(silent_rows.find(",1,,,,,100,100,100,100,"), std::string::npos) << silent_rows;
  // No microsecond delays, 10 s without echo, and no MOS.
  EXPECT_NE(silent_rows.find(",,,,,,10,,,,,"), std::string::npos) << silent_rows;

  EXPECT_EQ(server_rc, 130) << server.Log();
  const std::string log = server.Log();
  EXPECT_NE(log.find("listening on UDP port " + std::to_string(port) + "; Ctrl-C stops it\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("echoing probes from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("detect server stopped after echoing "), std::string::npos) << log;
  std::remove(csv.c_str());
  std::remove(svg.c_str());
  std::remove(silent_csv.c_str());
}

TEST_F(VexcmptDetectTest, NormalRunShowsFiveLevels) {
  const uint32_t port = TestPort(23001);
  Background server("detect server --json --port " + std::to_string(port), "server5");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // -4: localhost may name ::1 first.
  ToolResult r = RunTool("detect client localhost -4 --port " + std::to_string(port) + " --client-port 0 --codec g729a --spec-figures",
                         "", 40, true);
  EXPECT_EQ(server.Stop(SIGINT, 10), 130);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string events = server.Log();
  EXPECT_EQ(events.rfind("{\"schema_version\":\"1.0\",\"event\":\"listening\",\"udp_port\":" +
                             std::to_string(port) +
                             "}\n{\"schema_version\":\"1.0\",\"event\":\"echoing\",\"client\":\"127.0.0.1:",
                         0),
            0u)
      << events;
  EXPECT_NE(events.find("{\"schema_version\":\"1.0\",\"event\":\"stopped\",\"probes_total\":"),
            std::string::npos)
      << events;
  EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(port) + ", 5 levels of 10 s, 1200-byte probes\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("loss seconds"), std::string::npos) << r.out;
  for (const char* level : {"\n1/5 ", "\n2/5 ", "\n3/5 ", "\n4/5 ", "\n5/5 "})
    EXPECT_NE(r.out.find(level), std::string::npos) << level << "\n" << r.out;
  EXPECT_EQ(r.out.find("no reply"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// A server that stops answering after the first cycle: the first cycle has
// figures, the silent ones say "no reply", and since something answered the
// run exits 0 (as ping does).
TEST_F(VexcmptDetectTest, ServerThatStopsMidRun) {
  const uint32_t port = TestPort(23003);
  auto server = std::make_unique<Background>("detect server --port " + std::to_string(port), "server_stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Background client("detect client 127.0.0.1 --port " + std::to_string(port) +
                        " --client-port 0 --continuous --level 1 --duration 40",
                    "client_stop");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client.Log().find("\n1 ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->Stop(SIGINT, 10), 130);
  server.reset();
  EXPECT_EQ(client.Wait(30), 0) << client.Log();
  const std::string log = client.Log();
  const size_t first = log.find("\n1 ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.substr(first, log.find('\n', first + 1) - first).find("no reply"), std::string::npos) << log;
  // Nothing tells which way the probes of a silent cycle went.
  EXPECT_NE(log.find("\n4          no reply  no reply     0.00/0.00 100.00"), std::string::npos) << log;
  EXPECT_NE(log.find("no echo came back from 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
}

// A continuous detection has no end of its own: the session stops it when
// its input ends, or with --wait S, S seconds later (here long enough for
// the first real cycle's result).
TEST(VexcmptJsonDetectTest, ContinuousDetectionEndsWithTheInputUnlessWaitIsGiven) {
  struct Row {
    const char* wait;
    bool result;  // a cycle's result came before the stop
    const char* note;
    double min_s, max_s;
  };
  const Row rows[] = {
      {"", false, "stopped at the end of the input (--wait S lets it run S seconds longer)", 0, 8},
      {" --wait 12", true, "stopped --wait seconds after the end of the input", 11.5, 30},
  };
  uint32_t port = TestPort(23002);
  for (const Row& row : rows) {
    const std::string p = std::to_string(port++);
    const std::string session =
        "{\"cmd\":11}\n"
        "{\"cmd\":14,\"param\":{\"server_port\":" + p + "}}\n"
        "{\"cmd\":17,\"param\":{\"str_server_ip\":\"127.0.0.1\",\"server_port\":" + p +
        ",\"client_port\":0,\"level\":1,\"pkt_len\":200}}\n";
    const auto start = std::chrono::steady_clock::now();
    ToolResult r = RunTool(std::string("json") + row.wait, session, 40, true, "INT");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << row.wait << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("\"rsp\":17"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"current_level\":1") != std::string::npos, row.result) << row.wait << "\n" << r.out;
    EXPECT_NE(r.err.find(row.note), std::string::npos) << row.wait << "\n" << r.err;
    EXPECT_GE(took, row.min_s) << row.wait;
    EXPECT_LE(took, row.max_s) << row.wait;
  }
}

// A server that runs but does not answer this client (outside its --allow
// list): the port does not refuse, so the client names the server's
// admission and caps among the causes.
TEST_F(VexcmptDetectTest, SilentServerNamesAdmissionAndCaps) {
  const uint32_t port = 28400 + static_cast<uint32_t>(::getpid() % 500) * 2;
  Background server("detect server --allow 10.0.0.0/8 --port " + std::to_string(port), "allow");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToolResult r = RunTool("detect client 127.0.0.1:" + std::to_string(port) + " --client-port 0 --wait-first 1", "",
                         20, true);
  server.Stop(SIGINT, 10);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("no echo came back from 127.0.0.1:" + std::to_string(port) + " within 1 s"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("outside the server's --allow list, the server's --max-clients table is full, or its "
                       "--source-pps or --max-pps cap is reached"),
            std::string::npos)
      << r.err;
}

// A UDP socket of the test's own on 127.0.0.1 that takes datagrams and never
// answers: a path where nothing comes back and nothing is refused.
class SilentPort : public HeldPort {
 public:
  explicit SilentPort(uint32_t port) : HeldPort(port, "127.0.0.1") {}
};

// Nothing answers: the client says which address and port and what to check,
// and exits 1 at once when the port refuses, else after 3 s or --wait-first.
TEST_F(VexcmptDetectTest, NothingAnsweringStopsFast) {
  struct Row {
    const char* name;
    bool silent_socket;  // else nothing listens: the port refuses
    const char* extra;
    const char* expect;
    double min_s, max_s;
  };
  const Row rows[] = {
      {"refused", false, "", "refused the probes (connection refused): nothing listens on UDP port", 0, 2.5},
      {"silent", true, "", "within 3 s; check that 'vexcmpt detect server --port", 2.8, 8},
      {"silent, shorter wait", true, " --wait-first 1", "within 1 s;", 0.8, 3},
      {"refused, waiting", false, " --wait-first 1", "within 1 s;", 0.8, 3},
  };
  uint32_t port = TestPort(23100);
  for (const Row& row : rows) {
    port += 1;
    SilentPort silent(port + 500);
    if (row.silent_socket) {
      ASSERT_TRUE(silent.bound()) << row.name;
    }
    const uint32_t target = row.silent_socket ? port + 500 : port;
    const auto start = std::chrono::steady_clock::now();
    ToolResult r = RunTool("detect client 127.0.0.1 --port " + std::to_string(target) +
                               " --client-port 0 --continuous --level 1 --duration 30" + row.extra,
                           "", 30, true);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1) << row.name << "\n" << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(target)), std::string::npos) << row.name << "\n" << r.err;
#if defined(_WIN32)
    // Wine does not always pass the refusal on within the client's short
    // look; the run then stops as for a silent path.
    if (!row.silent_socket && row.extra[0] == '\0' && r.err.find(row.expect) == std::string::npos) {
      EXPECT_NE(r.err.find("within 3 s;"), std::string::npos) << row.name << "\n" << r.err;
      continue;
    }
#endif
    EXPECT_NE(r.err.find(row.expect), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_GE(took, row.min_s) << row.name;
    EXPECT_LE(took, row.max_s) << row.name;
  }
}

// A server that stops answering during the only cycle: the seconds without
// any echo are counted, said below the row, and count as 100 % loss in the
// MOS; the rate the cycle reached is in the JSON too.
TEST_F(VexcmptDetectTest, SecondsWithoutEchoCountInTheMos) {
  const uint32_t port = TestPort(23004);
  vex_detect_init(nullptr);
  ASSERT_EQ(vex_detect_start_server(static_cast<int32_t>(port)), VEX_DETECT_OK);
  const uint32_t echoed_before = g_detect_server.load()->echo_count();
  for (const char* mode : {" --json", ""}) {
    Background client("detect client 127.0.0.1 --port " + std::to_string(port) +
                          " --client-port 0 --continuous --level 1 --duration 10" + mode,
                      std::string("outage") + mode);
    // The client's clock runs ten times faster: 0.2 s here is 2 s of its
    // cycle; from then on nothing answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_detect_server.load()->echo_count() == echoed_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vex_detect_stop_server();
    EXPECT_EQ(client.Wait(30), 0) << client.Log();
    const std::string log = client.Log();
    if (mode[0] != '\0') {
      Json::Value v;
      ASSERT_TRUE(Json::Reader().parse(log.substr(0, log.find('\n')), v)) << log;
      const int outage = v["outage_seconds"].asInt();
      EXPECT_GE(outage, 1) << log;
      EXPECT_LE(outage, 9) << log;
      EXPECT_TRUE(v["reply"].asBool()) << log;
      // The probes of the silent seconds went one way or the other: they
      // count against both.
      EXPECT_GE(v["mos_loss_pct"].asDouble(), 10.0 * outage - 2) << log;
      EXPECT_GE(v["lost_unknown"].asDouble(), 0.9 * outage / 10 * v["probes_sent"].asDouble()) << log;
      EXPECT_LT(v["mos"].asDouble(), 4.0) << log;
      EXPECT_EQ(v["probes_asked"].asUInt() > 0, true) << log;
      const bool reached = v["probes_sent"].asDouble() >= 0.98 * v["probes_asked"].asDouble() &&
                           v["sending_s"].asDouble() <= 10.2;
      EXPECT_EQ(v["rate_reached"].asBool(), reached) << log;
    } else {
      EXPECT_NE(log.find(" s (counted in the loss)\n"), std::string::npos) << log;
      EXPECT_NE(log.find("\n      no echo at all in "), std::string::npos) << log;
    }
    ASSERT_EQ(vex_detect_start_server(static_cast<int32_t>(port)), VEX_DETECT_OK);
  }
  vex_detect_stop_server();
}

// The client over IPv6 with marked probes, and the table's microseconds: a
// mean delay that whole milliseconds show as 0 reads to the microsecond,
// the same figure the CSV keeps. Windows refuses the class up front.
TEST_F(VexcmptDetectTest, Ipv6ClientWithAClassAndMicroseconds) {
  const uint32_t port = TestPort(23004);
  const std::string csv = TestTmp() + "/detect_v6_" + std::to_string(::getpid()) + ".csv";
  Background server("detect server --port " + std::to_string(port), "server_v6");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string common = "detect client ::1 -6 --port " + std::to_string(port) +
                             " --client-port 0 --continuous --level 1 --duration 10 --csv '" + csv + "'";
#if defined(_WIN32)
  ToolResult refused = RunTool(common + " --dscp ef", "", 20, true);
  EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("--dscp: this system does not let a program mark its packets (Windows applies a DSCP "
                             "class only through a QoS policy"),
            std::string::npos)
      << refused.err;
  ToolResult r = RunTool(common, "", 40, true);
#else
  ToolResult r = RunTool(common + " --dscp ef", "", 40, true);
#endif
  EXPECT_EQ(server.Stop(SIGINT, 10), 130);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[::1]:" + std::to_string(port) + ", level 1, 200-byte probes, 1 cycle of 10 s\n"),
            std::string::npos)
      << r.out;
  const std::string rows = ReadWholeFile(csv);
  std::remove(csv.c_str());
  EXPECT_NE(rows.find(",avg_delay_us,max_delay_us,min_delay_us,median_delay_us,p95_delay_us"), std::string::npos)
      << rows;
  // The header's and the one row's cells, by name.
  auto split = [](const std::string& line) {
    std::vector<std::string> cells(1);
    for (char c : line) {
      if (c == ',') {
        cells.emplace_back();
      } else if (c != '\n' && c != '\r') {
        cells.back().push_back(c);
      }
    }
    return cells;
  };
  const size_t eol = rows.find('\n');
  ASSERT_NE(eol, std::string::npos) << rows;
  const std::vector<std::string> names = split(rows.substr(0, eol));
  const std::vector<std::string> cells = split(rows.substr(eol + 1));
  ASSERT_EQ(cells.size(), names.size()) << rows;
  auto cell = [&](const char* name) {
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return cells[k];
    ADD_FAILURE() << "no column " << name;
    return std::string();
  };
  const std::string avg_us = cell("avg_delay_us"), max_us = cell("max_delay_us");
  ASSERT_FALSE(avg_us.empty()) << rows;
  // The table's delay is the microsecond mean and worst second, in ms.
  const std::string row = r.out.substr(r.out.find("\n1     "));
  char fine[48];
  std::snprintf(fine, sizeof(fine), " %.3f/%.3f ", std::atoi(avg_us.c_str()) / 1000.0,
                std::atoi(max_us.c_str()) / 1000.0);
  EXPECT_NE(row.find(fine), std::string::npos) << row << rows;
}

// What -4, -6 and --dscp refuse, before anything starts.
TEST(VexcmptDetectOptionsTest, FamilyAndClassRefusals) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"detect client ::1 --dscp xx", "--dscp takes ef, af41, cs5 or 0 to 63"},
      {"detect client ::1 --dscp 64", "--dscp takes ef, af41, cs5 or 0 to 63"},
      {"detect client ::1 --dscp", "--dscp takes ef, af41, cs5 or 0 to 63"},
      {"detect server --dscp -1", "--dscp takes ef, af41, cs5 or 0 to 63"},
      {"detect client 127.0.0.1 -6", "cannot resolve '127.0.0.1' to an IPv6 address"},
  };
  for (const Case& c : cases) {
    ToolResult r = RunTool(c.args, "", 20, true);
    EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

#if defined(__linux__)
// A second server with threads on the port a first one holds with threads
// does not start (it used to join the port and take some of the clients),
// and says which process holds the port.
TEST_F(VexcmptDetectTest, SecondServerCannotJoinAThreadedPort) {
  const uint32_t port = TestPort(23400);
  Background first("detect server --threads 2 --port " + std::to_string(port), "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ToolResult second = RunTool("detect server --threads 2 --port " + std::to_string(port), "", 10, true);
  EXPECT_EQ(second.exit_code, 2) << second.out << second.err;  // a taken port: the invocation's
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("is taken by process"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("vexcmpt"), std::string::npos) << second.err;
  EXPECT_EQ(first.Stop(SIGINT, 10), 130) << first.Log();
}
#endif

// A table full of clients that keep a client's rate turns a newcomer at
// that rate away, and the server says so, naming the remedy.
TEST_F(VexcmptDetectTest, TableFullOfSendersAtAClientsRateIsSaid) {
  const uint32_t port = TestPort(23600);
  Background server("detect server --max-clients 1 --json --port " + std::to_string(port), "full");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string client = "detect client 127.0.0.1 --port " + std::to_string(port) +
                             " --client-port 0 --continuous --duration 200 --wait-first 200 --json";
  Background first(client + " --level 6", "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Background second(client + " --level 1", "newcomer");
  bool said = false;
  for (int i = 0; i < 250 && !said; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    said = server.Log().find("\"reason\":\"table full of senders at a client's rate\"") != std::string::npos;
  }
  second.Stop(SIGINT, 10);
  first.Stop(SIGINT, 10);
  EXPECT_EQ(server.Stop(SIGINT, 10), 130);
  EXPECT_TRUE(said) << server.Log();
  EXPECT_NE(server.Log().find("\"remedy\":\"--allow\""), std::string::npos) << server.Log();
}

// A max_clients past what a server holds is answered (26) at once; it used
// to loop for ever in the table's sizing, and the session with it.
TEST(VexcmptDetectOptionsTest, HugeMaxClientsIsAnsweredAtOnce) {
  const std::string session =
      "{\"cmd\":11}\n{\"cmd\":14,\"param\":{\"server_port\":0,\"max_clients\":1500000000}}\n";
  ToolResult r = RunTool("json --sync", session, 15, true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"result\":26,\"rsp\":14"), std::string::npos) << r.out;
}

}  // namespace
