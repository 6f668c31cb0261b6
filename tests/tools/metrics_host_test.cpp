// vexcmpt detect --metrics as the command line sees it: what it refuses, a
// port another program holds, and what the endpoint serves besides
// /metrics. A build without the endpoint (Windows) refuses the option.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

#if defined(VEX_HAVE_METRICS)
TEST(MetricsOptionTest, BadAddressesAreUsageErrors) {
  const struct {
    const char* args;
    const char* message;
  } kCases[] = {
      {"detect server --metrics", "--metrics takes [ADDR:]PORT"},
      {"detect server --metrics localhost:9464", "is no numeric IPv4 address (names are not looked up)"},
      {"detect server --metrics 70000", "with a port of 0 to 65535"},
      {"detect server --metrics-per-client", "--metrics-per-client goes with --metrics"},
      {"detect client 127.0.0.1 --metrics ::1:9", "write an IPv6 address in brackets"},
  };
  for (const auto& c : kCases) {
    ToolResult r = RunTool(c.args, "", 10, true);
    EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// A port another program holds stops the server before it serves, with the
// address in the message; the UDP port it had bound is given back.
TEST(MetricsOptionTest, ATakenPortStopsTheServer) {
  const std::string port = std::to_string(27000 + ::getpid() % 300);
  const std::string holder = TestTmp() + "/metrics_holder_" + std::to_string(::getpid());
  // Python holds the TCP port for ten seconds at most.
  const std::string cmd = "mkdir -p '" + TestTmp() + "' && (timeout 10 python3 -c 'import socket,time\n"
                          "s=socket.socket(); s.bind((\"127.0.0.1\"," + port + ")); s.listen(1)\n"
                          "open(\"" + holder + "\",\"w\").close(); time.sleep(10)' &) ; "
                          "for i in $(seq 100); do [ -f '" + holder + "' ] && break; sleep 0.05; done";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ToolResult r = RunTool("detect server --port 0 --metrics " + port, "", 10, true);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;  // a taken port: the invocation's
  EXPECT_NE(r.err.find("cannot serve /metrics on 127.0.0.1:" + port + " (the port is taken or not allowed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  std::remove(holder.c_str());
}

// Port 0 lets the system choose; the server says which, and serves nothing
// but /metrics (no files, no listing).
TEST(MetricsOptionTest, TheChosenPortIsToldAndOnlyMetricsIsServed) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  PipedTool server({"detect", "server", "--port", "0", "--json", "--metrics", "0"});
  ASSERT_TRUE(server.started());
  std::string seen;
  ASSERT_TRUE(server.ReadUntil("/metrics\"}\n", &seen, 10)) << seen;
  const size_t at = seen.find("\"url\":\"http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string url = seen.substr(at + 7, seen.find('"', at + 7) - at - 7);
  const std::string base = url.substr(0, url.size() - 8);
  auto status = [](const std::string& u) {
    FILE* p = popen(("curl -s -o /dev/null -w '%{http_code}' --max-time 5 '" + u + "'").c_str(), "r");
    char buf[16] = {0};
    if (p != nullptr) {
      std::fread(buf, 1, sizeof(buf) - 1, p);
      pclose(p);
    }
    return std::string(buf);
  };
  EXPECT_EQ(status(url), "200") << url;
  EXPECT_EQ(status(base + "/"), "404") << base;
  EXPECT_EQ(status(base + "/etc/passwd"), "404") << base;
  server.Interrupt();
  EXPECT_EQ(server.Finish(), 130);
}

// The 5-level run serves its series while it lasts, one per level, ten
// times faster than real time.
TEST(MetricsOptionTest, TheFiveLevelRunHasASeriesPerLevel) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  const std::string port = std::to_string(27300 + ::getpid() % 100);
  PipedTool server({"detect", "server", "--port", port});
  ASSERT_TRUE(server.started());
  const std::string log = TestTmp() + "/metrics_levels_" + std::to_string(::getpid()) + ".log";
  const std::string cmd = "mkdir -p '" + TestTmp() + "' && (VEXCMPT_TEST_TIME_SCALE=10 timeout 90 " VEXCMPT_PATH
                          " detect client 127.0.0.1 --port " + port + " --client-port 0 --json --metrics 0 > '" +
                          log + "' 2>&1 &)";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto results = [&log] {
    const std::string text = ReadWholeFile(log);
    size_t n = 0;
    for (size_t at = text.find("\"type\":\"result\""); at != std::string::npos;
         at = text.find("\"type\":\"result\"", at + 1))
      ++n;
    return n;
  };
  // Bounded, with room for a sanitized build on a busy machine.
  for (int i = 0; i < 1200 && results() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string text = ReadWholeFile(log);
  const size_t at = text.find("serving metrics at ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string url = text.substr(at + 19, text.find('\n', at) - at - 19);
  std::string scraped;
  FILE* p = popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) scraped.append(buf, n);
  pclose(p);
  for (const char* level : {"1", "2", "3"}) {
    EXPECT_NE(scraped.find(std::string("vexcmpt_results_total{codec=\"g711\",level=\"") + level +
                           "\",target=\"127.0.0.1:" + port + "\"} 1"),
              std::string::npos)
        << level << "\n" << scraped;
  }
  for (int i = 0; i < 1200 && results() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(results(), 5u) << ReadWholeFile(log);
  server.Interrupt();
  EXPECT_EQ(server.Finish(), 130);
  std::remove(log.c_str());
}
#else
TEST(MetricsOptionTest, RefusedWhereTheBuildHasNoEndpoint) {
  for (const char* args : {"detect server --metrics 9464", "detect client 127.0.0.1 --metrics 9464"}) {
    ToolResult r = RunTool(args, "", 10, true);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_NE(r.err.find("--metrics is not available in this build"), std::string::npos) << r.err;
  }
}
#endif

}  // namespace
