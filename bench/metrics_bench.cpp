// What serving /metrics costs the host that probes or echoes: the processor
// time of the installed vexcmpt, run as a child process, with and without
// --metrics while a scraper asks for /metrics once a second (as a 1-s
// Prometheus would, OpenMetrics first), in real time on loopback.
//   client:  vexcmpt detect client --continuous --level 6 (5,243 probes/s)
//   server:  vexcmpt detect server with 64 continuous level-1 clients (each a
//            vexcmpt process of its own; their time is not counted), without
//            the endpoint, with it, and with its per-client series
// Each point runs in rounds interleaved at random (3 unless
// --benchmark_repetitions says otherwise); the table at the end gives the
// min and median share of one core over the rounds and the ratio to the
// same host without the endpoint.
//   metrics_bench
//   VEX_METRICS_BENCH_SECONDS=20 metrics_bench   # a longer window per point
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"

#if !defined(VEXCMPT_PATH)
// A build without the endpoint has nothing to measure.
int main() {
  std::printf("metrics_bench: vexcmpt was built without --metrics\n");
  return 0;
}
#else
extern char** environ;

namespace {

enum Mode { kNone = 0, kMetrics = 1, kPerClient = 2 };
constexpr int kServerClients = 64;

double WindowSeconds() {
  const char* v = std::getenv("VEX_METRICS_BENCH_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 10.0;
  return s >= 5 && s <= 120 ? s : 10.0;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, VEXCMPT_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGINT);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// User and system time of a live process, all its threads, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024] = {0};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces; the fields count from its ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One scrape as Prometheus makes it; the bytes read, 0 when it failed.
size_t Scrape(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  size_t total = 0;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string req =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/openmetrics-text;version=1.0.0,"
        "text/plain;version=0.0.4;q=0.5\r\nConnection: close\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = recv(s, buf, sizeof(buf), 0)) > 0) total += static_cast<size_t>(n);
    }
  }
  close(s);
  return total;
}

// Ports clear of the tests' and the scale benchmark's.
uint16_t BasePort() { return static_cast<uint16_t>(33000 + (getpid() % 200) * 100); }

std::vector<std::string> ClientArgs(uint16_t server, uint16_t client_port, int level, double seconds) {
  const int duration = static_cast<int>(seconds) + 20;
  return {VEXCMPT_PATH, "detect", "client", "127.0.0.1", "--port", std::to_string(server), "--client-port",
          std::to_string(client_port), "--continuous", "--level", std::to_string(level), "--duration",
          std::to_string(duration), "--wait-first", "30"};
}

// Measures `pid` for the window while a scraper (when `metrics_port`)
// asks once a second; the share of one core, in %.
double Measure(benchmark::State& state, pid_t pid, uint16_t metrics_port, double warmup_s, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup_s));
  std::atomic<bool> stop{false};
  std::atomic<size_t> scraped{0}, failed{0};
  std::thread scraper([&] {
    while (metrics_port != 0 && !stop.load()) {
      (Scrape(metrics_port) > 0 ? scraped : failed)++;
      for (int i = 0; i < 20 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = ProcessCpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop.store(true);
  scraper.join();
  if (cpu0 < 0 || cpu1 < 0) return -1;
  state.counters["scrapes"] = static_cast<double>(scraped.load());
  if (metrics_port != 0) {
    // What one scrape costs the host, from a burst of them (a figure the
    // once-a-second window is too coarse, 10 ms ticks, to show by itself),
    // less what the host spends meanwhile on its probes or echoes at the
    // window's rate.
    constexpr int kBurst = 1000;
    size_t bytes = 0;
    const double rate = (cpu1 - cpu0) / wall;
    const double b0 = ProcessCpuSeconds(pid);
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) bytes += Scrape(metrics_port);
    const double b1 = ProcessCpuSeconds(pid);
    const double burst_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    state.counters["cpu_us_per_scrape"] = 1e6 * (b1 - b0 - rate * burst_wall) / kBurst;
    state.counters["bytes_per_scrape"] = static_cast<double>(bytes) / kBurst;
  }
  if (failed.load() != 0) state.counters["scrapes_failed"] = static_cast<double>(failed.load());
  return 100.0 * (cpu1 - cpu0) / wall;
}

void BM_ClientLevel6(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const double seconds = WindowSeconds();
  const uint16_t base = BasePort();
  for (auto _ : state) {
    pid_t server = Spawn({VEXCMPT_PATH, "detect", "server", "--port", std::to_string(base)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> args = ClientArgs(base, static_cast<uint16_t>(base + 1), 6, seconds);
    const uint16_t mport = mode == kNone ? 0 : static_cast<uint16_t>(base + 10);
    if (mport != 0) args.insert(args.end(), {"--metrics", std::to_string(mport)});
    pid_t client = Spawn(args);
    // Past the first result, so the scrapes carry every series.
    const double cpu = Measure(state, client, mport, 12, seconds);
    Stop(client);
    Stop(server);
    if (cpu < 0) {
      state.SkipWithError("could not read the client's processor time");
      return;
    }
    state.counters["cpu_pct"] = cpu;
  }
}

void BM_Server64(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const double seconds = WindowSeconds();
  const uint16_t base = static_cast<uint16_t>(BasePort() + 20);
  for (auto _ : state) {
    std::vector<std::string> args{VEXCMPT_PATH, "detect", "server", "--port", std::to_string(base)};
    const uint16_t mport = mode == kNone ? 0 : static_cast<uint16_t>(base + 79);
    if (mport != 0) args.insert(args.end(), {"--metrics", std::to_string(mport)});
    if (mode == kPerClient) args.push_back("--metrics-per-client");
    pid_t server = Spawn(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<pid_t> clients;
    // Each client on a port the system chooses.
    for (int i = 0; i < kServerClients; ++i) {
      clients.push_back(Spawn(ClientArgs(base, 0, 1, seconds)));
    }
    const double cpu = Measure(state, server, mport, 3, seconds);
    for (pid_t c : clients) kill(c, SIGINT);
    for (pid_t c : clients) Stop(c);
    Stop(server);
    if (cpu < 0) {
      state.SkipWithError("could not read the server's processor time");
      return;
    }
    state.counters["cpu_pct"] = cpu;
  }
}

std::string PointName(const char* bench, int mode) { return std::string(bench) + "/mode:" + std::to_string(mode); }

class MetricsReporter : public bench_rounds::RoundsReporter {
 public:
  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nprocessor time, %% of one core (min / median over the rounds), scraped once a second\n");
    PrintPairHeading("level-6 client", "--metrics", "without");
    PrintPair("  cpu %", Counter(PointName("BM_ClientLevel6", kMetrics), "cpu_pct"),
              Counter(PointName("BM_ClientLevel6", kNone), "cpu_pct"));
    PrintPairHeading("server, 64 level-1 clients", "with", "without");
    for (int mode : {kMetrics, kPerClient}) {
      PrintPair(mode == kMetrics ? "  cpu % --metrics" : "  cpu % --metrics-per-client",
                Counter(PointName("BM_Server64", mode), "cpu_pct"), Counter(PointName("BM_Server64", kNone), "cpu_pct"));
    }
    // The cost of one scrape, and what once a second makes of it.
    std::printf("\n%-44s %21s  %21s\n", "one scrape (a burst of 1000)", "cpu us min/med", "bytes");
    const struct {
      const char* what;
      std::string name;
    } kScrapes[] = {{"level-6 client", PointName("BM_ClientLevel6", kMetrics)},
                    {"server --metrics", PointName("BM_Server64", kMetrics)},
                    {"server --metrics-per-client (64)", PointName("BM_Server64", kPerClient)}};
    for (const auto& k : kScrapes) {
      const bench_rounds::Figure us = Counter(k.name, "cpu_us_per_scrape"), b = Counter(k.name, "bytes_per_scrape");
      if (us.rounds == 0) continue;
      std::printf("  %-42s %10.1f /%10.1f  %21.0f  (%.4f %% of a core at 1/s)\n", k.what, us.min, us.median,
                  b.median, us.median / 1e4);
    }
  }
};

void Register() {
  for (int mode : {kNone, kMetrics}) {
    benchmark::RegisterBenchmark("BM_ClientLevel6", BM_ClientLevel6)
        ->Arg(mode)
        ->ArgName("mode")
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int mode : {kNone, kMetrics, kPerClient}) {
    benchmark::RegisterBenchmark("BM_Server64", BM_Server64)
        ->Arg(mode)
        ->ArgName("mode")
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register();
  return bench_rounds::RunInRounds<MetricsReporter>(argc, argv, 3);
}
#endif
