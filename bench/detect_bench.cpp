// Network quality detection: the per-datagram costs of both sides, the cost
// of one evaluation, and, on the loopback interface in real time, how well
// the pacing holds each level's rate and what the detection threads cost
// beside the same traffic with no library around it.
//
// Every benchmark runs in rounds that Google Benchmark interleaves at random:
// 7 for the per-datagram ones (unless --benchmark_repetitions says otherwise),
// 3 for the real-time ones, which take about 5 minutes in all; run them alone
// with
//   detect_bench --benchmark_filter='Pacing|Cpu'
// The table at the end gives each one's min and median over its rounds:
// per-datagram times, each level's lowest one-second rate against its target,
// and the threads' processor time against the floor's.
// For the processor time, give the client's two threads and the server thread
// a core each, and compare with another build by running its benchmark in
// turn with the same cores:
//   VEX_BENCH_CLIENT_CPU=10 VEX_BENCH_SERVER_CPU=11 detect_bench --benchmark_filter=Cpu
// client_pct and server_pct are the two sides' shares of one core;
// *_blocks_per_s counts how often each thread went to sleep, which is what
// the cost follows once the probes of a group go out in one call.
// BM_CpuLevel6Floor runs the same traffic with no library around it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "detect/detect_client.h"
#include "detect/detect_pkt.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "platform/osad_precise_sleep.h"

namespace {

// Rounds of each real-time benchmark (seconds of traffic each).
constexpr int kRealTimeRounds = 3;

// Processor seconds each detection thread used, taken as it ends.
std::atomic<double> g_cpu_send{0}, g_cpu_recv{0}, g_cpu_server{0};
// Times each of them blocked (voluntary context switches), likewise.
std::atomic<long> g_sw_send{0}, g_sw_recv{0}, g_sw_server{0};

long ThreadSwitches() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

double ThreadCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pins the calling thread to the core named by the environment variable, if
// set, so that client and server can each be measured on a core of their own:
//   VEX_BENCH_CLIENT_CPU=2 VEX_BENCH_SERVER_CPU=3 detect_bench --benchmark_filter=Cpu
void PinFromEnv(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(v), &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Keeps what the calling thread used, as it ends.
void KeepThreadUse(std::atomic<double>& cpu, std::atomic<long>& switches) {
  cpu.store(ThreadCpuSeconds());
  switches.store(ThreadSwitches());
}

void* SendContinue(void* arg) {
  pthread_setname_np(pthread_self(), "detect_send");
  PinFromEnv("VEX_BENCH_CLIENT_CPU");
  static_cast<DetectClient*>(arg)->client_send_thread_continue();
  KeepThreadUse(g_cpu_send, g_sw_send);
  return nullptr;
}
void* Recv(void* arg) {
  pthread_setname_np(pthread_self(), "detect_recv");
  PinFromEnv("VEX_BENCH_CLIENT_CPU");
  static_cast<DetectClient*>(arg)->client_recv_thread();
  KeepThreadUse(g_cpu_recv, g_sw_recv);
  return nullptr;
}
void* Serve(void* arg) {
  pthread_setname_np(pthread_self(), "detect_server");
  PinFromEnv("VEX_BENCH_SERVER_CPU");
  static_cast<DetectServer*>(arg)->server_recv_thread();
  KeepThreadUse(g_cpu_server, g_sw_server);
  return nullptr;
}
int32_t Ignore(int32_t, int32_t, int32_t, const QosStat*) { return 0; }

uint16_t PortOf(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> Probe(uint16_t seq, size_t len) {
  std::vector<uint8_t> p(len, 0xFF);
  DetectPkt::set_magic(p.data());
  DetectPkt::set_version(p.data(), PKT_VERSION);
  DetectPkt::set_flags(p.data(), 0);
  DetectPkt::set_seq(p.data(), seq);
  DetectPkt::set_level(p.data(), 0);
  return p;
}

void BM_ServerEcho(benchmark::State& state) {
  DetectServer server;
  std::vector<uint8_t> p = Probe(7, static_cast<size_t>(state.range(0)));
  uint32_t t = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DetectTestAccess::handle_probe(server, p.data(), static_cast<int>(p.size()), ++t));
  }
}
BENCHMARK(BM_ServerEcho)->Arg(200)->Arg(1200);

void BM_ClientEcho(benchmark::State& state) {
  auto client = std::make_unique<DetectClient>(nullptr);
  uint32_t now = client->get_runtime_win();
  for (uint32_t s = 0; s < 64; ++s) DetectClient::save_send_pkt_time(DetectTestAccess::records(*client), s, now);
  std::vector<uint8_t> p = Probe(9, 200);
  DetectPkt::set_client_send_time(p.data(), rec_get(DetectTestAccess::records(*client)[9].client_send_time));
  DetectPkt::set_pkt_flag(p.data(), PKT_FLAG_ECHO);
  DetectPkt::set_server_recv_time(p.data(), 55);
  for (uint32_t i = 0; i < 8; ++i) {
    DetectPkt::set_history_seq(p.data(), i, static_cast<uint16_t>(i + 1));
    DetectPkt::set_history_time(p.data(), i, 50 + i);
  }
  for (auto _ : state) DetectTestAccess::process_recv_pkt(*client, p.data(), p.size());
}
BENCHMARK(BM_ClientEcho);

// One evaluation of the largest cycle: 10 x 5243 probes.
void BM_EvaluateCycle(benchmark::State& state) {
  auto client = std::make_unique<DetectClient>(nullptr);
  const uint32_t count = 52430;
  for (uint32_t i = 0; i < count; ++i) {
    PktTimeRecord& r = DetectTestAccess::records(*client)[i];
    rec_set(r.valid_flag, 1);
    rec_set(r.client_send_time, 1000 + i / 5);
    if (i % 97 == 0) continue;
    rec_set(r.server_recv_time, 9000 + i / 5);
    if (i % 89 == 0) continue;
    rec_set(r.client_recv_time, 1002 + i / 5);
  }
  for (auto _ : state) {
    QosStat r;
    std::memset(&r, 0, sizeof(r));
    DetectClient::qos_stat_level(r, DetectTestAccess::records(*client), count);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EvaluateCycle)->Unit(benchmark::kMicrosecond);

// The largest cycle with microsecond times: every 97th probe missed by the
// server, every 89th echo lost, round trips of 2 to 6 ms in no order, each
// echo's history reaching back 7 probes.
struct LargestCycle {
  static constexpr uint32_t kCount = 52430;
  std::unique_ptr<DetectClient> client = std::make_unique<DetectClient>(nullptr);
  std::vector<PktTimeUs> us = std::vector<PktTimeUs>(DETECT_MAX_SEQ);
  std::vector<std::atomic<uint32_t>> from = std::vector<std::atomic<uint32_t>>(DETECT_MAX_SEQ);
  LargestCycle() {
    uint32_t spread = 12345;
    for (uint32_t i = 0; i < kCount; ++i) {
      PktTimeRecord& r = DetectTestAccess::records(*client)[i];
      rec_set(r.valid_flag, 1);
      rec_set(r.client_send_time, 1000 + i / 5);
      rec_set(us[i].send_us, 1000000 + i * 190);
      rec_set(from[i], i > 8 ? i - 6 : 0);
      if (i % 97 == 0) continue;
      rec_set(r.server_recv_time, 9000 + i / 5);
      if (i % 89 == 0) continue;
      rec_set(r.client_recv_time, 1002 + i / 5);
      spread = spread * 1103515245u + 12345u;
      rec_set(us[i].recv_us, 1000000 + i * 190 + 2000 + (spread >> 20) % 4000);
    }
  }
};

// The microsecond figures of the same largest cycle, which the send thread
// works out beside the evaluation above: compare the two per run.
void BM_EvaluateCycleDelayUs(benchmark::State& state) {
  LargestCycle c;
  std::vector<uint32_t> scratch(DETECT_MAX_SEQ);
  for (auto _ : state) {
    DetectDelayUs d{};
    DetectClient::delay_us_level(d, DetectTestAccess::records(*c.client), c.us.data(), c.kCount, scratch.data());
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * c.kCount);
}
BENCHMARK(BM_EvaluateCycleDelayUs)->Unit(benchmark::kMicrosecond);

// The host's whole record of the same largest cycle (per-probe fates each
// way, runs, bursts, delay variation, the microsecond delays), which the
// send thread works out once per cycle beside the QosStat above: its cost
// per cycle against BM_EvaluateCycle's in the same run.
void BM_EvaluateCycleRecord(benchmark::State& state) {
  LargestCycle c;
  const uint32_t count = c.kCount;
  auto scratch = std::make_unique<DetectEvalScratch>();
  const DetectTableView view{DetectTestAccess::records(*c.client), c.us.data(), c.from.data(), 0, 0};
  for (auto _ : state) {
    DetectResult r{};
    DetectClient::evaluate_result(r, view, count, *scratch);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EvaluateCycleRecord)->Unit(benchmark::kMicrosecond);

// The rate of each second of a continuous run at (level, length), seen at a
// plain receiver: a second starts with the probe whose seq is a multiple of
// the level's probes per second, so pps divided by the time from one such
// probe to the next is the rate that second achieved. Seconds 1 to 5 of the
// first cycle are judged (second 0 carries the start).
void BM_Pacing(benchmark::State& state) {
  const uint8_t level = static_cast<uint8_t>(state.range(0));
  const uint32_t len = static_cast<uint32_t>(state.range(1));
  const uint32_t pps = detect_pps(static_cast<uint8_t>(level - 1), len, true);
  const uint32_t kSeconds = 7;
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    auto client = std::make_unique<DetectClient>(Ignore);
    client->start_client("127.0.0.1", PortOf(fd), 0, SendContinue, Recv, level - 1, len);
    std::vector<double> starts(kSeconds, -1.0);
    std::vector<uint8_t> buf(2048);
    auto t0 = std::chrono::steady_clock::now();
    while (starts[kSeconds - 1] < 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kSeconds + 5)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd, buf.data(), buf.size(), 0) < static_cast<ssize_t>(PKT_HEADER_LEN)) continue;
      uint32_t seq = DetectPkt::get_seq(buf.data());
      if (seq % pps != 0 || seq / pps >= kSeconds) continue;
      starts[seq / pps] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    client->stop_client();
    close(fd);
    double lo = 1e9, hi = 0, worst = 0;
    for (uint32_t k = 1; k + 1 < kSeconds; ++k) {
      if (starts[k] < 0 || starts[k + 1] < 0) continue;
      double rate = pps * 1000.0 / (starts[k + 1] - starts[k]);
      lo = std::min(lo, rate);
      hi = std::max(hi, rate);
      worst = std::max(worst, std::abs(rate - pps) * 100.0 / pps);
    }
    state.counters["target_pps"] = pps;
    state.counters["min_pps"] = lo;
    state.counters["max_pps"] = hi;
    state.counters["worst_dev_pct"] = worst;
  }
}
BENCHMARK(BM_Pacing)
    ->ArgsProduct({{1, 2, 3, 4, 5, 6}, {200, 1200}})
    ->Iterations(1)
    ->Repetitions(kRealTimeRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The three threads' shares of one core over `wall` seconds.
void ReportThreadUse(benchmark::State& state, double wall) {
  double cpu = g_cpu_send.load() + g_cpu_recv.load() + g_cpu_server.load();
  state.counters["send_pct"] = g_cpu_send.load() * 100.0 / wall;
  state.counters["recv_pct"] = g_cpu_recv.load() * 100.0 / wall;
  state.counters["client_pct"] = (g_cpu_send.load() + g_cpu_recv.load()) * 100.0 / wall;
  state.counters["server_pct"] = g_cpu_server.load() * 100.0 / wall;
  state.counters["total_pct_of_one_core"] = cpu * 100.0 / wall;
  state.counters["send_blocks_per_s"] = g_sw_send.load() / wall;
  state.counters["recv_blocks_per_s"] = g_sw_recv.load() / wall;
  state.counters["server_blocks_per_s"] = g_sw_server.load() / wall;
}

// Processor time of the client's two threads and the server thread over the
// first level-6 cycle with 200-byte probes and its evaluation.
void BM_CpuLevel6Cycle(benchmark::State& state) {
  for (auto _ : state) {
    auto server = std::make_unique<DetectServer>();
    server->start_server(0, Serve);
    auto client = std::make_unique<DetectClient>(Ignore);
    auto t0 = std::chrono::steady_clock::now();
    client->start_client("127.0.0.1", server->bound_port(), 0, SendContinue, Recv, 5, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(11000));
    client->stop_client();
    server->stop_server();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ReportThreadUse(state, wall);
  }
}
BENCHMARK(BM_CpuLevel6Cycle)
    ->Iterations(1)
    ->Repetitions(kRealTimeRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// The same traffic with none of the library around it: what level 6's
// pattern costs on this machine by itself. The sender sends each group of
// probes in one batch and sleeps a millisecond after it (a plain nanosleep,
// the cheapest wait there is), a receiver thread on the same core takes the
// echoes, and the echo thread on its own core takes and echoes what is
// waiting, all with the adapter's batched calls. The library cannot cost less
// than this without changing when its probes leave, so its figures above are
// best read beside these, from the same run.
struct FloorRun {
  int server = -1, client = -1;
  std::atomic<bool> stop{false};
};

// Takes what is waiting on the echo side (and echoes it) or the client side.
void FloorTake(FloorRun* run, bool echo) {
  PinFromEnv(echo ? "VEX_BENCH_SERVER_CPU" : "VEX_BENCH_CLIENT_CPU");
  const int sock = echo ? run->server : run->client;
  DetectRecvBatch batch;
  while (!run->stop.load()) {
    batch.arm(echo);
    int got = batch.recv(sock);
    if (got <= 0 || !echo) continue;
    for (int i = 0; i < got; ++i) batch.dgram[i].size = batch.dgram[i].len;
    OSAD_SendBatch(sock, batch.dgram, got);
  }
  if (echo) {
    KeepThreadUse(g_cpu_server, g_sw_server);
  } else {
    KeepThreadUse(g_cpu_recv, g_sw_recv);
  }
}
void* FloorEcho(void* arg) {
  FloorTake(static_cast<FloorRun*>(arg), true);
  return nullptr;
}
void* FloorRecv(void* arg) {
  FloorTake(static_cast<FloorRun*>(arg), false);
  return nullptr;
}

void* FloorSend(void* arg) {
  auto* run = static_cast<FloorRun*>(arg);
  PinFromEnv("VEX_BENCH_CLIENT_CPU");
  OSAD_SetPreciseSleep();
  const uint32_t pps = detect_pps(5, 200, true);
  const DetectBurstPlan plan = detect_burst_plan(pps);
  std::vector<uint8_t> probe = Probe(0, 200);
  OSAD_Datagram out[DETECT_SEND_BATCH];
  for (uint32_t j = 0; j < plan.per_group && j < DETECT_SEND_BATCH; ++j) {
    out[j] = OSAD_Datagram{probe.data(), static_cast<int>(probe.size()), 0, nullptr, 0};
  }
  for (uint32_t second = 0; second < 11 && !run->stop.load(); ++second) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t g = 0; g < plan.groups && !run->stop.load(); ++g) {
      OSAD_SendBatch(run->client, out, static_cast<int>(plan.per_group));
      OSAD_PreciseSleepUs(1000);
    }
    for (uint32_t j = 0; j < plan.leftovers; ++j) {
      OSAD_SendBatch(run->client, out, 1);
      OSAD_PreciseSleepUs(1000);
    }
    auto rest = std::chrono::seconds(1) - (std::chrono::steady_clock::now() - t0);
    if (rest.count() > 0) {
      OSAD_PreciseSleepUs(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(rest).count()));
    }
  }
  KeepThreadUse(g_cpu_send, g_sw_send);
  return nullptr;
}

void BM_CpuLevel6Floor(benchmark::State& state) {
  for (auto _ : state) {
    FloorRun run;
    run.server = socket(AF_INET, SOCK_DGRAM, 0);
    run.client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(run.server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    bind(run.client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    a.sin_port = htons(PortOf(run.server));
    connect(run.client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    auto t0 = std::chrono::steady_clock::now();
    pthread_t echo, recv, send;
    pthread_create(&echo, nullptr, FloorEcho, &run);
    pthread_create(&recv, nullptr, FloorRecv, &run);
    pthread_create(&send, nullptr, FloorSend, &run);
    pthread_join(send, nullptr);
    run.stop.store(true);
    shutdown(run.server, SHUT_RDWR);
    shutdown(run.client, SHUT_RDWR);
    pthread_join(recv, nullptr);
    pthread_join(echo, nullptr);
    close(run.server);
    close(run.client);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ReportThreadUse(state, wall);
  }
}
BENCHMARK(BM_CpuLevel6Floor)
    ->Iterations(1)
    ->Repetitions(kRealTimeRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class DetectReporter : public bench_rounds::RoundsReporter {
 public:
  DetectReporter() : RoundsReporter(true) {}

  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nrounds interleaved at random; min and median of each\n");
    std::printf("\n%-28s %10s %10s %7s\n", "ns per call", "min", "median", "rounds");
    for (const std::string& name : Names()) {
      if (name.rfind("BM_Pacing", 0) == 0 || name.rfind("BM_Cpu", 0) == 0) continue;
      const bench_rounds::Figure f = Time(name);
      std::printf("%-28s %10.1f %10.1f %7zu\n", name.c_str(), f.min, f.median, f.rounds);
    }
    PrintPairHeading("ns per cycle", "ours min/med", "peer min/med");
    PrintTimeRatio("microsecond figures / evaluation", "BM_EvaluateCycleDelayUs", "BM_EvaluateCycle");
    PrintTimeRatio("host record / evaluation", "BM_EvaluateCycleRecord", "BM_EvaluateCycle");
    PrintPacing();
    if (Counter("BM_CpuLevel6Cycle", "client_pct").rounds == 0) return;
    PrintPairHeading("level 6, 200 bytes: library / floor", "library min/med", "floor min/med");
    for (const char* counter : {"client_pct", "server_pct", "total_pct_of_one_core", "send_blocks_per_s",
                                "recv_blocks_per_s", "server_blocks_per_s"}) {
      PrintPair(counter, Counter("BM_CpuLevel6Cycle", counter), Counter("BM_CpuLevel6Floor", counter));
    }
  }

 private:
  // Each point's lowest one-second rate over its target, and the worst
  // deviation of a second from the target.
  void PrintPacing() const {
    if (Counter("BM_Pacing/6/200", "target_pps").rounds == 0) return;
    std::printf("\n%-22s %8s %21s %13s %21s\n", "pacing (level/bytes)", "target", "lowest pps min/med",
                "/ target", "worst dev % min/med");
    for (const std::string& name : Names()) {
      if (name.rfind("BM_Pacing/", 0) != 0) continue;
      const double target = Counter(name, "target_pps").median;
      const bench_rounds::Figure low = Counter(name, "min_pps"), dev = Counter(name, "worst_dev_pct");
      std::printf("%-22s %8.0f %10.0f /%10.0f %6.3f /%6.3f %10.2f /%10.2f\n", name.c_str() + 10, target, low.min,
                  low.median, bench_rounds::Ratio(low.min, target), bench_rounds::Ratio(low.median, target),
                  dev.min, dev.median);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bench_rounds::RunInRounds<DetectReporter>(argc, argv, 7);
}
