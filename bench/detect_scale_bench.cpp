// The echo server under many clients at once, in real time on loopback.
//
// N simulated level-6 clients (200-byte probes, 5,243 a second each, sent
// in groups every millisecond as the library's client sends them, each from
// a socket of its own) probe one server for a few seconds. The server runs
// in a child process, so its processor time is the child's own (wait4). In
// the same run and with the same traffic: the bare-traffic floor (a plain
// batched echo loop with no library around it, on as many sockets and
// threads) and, for the first sizes, irtt's server with irtt clients at the
// same rate (each irtt client is a process of its own). Every point runs
// in rounds that Google Benchmark interleaves at random (3 unless
// --benchmark_repetitions says otherwise); per N and per server the table at
// the end gives the min and median over the rounds of the processor time
// (share of one core) and the loss, the processor time's ratio to the
// floor's, and the first N whose median loss is above the noise.
//   detect_scale_bench                         # 1, 4, 16, 32, 48, 64, 96, 128
//   VEX_SCALE_SECONDS=5 detect_scale_bench     # longer points
// irtt's server is left out when irtt is not installed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "detect/detect_client.h"
#include "detect/detect_interface.h"
#include "detect/detect_pkt.h"
#include "detect/detect_server.h"

extern char** environ;

namespace {

const int kSizes[] = {1, 4, 16, 32, 48, 64, 96, 128};
enum Kind { kFloor = 0, kOurs = 1, kIrtt = 2, kOursInit = 3 };
const char* kKindName[] = {"floor", "vexcmpt", "irtt", "vexcmpt (exports)"};
using FloorBatch = DetectRecvBatchOf<DetectServerBatch::kCount>;
// A few probes in ten thousand go missing whenever the simulated clients'
// threads miss a turn on a loaded machine, with any server; the first N
// "with loss" is the first above that.
constexpr double kLossNoisePct = 0.1;

double Seconds() {
  const char* v = std::getenv("VEX_SCALE_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 3.0;
  return s >= 1 && s <= 60 ? s : 3.0;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ------------------------------------------------------------ the servers

// The bare echo: `threads` sockets sharing the port, each echoing whatever
// arrives back to its sender with the adapter's batched calls.
[[noreturn]] void FloorChild(int ready_fd, uint32_t threads) {
  std::vector<int> socks;
  uint16_t port = 0;
  for (uint32_t i = 0; i < threads; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in a = Loopback(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    socks.push_back(s);
  }
  std::vector<std::thread> workers;
  for (int s : socks) {
    workers.emplace_back([s] {
      // A batch as large as the server's (the most one receive call takes).
      auto batch = std::make_unique<FloorBatch>();
      while (true) {
        batch->arm(true);
        int got = batch->recv(s);
        if (got <= 0) continue;
        for (int i = 0; i < got; ++i) batch->dgram[i].size = batch->dgram[i].len;
        OSAD_SendBatch(s, batch->dgram, got);
      }
    });
  }
  (void)!write(ready_fd, &port, sizeof(port));
  for (;;) pause();
}

// A server-only host as vexcmpt detect server is one: the exports, with the
// default options.
[[noreturn]] void OursInitChild(int ready_fd) {
  vex_detect_init(nullptr);
  uint16_t port = 0;
  if (vex_detect_start_server(0) == VEX_DETECT_OK) port = g_detect_server.load()->bound_port();
  (void)!write(ready_fd, &port, sizeof(port));
  for (;;) pause();
}

void* OursEntry(void* arg) {
  static_cast<DetectServer*>(arg)->server_recv_thread();
  return nullptr;
}

[[noreturn]] void OursChild(int ready_fd, uint32_t threads) {
  DetectServer* server = new DetectServer();
  DetectServerOptions o;
  o.threads = threads;
  o.source_pps = kDetectSourcePpsCap;
  uint16_t port = 0;
  if (server->start_server(0, OursEntry, o) == VEX_DETECT_OK) port = server->bound_port();
  (void)!write(ready_fd, &port, sizeof(port));
  for (;;) pause();
}

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
};

Child StartChild(Kind kind, uint32_t threads, uint16_t irtt_port) {
  Child c;
  if (kind == kIrtt) {
    std::string bind = "127.0.0.1:" + std::to_string(irtt_port);
    const char* argv[] = {"irtt", "server", "-b", bind.c_str(), "-i", "0", "-l", "0", "-d", "0", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&c.pid, "irtt", &fa, nullptr, const_cast<char**>(argv), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    c.port = irtt_port;
    usleep(500000);
    return c;
  }
  int p[2];
  if (pipe(p) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    if (kind == kFloor) FloorChild(p[1], threads);
    if (kind == kOursInit) OursInitChild(p[1]);
    OursChild(p[1], threads);
  }
  close(p[1]);
  if (read(p[0], &c.port, sizeof(c.port)) != sizeof(c.port)) c.port = 0;
  close(p[0]);
  return c;
}

// Ends the child; its processor seconds.
double StopChild(const Child& c) {
  if (c.pid <= 0) return 0;
  kill(c.pid, SIGKILL);
  int status = 0;
  rusage u{};
  wait4(c.pid, &status, 0, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ------------------------------------------------------------ the clients

struct SimClient {
  int fd = -1;
  uint64_t sent = 0;
  uint64_t got = 0;
};

// A level-6 probe of 200 bytes, and 16 sends of it.
struct ProbeBatch {
  std::vector<uint8_t> probe = std::vector<uint8_t>(200, 0xFF);
  OSAD_Datagram out[16];
  ProbeBatch() {
    DetectPkt::set_magic(probe.data());
    DetectPkt::set_version(probe.data(), PKT_VERSION);
    DetectPkt::set_flags(probe.data(), 0);
    DetectPkt::set_level(probe.data(), 5);
    DetectPkt::set_seq(probe.data(), 1);
    for (auto& d : out) d = OSAD_Datagram{probe.data(), 200, 0, nullptr, 0};
  }
};

// Takes up to 32 waiting echoes from `fd` without waiting; how many.
int TakeEchoes(int fd) {
  uint8_t bufs[32][256];
  mmsghdr msgs[32];
  iovec iov[32];
  for (int k = 0; k < 32; ++k) {
    iov[k] = {bufs[k], sizeof(bufs[k])};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  const int r = recvmmsg(fd, msgs, 32, MSG_DONTWAIT, nullptr);
  return r > 0 ? r : 0;
}

// Sends level 6 from each of `clients` for `seconds`, taking the echoes as
// they come; then waits a little for the last ones.
void RunClients(std::vector<SimClient>* clients, size_t from, size_t to, double seconds) {
  const uint32_t pps = detect_pps(5, 200, true);
  ProbeBatch batch;
  OSAD_Datagram* out = batch.out;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  const auto drain_end = end + std::chrono::milliseconds(300);
  uint64_t tick = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= drain_end) break;
    if (now < end) {
      ++tick;
      // Probes due by this millisecond, per client.
      const uint64_t due = tick * pps / 1000;
      for (size_t i = from; i < to; ++i) {
        SimClient& c = (*clients)[i];
        int n = static_cast<int>(due - c.sent);
        if (n > 16) n = 16;
        if (n > 0) c.sent += static_cast<uint64_t>(OSAD_SendBatch(c.fd, out, n));
      }
    }
    for (size_t i = from; i < to; ++i) {
      SimClient& c = (*clients)[i];
      for (;;) {
        const int r = TakeEchoes(c.fd);
        c.got += static_cast<uint64_t>(r);
        if (r < 32) break;
      }
    }
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// Loss in % of the probes sent by `n` simulated clients to `port`.
// `n` client sockets connected to `port`, each with a large receive buffer.
std::vector<SimClient> OpenClients(uint16_t port, int n) {
  std::vector<SimClient> clients(static_cast<size_t>(n));
  for (SimClient& c : clients) {
    c.fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 1 << 20;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = Loopback(port);
    connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  return clients;
}

double SimulatedLoss(uint16_t port, int n, double seconds) {
  std::vector<SimClient> clients = OpenClients(port, n);
  const int per_thread = 8;
  std::vector<std::thread> threads;
  for (int from = 0; from < n; from += per_thread) {
    const int to = from + per_thread < n ? from + per_thread : n;
    threads.emplace_back(RunClients, &clients, static_cast<size_t>(from), static_cast<size_t>(to), seconds);
  }
  for (auto& t : threads) t.join();
  uint64_t sent = 0, got = 0;
  for (SimClient& c : clients) {
    sent += c.sent;
    got += c.got;
    close(c.fd);
  }
  return sent == 0 ? 100.0 : 100.0 * double(sent - (got < sent ? got : sent)) / double(sent);
}

// irtt clients at the same rate and length (a busy-waiting timer: irtt's
// other timers fall far behind 191 us); the loss in % that they report.
double IrttClients(uint16_t port, int n, double seconds) {
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  std::string dur = std::to_string(static_cast<int>(seconds)) + "s";
  std::string to = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < n; ++i) {
    outs.push_back("/tmp/vex_scale_irtt_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".txt");
    const char* argv[] = {"irtt", "client", "-i", "191us", "-l", "200", "-d", dur.c_str(), "--wait=300ms",
                          "--timer=busy", "-q", to.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    if (posix_spawnp(&pid, "irtt", &fa, nullptr, const_cast<char**>(argv), environ) == 0) pids.push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  uint64_t sent = 0, got = 0;
  for (const std::string& path : outs) {
    FILE* f = std::fopen(path.c_str(), "r");
    char line[512];
    while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(line, " packets sent/received: %llu/%llu", &a, &b) == 2) {
        sent += a;
        got += b;
      }
    }
    if (f != nullptr) std::fclose(f);
    unlink(path.c_str());
  }
  return sent == 0 ? -1 : 100.0 * double(sent - (got < sent ? got : sent)) / double(sent);
}

bool HaveIrtt() { return system("irtt version >/dev/null 2>&1") == 0; }

// ------------------------------------------------------------ the table

// The name the rounds of one point are kept under.
std::string PointName(int kind, int threads, int n) {
  return "BM_Scale/kind:" + std::to_string(kind) + "/threads:" + std::to_string(threads) +
         "/clients:" + std::to_string(n);
}

void BM_Scale(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const uint32_t threads = static_cast<uint32_t>(state.range(1));
  const int n = static_cast<int>(state.range(2));
  const double seconds = Seconds();
  if (kind == kIrtt && !HaveIrtt()) {
    state.SkipWithError("irtt is not installed");
    return;
  }
  for (auto _ : state) {
    Child c = StartChild(kind, threads, static_cast<uint16_t>(29500 + n));
    if (c.pid <= 0 || c.port == 0) {
      StopChild(c);
      state.SkipWithError("the server did not start");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    double loss = -1;
    if (kind == kIrtt) {
      loss = IrttClients(c.port, n, seconds);
    } else {
      loss = SimulatedLoss(c.port, n, seconds);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = StopChild(c);
    const double cpu_pct = 100.0 * cpu / wall;
    state.counters["cpu_pct"] = cpu_pct;
    state.counters["cpu_pct_per_client"] = cpu_pct / n;
    if (loss >= 0) state.counters["loss_pct"] = loss;
  }
}

// The sending thread's cost of one batch that begins with a datagram
// pairing with no other (as an echo batch does whenever clients mix): one
// 100-byte datagram to one receiver, then 15 of 200 bytes to another. Those
// 15 can go as one segmented send; the receivers drain on threads of their
// own.
void BM_SendBatchOddFirst(benchmark::State& state) {
  int rx[2];
  sockaddr_in to[2];
  for (int i = 0; i < 2; ++i) {
    rx[i] = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(rx[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    to[i] = Loopback(0);
    bind(rx[i], reinterpret_cast<sockaddr*>(&to[i]), sizeof(to[i]));
    socklen_t len = sizeof(to[i]);
    getsockname(rx[i], reinterpret_cast<sockaddr*>(&to[i]), &len);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> drains;
  for (int i = 0; i < 2; ++i) {
    drains.emplace_back([&stop, &rx, i] {
      DetectRecvBatch batch;
      while (!stop.load()) {
        batch.arm(false);
        batch.recv(rx[i]);
      }
    });
  }
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> small(100, 1), probe(200, 2);
  OSAD_Datagram out[16];
  out[0] = OSAD_Datagram{small.data(), 100, 0, reinterpret_cast<sockaddr*>(&to[0]), sizeof(sockaddr_in)};
  for (int i = 1; i < 16; ++i) {
    out[i] = OSAD_Datagram{probe.data(), 200, 0, reinterpret_cast<sockaddr*>(&to[1]), sizeof(sockaddr_in)};
  }
  for (auto _ : state) benchmark::DoNotOptimize(OSAD_SendBatch(tx, out, 16));
  state.SetItemsProcessed(state.iterations() * 16);
  stop.store(true);
  shutdown(rx[0], SHUT_RDWR);
  shutdown(rx[1], SHUT_RDWR);
  for (auto& t : drains) t.join();
  close(tx);
  close(rx[0]);
  close(rx[1]);
}
BENCHMARK(BM_SendBatchOddFirst);

// ------------------------------------------------------------ saturation

// `n` senders (a socket each, over 4 threads) send unpaced, 16 probes a
// socket per turn, for `seconds`, and take the echoes as they come: what
// one server thread echoes at its limit, per second.
double SaturatedEchoesPerSecond(uint16_t port, int n, double seconds) {
  std::vector<SimClient> clients = OpenClients(port, n);
  std::atomic<uint64_t> got{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto run = [&](size_t from, size_t to) {
    ProbeBatch batch;
    uint64_t mine = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = from; i < to; ++i) {
        OSAD_SendBatch(clients[i].fd, batch.out, 16);
        mine += static_cast<uint64_t>(TakeEchoes(clients[i].fd));
      }
    }
    got.fetch_add(mine);
  };
  std::vector<std::thread> threads;
  const int per_thread = (n + 3) / 4;
  for (int from = 0; from < n; from += per_thread) {
    threads.emplace_back(run, static_cast<size_t>(from), static_cast<size_t>(std::min(n, from + per_thread)));
  }
  for (auto& t : threads) t.join();
  for (SimClient& c : clients) close(c.fd);
  return double(got.load()) / seconds;
}

// Runs `measure(child)` on a one-thread server of `kind` per round, into
// the round's counter `name`.
template <typename F>
void OneServerRounds(benchmark::State& state, Kind kind, const char* name, F measure) {
  for (auto _ : state) {
    Child c = StartChild(kind, 1, 0);
    if (c.pid <= 0 || c.port == 0) {
      StopChild(c);
      state.SkipWithError("the server did not start");
      return;
    }
    state.counters[name] = measure(c);
    StopChild(c);
  }
}

void BM_Saturation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  OneServerRounds(state, static_cast<Kind>(state.range(0)), "echoes_per_s",
                  [n](const Child& c) { return SaturatedEchoesPerSecond(c.port, n, Seconds()); });
}

// ------------------------------------------------------------ idle memory

// Anonymous resident memory of process `pid`, kB (RssAnon of its status).
double AnonKb(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// An idle server, started and left alone: the bare floor, and a host that
// only serves (vex_detect_init, then the start).
void BM_IdleMemory(benchmark::State& state) {
  OneServerRounds(state, static_cast<Kind>(state.range(0)), "anon_kb", [](const Child& c) {
    usleep(300000);
    return AnonKb(c.pid);
  });
}

void Register() {
  for (int kind : {kFloor, kOurs}) {
    benchmark::RegisterBenchmark("BM_Saturation", BM_Saturation)
        ->Args({kind, 128})
        ->ArgNames({"kind", "clients"})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int kind : {kFloor, kOursInit}) {
    benchmark::RegisterBenchmark("BM_IdleMemory", BM_IdleMemory)
        ->Args({kind})
        ->ArgNames({"kind"})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int threads : {1, 4}) {
    for (int n : kSizes) {
      for (int kind : {kFloor, kOurs}) {
        benchmark::RegisterBenchmark("BM_Scale", BM_Scale)
            ->Args({kind, threads, n})
            ->ArgNames({"kind", "threads", "clients"})
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // irtt's server runs a client process per client; its cost per client is
  // what the comparison needs, so the first sizes are enough.
  for (int n : {1, 4}) {
    benchmark::RegisterBenchmark("BM_Scale", BM_Scale)
        ->Args({kIrtt, 1, n})
        ->ArgNames({"kind", "threads", "clients"})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

class ScaleReporter : public bench_rounds::RoundsReporter {
 public:
  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nrounds interleaved at random; min and median of each\n");
    for (int threads : {1, 4}) {
      std::printf("\n%d thread(s) %16s %16s | %16s %16s | %13s\n", threads, "floor cpu %", "floor loss %",
                  "vexcmpt cpu %", "vexcmpt loss %", "cpu / floor");
      std::printf("%7s %20s %16s | %16s %16s | %13s\n", "N", "min/med", "min/med", "min/med", "min/med",
                  "min/med");
      for (int n : kSizes) {
        const bench_rounds::Figure fc = Cpu(kFloor, threads, n), fl = Loss(kFloor, threads, n),
                                   oc = Cpu(kOurs, threads, n), ol = Loss(kOurs, threads, n);
        if (fc.rounds == 0 && oc.rounds == 0) continue;
        std::printf("%7d %10.1f /%8.1f %7.2f /%7.2f | %7.1f /%7.1f %7.2f /%7.2f | %5.2f /%6.2f\n", n, fc.min,
                    fc.median, fl.min, fl.median, oc.min, oc.median, ol.min, ol.median,
                    bench_rounds::Ratio(oc.min, fc.min), bench_rounds::Ratio(oc.median, fc.median));
      }
    }
    const bench_rounds::Figure sf = Counter("BM_Saturation/kind:0/clients:128", "echoes_per_s"),
                               so = Counter("BM_Saturation/kind:1/clients:128", "echoes_per_s");
    std::printf("\nsaturation, 1 thread, 128 senders: echoes/s floor %.0f / %.0f, vexcmpt %.0f / %.0f, "
                "vexcmpt / floor %.3f / %.3f (min / median)\n",
                sf.min, sf.median, so.min, so.median, bench_rounds::Ratio(so.min, sf.min),
                bench_rounds::Ratio(so.median, sf.median));
    const bench_rounds::Figure mf = Counter("BM_IdleMemory/kind:0", "anon_kb"),
                               mo = Counter("BM_IdleMemory/kind:3", "anon_kb");
    std::printf("idle server, anonymous memory kB: floor %.0f / %.0f, vexcmpt detect server (exports) %.0f / %.0f, "
                "above the floor %.0f / %.0f kB (min / median)\n",
                mf.min, mf.median, mo.min, mo.median, mo.min - mf.min, mo.median - mf.median);
    std::printf("\n%7s %16s %16s\n", "irtt x1", "cpu % min/med", "loss % min/med");
    for (int n : kSizes) {
      const bench_rounds::Figure c = Cpu(kIrtt, 1, n), l = Loss(kIrtt, 1, n);
      if (c.rounds == 0) continue;
      std::printf("%7d %7.1f /%7.1f %7.2f /%7.2f\n", n, c.min, c.median, l.min, l.median);
    }
    for (int threads : {1, 4}) {
      for (int kind : {kFloor, kOurs}) {
        int first = 0;
        bool ran = false;
        for (int n : kSizes) {
          ran = ran || Loss(kind, threads, n).rounds > 0;
          if (Loss(kind, threads, n).median > kLossNoisePct) {
            first = n;
            break;
          }
        }
        if (!ran) continue;
        std::printf("%s x%d: first N with median loss over %.1f %%: %s\n", kKindName[kind], threads,
                    kLossNoisePct, first == 0 ? "none" : std::to_string(first).c_str());
      }
    }
  }

 private:
  bench_rounds::Figure Cpu(int kind, int threads, int n) const {
    return Counter(PointName(kind, threads, n), "cpu_pct");
  }
  bench_rounds::Figure Loss(int kind, int threads, int n) const {
    return Counter(PointName(kind, threads, n), "loss_pct");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A client whose echoes stop coming must not end the run.
  signal(SIGPIPE, SIG_IGN);
  Register();
  return bench_rounds::RunInRounds<ScaleReporter>(argc, argv, 3);
}
