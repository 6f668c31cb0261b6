// vexcmpt detect server|client: network quality between two terminals.
//
// The client registers the service's notification dispatcher (command 11)
// and reads each level's or cycle's result from the notifications, as a host
// of the JSON service would; the live progress line reads the client's own
// counters.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include "cli_args.h"
#include "detect/detect_client.h"
#include "detect/detect_interface.h"
#include "detect/detect_server.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt detect server [--port P]\n"
    "       vexcmpt detect client HOST [--port P] [--client-port P]\n"
    "                             [--continuous [--level N] [--pkt-len B] [--duration S]]\n"
    "                             [--json] [--csv FILE]\n"
    "\n"
    "Measures the UDP path between two terminals: run the server on one machine\n"
    "and the client, naming the server's IPv4 address, on the other.\n"
    "  server        echoes probes on UDP port P (default 20000; 0 lets the\n"
    "                system choose) until interrupted with Ctrl-C\n"
    "  client        sends probes from UDP port --client-port (default 20010;\n"
    "                the next two ports are tried when it is taken)\n"
    "    default       a normal run: five levels of rising rate, 10 s each, with\n"
    "                  1200-byte probes; one result per level\n"
    "    --continuous  one level N (1 to 6, default 6) with B-byte probes (200\n"
    "                  to 1200, default 200) for S seconds (default 10), one\n"
    "                  result per 10-second cycle\n"
    "    --json        print each result notification as one JSON line\n"
    "    --csv FILE    also write one CSV row per result to FILE\n"
    "A result shows, per direction, the mean and largest delay and jitter (ms),\n"
    "loss (%), the longest run of lost probes and the seconds with a loss.\n"
    "Exit code 0 when every result came, 1 when the run failed, 2 bad usage.\n";

constexpr uint32_t kDefaultServerPort = 20000;
constexpr uint32_t kDefaultClientPort = 20010;

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

void CatchSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const char* DetectCodeMeaning(int32_t rc) {
  switch (rc) {
    case 0: return "done";
    case 20: return "not initialised";
    case 21: return "already started";
    case 22: return "socket creation failed";
    case 23: return "bind failed (the port and the next two are taken)";
    case 24: return "connect failed";
    case 25: return "thread creation failed";
    case 26: return "invalid level or probe length";
    default: return "unknown result";
  }
}

bool ParsePort(ArgList& args, uint32_t* port) {
  if (args.empty()) return false;
  uint64_t v = 0;
  if (!ParseUnsigned(args.next(), 0, 65535, &v)) return false;
  *port = static_cast<uint32_t>(v);
  return true;
}

int Server(ArgList& args) {
  uint32_t port = kDefaultServerPort;
  while (!args.empty()) {
    std::string a = args.next();
    if (a == "--port") {
      if (!ParsePort(args, &port)) return UsageError("detect", "--port takes 0 to 65535", kHelp);
    } else {
      return UsageError("detect", "unknown option '" + a + "'", kHelp);
    }
  }
  CatchSignals();
  vex_detect_init(nullptr);
  int32_t rc = vex_detect_start_server(static_cast<int32_t>(port));
  if (rc != 0) {
    std::fprintf(stderr, "vexcmpt detect: the server did not start: %d (%s)\n", rc, DetectCodeMeaning(rc));
    return kExitCheckFailed;
  }
  DetectServer* server = g_detect_server.load();
  std::printf("detect server listening on UDP port %u; Ctrl-C stops it\n",
              server != nullptr ? server->bound_port() : port);
  std::fflush(stdout);
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vex_detect_stop_server();
  std::printf("detect server stopped\n");
  return kExitOk;
}

struct ClientOptions {
  std::string host;
  uint32_t port = kDefaultServerPort;
  uint32_t client_port = kDefaultClientPort;
  bool continuous = false;
  uint32_t level = 6;
  uint32_t pkt_len = 200;
  uint32_t duration = 10;
  bool json = false;
  std::string csv;
};

// The result members in the order the table and the CSV file show them.
const char* const kResultMembers[] = {
    "avg_delay_time",          "max_delay_time",          "avg_jitter_time",          "max_jitter_time",
    "avg_send_loss_rate",      "max_send_loss_rate",      "avg_recv_loss_rate",       "max_recv_loss_rate",
    "max_send_cont_loss_pkts", "max_recv_cont_loss_pkts", "total_send_pkt_loss_seconds",
    "total_recv_pkt_loss_seconds",
};

void PrintTableHeader() {
  std::printf("%-7s %13s %13s %13s %13s %11s %13s\n", "level", "delay ms", "jitter ms", "send loss %",
              "recv loss %", "lost runs", "loss seconds");
  std::printf("%-7s %13s %13s %13s %13s %11s %13s\n", "", "avg/max", "avg/max", "avg/max", "avg/max",
              "send/recv", "send/recv");
}

void PrintTableRow(const Json::Value& p) {
  auto pair = [&p](const char* a, const char* b) {
    return std::to_string(p[a].asInt()) + "/" + std::to_string(p[b].asInt());
  };
  std::string level = std::to_string(p["current_level"].asUInt()) + "/" + std::to_string(p["total_level"].asUInt());
  std::printf("%-7s %13s %13s %13s %13s %11s %13s\n", level.c_str(),
              pair("avg_delay_time", "max_delay_time").c_str(), pair("avg_jitter_time", "max_jitter_time").c_str(),
              pair("avg_send_loss_rate", "max_send_loss_rate").c_str(),
              pair("avg_recv_loss_rate", "max_recv_loss_rate").c_str(),
              pair("max_send_cont_loss_pkts", "max_recv_cont_loss_pkts").c_str(),
              pair("total_send_pkt_loss_seconds", "total_recv_pkt_loss_seconds").c_str());
}

bool ParseClientOptions(ArgList& args, ClientOptions* o, std::string* error) {
  bool level_given = false, len_given = false, duration_given = false;
  while (!args.empty()) {
    std::string a = args.next();
    uint64_t v = 0;
    if (a == "--port" || a == "--client-port") {
      uint32_t port = 0;
      if (!ParsePort(args, &port)) return *error = a + " takes 0 to 65535", false;
      (a == "--port" ? o->port : o->client_port) = port;
    } else if (a == "--continuous") {
      o->continuous = true;
    } else if (a == "--level") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 6, &v)) return *error = "--level takes 1 to 6", false;
      o->level = static_cast<uint32_t>(v);
      level_given = true;
    } else if (a == "--pkt-len") {
      if (args.empty() || !ParseUnsigned(args.next(), 200, 1200, &v))
        return *error = "--pkt-len takes 200 to 1200", false;
      o->pkt_len = static_cast<uint32_t>(v);
      len_given = true;
    } else if (a == "--duration") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 86400, &v))
        return *error = "--duration takes 1 to 86400 seconds", false;
      o->duration = static_cast<uint32_t>(v);
      duration_given = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--csv") {
      if (args.empty()) return *error = "--csv needs a FILE", false;
      o->csv = args.next();
    } else if (!a.empty() && a[0] == '-') {
      return *error = "unknown option '" + a + "'", false;
    } else if (o->host.empty()) {
      o->host = a;
    } else {
      return *error = "unexpected '" + a + "'", false;
    }
  }
  if (o->host.empty()) return *error = "client needs the server's HOST address", false;
  in_addr addr;
  if (inet_pton(AF_INET, o->host.c_str(), &addr) != 1) return *error = "HOST must be an IPv4 address", false;
  if (!o->continuous && (level_given || len_given || duration_given))
    return *error = "--level, --pkt-len and --duration go with --continuous", false;
  return true;
}

int Client(ArgList& args) {
  ClientOptions o;
  std::string error;
  if (!ParseClientOptions(args, &o, &error)) return UsageError("detect", error, kHelp);

  FILE* csv = nullptr;
  if (!o.csv.empty()) {
    csv = std::fopen(o.csv.c_str(), "w");
    if (csv == nullptr) {
      std::fprintf(stderr, "vexcmpt detect: cannot write %s\n", o.csv.c_str());
      return kExitUsage;
    }
    std::fprintf(csv, "elapsed_s,current_level,total_level");
    for (const char* m : kResultMembers) std::fprintf(csv, ",%s", m);
    std::fprintf(csv, "\n");
  }
  CatchSignals();

  // Command 11 initialises the detection with the service's dispatcher, so
  // every result arrives as a notification on SendMsgExport.
  ProcessRecvMsg("{\"cmd\":11}");
  int32_t rc = o.continuous ? vex_detect_start_client_continue(o.host.c_str(), static_cast<int32_t>(o.port),
                                                               static_cast<int32_t>(o.client_port),
                                                               static_cast<uint8_t>(o.level), o.pkt_len)
                            : vex_detect_start_client(o.host.c_str(), static_cast<int32_t>(o.port),
                                                      static_cast<int32_t>(o.client_port));
  if (rc != 0) {
    std::fprintf(stderr, "vexcmpt detect: the client did not start: %d (%s)\n", rc, DetectCodeMeaning(rc));
    if (csv != nullptr) std::fclose(csv);
    return kExitCheckFailed;
  }
  const uint32_t expected = o.continuous ? (o.duration + 9) / 10 : 5;
  // A level or cycle lasts 10 s and its result follows about a second later.
  const auto limit = std::chrono::seconds(expected * 10 + 15);
  const bool live = isatty(STDERR_FILENO) != 0;
  if (!o.json) PrintTableHeader();
  std::fflush(stdout);

  auto start = std::chrono::steady_clock::now();
  uint32_t results = 0;
  auto last_progress = start - std::chrono::seconds(1);
  while (results < expected && !g_interrupted.load() && std::chrono::steady_clock::now() - start < limit) {
    char* text = nullptr;
    if (SendMsgExport(&text)) {
      Json::Value v;
      Json::Reader reader;
      bool ok = reader.parse(text, v, false) && v.isObject();
      std::string raw = text;
      std::free(text);
      if (!ok || v["description"].asString() != "CMPT_DETECT_E_EVT_RESULT") continue;
      ++results;
      const Json::Value& p = v["param"];
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (live) std::fprintf(stderr, "\r\033[K");
      if (o.json) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        std::printf("%s\n", Json::writeString(b, v).c_str());
      } else {
        PrintTableRow(p);
      }
      std::fflush(stdout);
      if (csv != nullptr) {
        std::fprintf(csv, "%.1f,%u,%u", elapsed, p["current_level"].asUInt(), p["total_level"].asUInt());
        for (const char* m : kResultMembers) std::fprintf(csv, ",%d", p[m].asInt());
        std::fprintf(csv, "\n");
        std::fflush(csv);
      }
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (live && now - last_progress >= std::chrono::milliseconds(200)) {
      last_progress = now;
      if (DetectClient* c = g_detect_client.load()) {
        DetectProgress pr = c->progress();
        std::fprintf(stderr, "\r\033[Klevel %u/%u  %u s  %u probes sent", pr.current_level, pr.total_level,
                     pr.elapsed_seconds, pr.probes_sent);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (live) std::fprintf(stderr, "\r\033[K");
  if (o.continuous) {
    vex_detect_stop_client_continue();
  } else {
    vex_detect_stop_client();
  }
  if (csv != nullptr) std::fclose(csv);
  if (results < expected) {
    std::fprintf(stderr, "vexcmpt detect: %u of %u results came%s\n", results, expected,
                 g_interrupted.load() ? " before the interruption" : "");
    return kExitCheckFailed;
  }
  return kExitOk;
}

}  // namespace

int RunDetect(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (args.empty()) return UsageError("detect", "say server or client", kHelp);
  std::string what = args.next();
  if (what == "server") return Server(args);
  if (what == "client") return Client(args);
  return UsageError("detect", "unknown role '" + what + "'", kHelp);
}
