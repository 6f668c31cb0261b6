// vexcmpt detect server|client|plot: network quality between two terminals.
//
// The client registers the service's notification dispatcher (command 11)
// and reads each level's or cycle's result from the notifications, as a host
// of the JSON service would; the live progress line and the server's status
// lines read the detection objects through detect_access.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "cli_args.h"
#include "detect_access.h"
#include "detect_rows.h"
#include "detect_server_window.h"
#include "detect_stamp_client.h"
#include "emodel.h"
#include "host_os.h"
#include "json_guard.h"
#include "json_schema_version.h"
#include "metrics_host.h"
#include "platform/osad.h"
#include "result_names.h"
#include "subcommands.h"
#include "detect_table.h"
#include "svg_plot.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt detect server [--port P] [--allow CIDR[,CIDR...]]\n"
    "                      [--source-pps N] [--max-pps N] [--max-clients N]\n"
    "                      [--threads N] [--dscp D] [--key FILE] [--stamp [PORT]]\n"
    "                      [--json] [--metrics [ADDR:]PORT [--metrics-per-client]]\n"
    "       vexcmpt detect client HOST[:P] [-4|-6] [--port P] [--client-port P]\n"
    "                      [--dscp D] [--codec C] [--key FILE]\n"
    "                      [--continuous [--level N] [--pkt-len B] [--duration S]]\n"
    "                      [--wait-first S] [--json] [--spec-figures]\n"
    "                      [--csv FILE] [--svg FILE]\n"
    "                      [--metrics [ADDR:]PORT]\n"
    "       vexcmpt detect client --stamp HOST [-4|-6] [--port P] [--level N]\n"
    "                      [--pkt-len B] [--duration S] [--key FILE] [--json]\n"
    "       vexcmpt detect plot CSV -o SVG|- [--title TEXT]\n"
    "\n"
    "Measures the UDP path between two terminals: run the server on one machine\n"
    "and the client, naming the server's host, on the other, over IPv4 or IPv6.\n"
    "  server        echoes probes on UDP port P (default 20000; 0 lets the\n"
    "                system choose), IPv4 and IPv6 alike, until interrupted with\n"
    "                Ctrl-C; says when probes start to come and, every 10 s, how\n"
    "                many it echoed, for the ten busiest clients with those over\n"
    "                the cap, and how many it refused\n"
    "    --dscp D      marks the echoes with DSCP class D (as the client's)\n"
    "    --allow       answers only senders in these networks (a.b.c.d/n or\n"
    "                  fd00::/8; an address alone for one sender)\n"
    "    --source-pps  answers each sender at most N probes a second, with one\n"
    "                  second's burst (default 9000, above the fastest level;\n"
    "                  0: no cap)\n"
    "    --max-pps     answers at most N probes a second in all (default: no cap)\n"
    "    --max-clients holds N clients at once (default 1024, at most 1000000)\n"
    "                  whatever the threads; one silent for 60 s gives its place\n"
    "                  up; while all are taken, a new sender waits unanswered\n"
    "                  until it has sent at a client's rate, then takes the place\n"
    "                  of a client that no longer does (if every one does, the\n"
    "                  server says \"table full of senders at a client's rate\":\n"
    "                  name your clients with --allow)\n"
    "    --threads     N sockets on the port, a thread each (1 to 16, default 1;\n"
    "                  Linux only, elsewhere the server says it runs one); the\n"
    "                  port must be free, and no other socket can join it\n"
    "    --key FILE    answers only probes authenticated with the key in FILE\n"
    "                  (16 to 1024 bytes; the clients need the same file) and\n"
    "                  authenticates its echoes; the STAMP reflector then\n"
    "                  answers the authenticated format with it\n"
    "    --stamp [PORT] a STAMP reflector (RFC 8762, 8972) on UDP PORT too\n"
    "                  (default 862), with the same admission\n"
    "    --metrics     serves its counts for Prometheus at http://ADDR:PORT/metrics\n"
    "                  (ADDR 127.0.0.1 unless given; IPv6 as [::1]:PORT where\n"
    "                  the HTTP library has it; Linux only)\n"
    "    --metrics-per-client  also one series per client held (by address)\n"
    "  client        sends probes to the server's port P (default 20000) from\n"
    "                UDP port --client-port (default 20010, or the next free\n"
    "                one; a port named and taken is refused, 0 lets the\n"
    "                system choose); HOST may be\n"
    "                written as the client prints it: 192.0.2.7:20000, [::1]\n"
    "                or [::1]:20000\n"
    "    -4, -6        resolve HOST to IPv4 or IPv6 only (default: the first\n"
    "                  address the resolver gives)\n"
    "    --dscp D      marks the probes with DSCP class D: ef (46, voice), af41\n"
    "                  (34, video), cs5 (40) or 0 to 63\n"
    "    default       a normal run: five levels of rising rate, 10 s each, with\n"
    "                  1200-byte probes; one result per level (about 55 s)\n"
    "    --continuous  one level N (1 to 6, default 6) with B-byte probes (200\n"
    "                  to 1200, default 200) for S seconds (default 10), run as\n"
    "                  whole 10-second cycles (S is rounded up); one result per\n"
    "                  cycle\n"
    "    --key FILE    authenticates the probes with the key in FILE and accepts\n"
    "                  only echoes authenticated with it (a server with the\n"
    "                  same --key)\n"
    "    --stamp       measures against a STAMP reflector (a router's, or\n"
    "                  'detect server --stamp') at port P (default 862), at the\n"
    "                  rate and length of --level and --pkt-len (44 to 1200),\n"
    "                  one row per 10-second cycle\n"
    "    --codec g711|g711-noplc|g729a|g723.1\n"
    "                  the codec of the call-quality estimate (default g711,\n"
    "                  with loss concealment)\n"
    "    --wait-first S  stop when no echo came back within S seconds (default\n"
    "                  3); without it the client also stops at once when the\n"
    "                  server's system refuses the probes (connection refused)\n"
    "    --json        one JSON object per result (or server event) per line\n"
    "    --csv FILE    also write one CSV row per result to FILE\n"
    "    --svg FILE    at the end, draw the run into FILE (as detect plot does);\n"
    "                  not the --csv FILE\n"
    "    --metrics     serves the results' counts, round trips and MOS for\n"
    "                  Prometheus at http://ADDR:PORT/metrics while the run lasts\n"
    "  plot          draws delay, jitter, loss and MOS of a --csv file against\n"
    "                time into one SVG file (-o - writes it to standard output)\n"
    "A result shows the one-way delay (half the round trip: no clocks are\n"
    "synchronised) to the microsecond; the jitter on the way out (send gaps\n"
    "against the server's receive gaps, 1 ms resolution); the loss counted per\n"
    "probe on the way out and back, and of probes whose way nobody can tell\n"
    "(more than 8 echoes lost in a row); the longest runs lost; duplicate\n"
    "echoes; and an estimated MOS (1 to 4.5) with its R-factor from the full\n"
    "ITU-T G.107 E-model (exact loss, its burstiness, the codec, a fixed 60 ms\n"
    "jitter buffer). --json adds RFC 3550 jitter and RFC 3393 IPDV of the round\n"
    "trip, RFC 3611 burst figures and what the estimate assumed; --spec-figures\n"
    "shows the library's own figures (whole ms and percent per second) instead.\n"
    "\"no reply\": no echo came back in the whole level or cycle. Lines below a\n"
    "row give the seconds without any echo, a rate not reached (fewer probes,\n"
    "or 10 s of sending that took longer, by more than 2 %), and a loss as\n"
    "steady as a cap at the server.\n"
    "Exit code 0 when every result came and at least one had replies, 1 when\n"
    "nothing answered or the run failed, 2 bad usage (a file that cannot be\n"
    "read or written, a port that is taken, a host that does not resolve), 130\n"
    "interrupted (143 on SIGTERM).\n";

// When echoes never come or stop while the port does not refuse, the
// server may run and refuse this client: the causes a user can check.
const char kAdmissionCauses[] =
    "or the server runs but does not answer this client: it is outside the server's --allow list, the "
    "server's --max-clients table is full, or its --source-pps or --max-pps cap is reached (the server's "
    "status lines count such probes as refused or over the cap)";

constexpr uint32_t kDefaultServerPort = 20000;
constexpr uint32_t kDefaultClientPort = 20010;
// STAMP's own port (RFC 8762).
constexpr int kStampDefaultPort = 862;
// Without an echo in this time the client stops: nothing answers.
constexpr uint32_t kDefaultWaitFirstS = 3;

// Where the echoes come back to: --client-port, or the port the system chose.
std::string ClientPortText(uint32_t client_port) {
  return client_port == 0 ? std::string("the port the system chose") : "port " + std::to_string(client_port);
}


bool ParsePort(ArgList& args, uint64_t lo, uint32_t* port) {
  if (args.empty()) return false;
  uint64_t v = 0;
  if (!ParseUnsigned(args.next(), lo, 65535, &v)) return false;
  *port = static_cast<uint32_t>(v);
  return true;
}

// --dscp NAME|N: the classes a voice or video terminal uses by name, or
// any class by number. Refused up front where the system cannot mark.
bool ParseDscpOption(ArgList& args, int* dscp, std::string* error) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ef", 46}, {"af41", 34}, {"cs5", 40}};
  if (args.empty()) return *error = "--dscp takes ef, af41, cs5 or 0 to 63", false;
  const std::string v = args.next();
  *dscp = -1;
  for (const auto& n : kNames) {
    if (v == n.name) *dscp = n.value;
  }
  uint64_t number = 0;
  if (*dscp < 0 && ParseUnsigned(v, 0, 63, &number)) *dscp = static_cast<int>(number);
  if (*dscp < 0) return *error = "--dscp takes ef, af41, cs5 or 0 to 63", false;
  if (!DscpSupported()) {
    return *error =
               "--dscp: this system does not let a program mark its packets (Windows applies a DSCP class "
               "only through a QoS policy, e.g. Group Policy's Policy-based QoS for vexcmpt.exe); run without "
               "--dscp",
           false;
  }
  return true;
}

// --metrics [ADDR:]PORT; refused where the build has no endpoint.
bool ParseMetricsOption(ArgList& args, MetricsOption* m, std::string* error) {
  if (!MetricsBuiltIn()) return *error = MetricsUnavailableReason(), false;
  if (args.empty()) return *error = "--metrics takes [ADDR:]PORT, e.g. 9464 or 0.0.0.0:9464", false;
  if (!ParseMetricsBind(args.next(), &m->bind, error)) return false;
  m->on = true;
  return true;
}

void Emit(bool json, const std::string& json_line, const std::string& text_line) {
  std::printf("%s\n", json ? WithSchemaVersion(json_line).c_str() : text_line.c_str());
  std::fflush(stdout);
}

// --key FILE: the file is read at once, so that a bad one is a usage error
// before anything starts; the key itself is never shown.
bool ParseKeyOption(ArgList& args, std::string* key, std::string* error) {
  if (args.empty()) return *error = "--key needs a FILE", false;
  const std::string path = args.next();
  std::string why;
  if (!DetectReadKeyFile(path, key, &why)) return *error = "--key " + path + ": " + why, false;
  return true;
}

// The first entry of an --allow list the server does not take, named.
std::string AllowListProblem(const std::string& list) {
  size_t start = 0;
  for (size_t n = 1;; ++n) {
    const size_t comma = list.find(',', start);
    const std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (entry.empty() || !DetectAllowListValid(entry)) {
      return "--allow: entry " + std::to_string(n) + " '" + entry +
             "' is no network (a.b.c.d/n with no host bits set, an IPv4 or IPv6 address alone, or fd00::/8)";
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "--allow takes networks such as 10.0.0.0/8,192.168.1.7,fd00::/8";
}

bool ParseServerOptions(ArgList& args, uint32_t* port, ServerSettings* set, MetricsOption* metrics,
                        std::string* error) {
  // The host caps each sender by default: a real client never meets the
  // cap, and the server is then no amplifier for a forged source.
  set->source_pps = DetectDefaultSourcePps();
  while (!args.empty()) {
    std::string a = args.next();
    uint64_t v = 0;
    uint32_t v32 = 0;
    if (a == "--port") {
      if (!ParsePort(args, 0, port)) return (*error = "--port takes 0 to 65535", false);
    } else if (a == "--allow") {
      if (args.empty()) return (*error = "--allow needs networks such as 10.0.0.0/8,192.168.1.7,fd00::/8", false);
      if (!DetectAllowListValid(set->allow = args.next())) return (*error = AllowListProblem(set->allow), false);
    } else if (a == "--source-pps" || a == "--max-pps") {
      if (args.empty() || !ParseUnsigned(args.next(), 0, 10000000, &v)) return (*error = a + " takes 0 to 10000000", false);
      (a == "--max-pps" ? set->max_pps : set->source_pps) = static_cast<uint32_t>(v);
    } else if (a == "--max-clients") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 1000000, &v)) return (*error = "--max-clients takes 1 to 1000000", false);
      set->max_clients = static_cast<uint32_t>(v);
    } else if (a == "--threads") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 16, &v)) return (*error = "--threads takes 1 to 16", false);
      set->threads = static_cast<uint32_t>(v);
    } else if (a == "--dscp") {
      if (!ParseDscpOption(args, &set->dscp, error)) return false;
    } else if (a == "--key") {
      if (!ParseKeyOption(args, &set->key, error)) return false;
    } else if (a == "--stamp") {
      // The port is optional: a number right after the flag is taken as it.
      set->stamp_port = kStampDefaultPort;
      if (!args.empty() && !args.peek().empty() && args.peek()[0] != '-') {
        if (!ParsePort(args, 0, &v32)) return (*error = "--stamp takes a port 0 to 65535", false);
        set->stamp_port = static_cast<int>(v32);
      }
    } else if (a == "--metrics") {
      if (!ParseMetricsOption(args, metrics, error)) return false;
    } else if (a == "--metrics-per-client") {
      metrics->per_client = true;
    } else {
      return (*error = args.Unexpected(), false);
    }
  }
  if (metrics->per_client && !metrics->on) return (*error = "--metrics-per-client goes with --metrics", false);
  return true;
}

// The STAMP reflector's counts of one window, when it reflected or refused
// anything in it. Its senders' refusals by the admission (allow list, a
// full table, the caps) are the server's and show in its lines.
void EmitStampWindow(bool json, StampServerCount* seen) {
  const StampServerCount now = DetectStampServerCount();
  if (!now.running) return;
  const uint64_t reflected = now.reflected - seen->reflected;
  const uint64_t too_short = now.short_packets - seen->short_packets;
  const uint64_t bad_hmac = now.bad_hmac - seen->bad_hmac;
  *seen = now;
  if (reflected + too_short + bad_hmac == 0) return;
  Emit(json,
       "{\"event\":\"stamp_count\",\"reflected\":" + std::to_string(reflected) + ",\"short\":" +
           std::to_string(too_short) + ",\"bad_hmac\":" + std::to_string(bad_hmac) + ",\"window_s\":10}",
       "STAMP: reflected " + std::to_string(reflected) + " test packets in the last 10 s; no reply to " +
           std::to_string(too_short) + " too short, " + std::to_string(bad_hmac) + " with a wrong HMAC");
}

// Starts the server as the flags say, and its /metrics endpoint when asked;
// kExitOk, or the exit code (with the reason on standard error) when either
// did not start.
int StartServerOrSay(uint32_t port, const ServerSettings& settings, bool json, const MetricsOption& metrics_option,
                     MetricsEndpoint* metrics) {
  const int32_t rc = DetectStartServer(port, settings);
  if (rc != VEX_DETECT_OK) {
    // The server tries exactly the one port it was given.
    std::string why = DetectCodeMeaning(rc);
    if (rc == VEX_DETECT_BIND_FAILED) {
      const std::string holder = HostUdpPortHolder(port);
      why = "UDP port " + std::to_string(port) + " is taken" + (holder.empty() ? "" : " by " + holder) +
            " (or not allowed); choose another --port";
    }
    std::fprintf(stderr, "vexcmpt detect: the server did not start: %d %s: %s\n", rc, DetectCodeName(rc),
                 why.c_str());
    // A taken port is the invocation's to change; another failure is the run's.
    return rc == VEX_DETECT_BIND_FAILED ? kExitUsage : kExitCheckFailed;
  }
  std::string error;
  if (metrics_option.on && !metrics->StartServer(metrics_option.bind, metrics_option.per_client, &error)) {
    std::fprintf(stderr, "vexcmpt detect: %s\n", error.c_str());
    vex_detect_stop_server();
    return kExitUsage;  // the ADDR:PORT asked for cannot be served
  }
  const unsigned bound = DetectServerBoundPort();
  Emit(json, "{\"event\":\"listening\",\"udp_port\":" + std::to_string(bound) + "}",
       "detect server listening on UDP port " + std::to_string(bound) + "; Ctrl-C stops it");
  const StampServerCount stamp = DetectStampServerCount();
  if (stamp.running) {
    const std::string mode = stamp.authenticated ? "authenticated" : "unauthenticated";
    Emit(json,
         "{\"event\":\"stamp_listening\",\"udp_port\":" + std::to_string(stamp.port) + ",\"mode\":\"" + mode +
             "\"}",
         "STAMP reflector (" + mode + ") listening on UDP port " + std::to_string(stamp.port));
  }
  if (metrics_option.on) {
    Emit(json, "{\"event\":\"metrics\",\"url\":" + JsonQuote(metrics->url()) + "}",
         "serving metrics at " + metrics->url());
  }
  const uint32_t threads = DetectServerThreads();
  if (threads != settings.threads) {
    Emit(json,
         "{\"event\":\"threads\",\"asked\":" + std::to_string(settings.threads) + ",\"running\":" +
             std::to_string(threads) + "}",
         "this system cannot share a UDP port among sockets: running " + std::to_string(threads) +
             " thread, not " + std::to_string(settings.threads));
  }
  return kExitOk;
}

// The server's status lines while it runs: the first probes after a quiet
// spell, each new client (a few a second at most), and every 10 s with
// probes the window's busiest clients and totals.
class ServerStatus {
 public:
  explicit ServerStatus(bool json) : m_json(json) {}
  // Called every 100 ms.
  void Tick();

 private:
  using Clock = std::chrono::steady_clock;
  // The clients named in an "echoing" line a pass names at most.
  static constexpr size_t kNewClientsPerPass = 10;
  void AnnounceNewClients();
  void EndWindow(Clock::time_point now);

  bool m_json;
  ServerWindowCounts m_window;
  StampServerCount m_stamp_seen;
  uint64_t m_window_start_echoed = 0;
  uint64_t m_last_activity = 0;
  uint64_t m_announced_echoed = 0;
  bool m_echoing = false;
  std::set<std::string> m_announced;
  Clock::time_point m_window_start = Clock::now();
  Clock::time_point m_last_change = Clock::now();
  Clock::time_point m_last_announce = Clock::now() - std::chrono::seconds(1);
};

void ServerStatus::AnnounceNewClients() {
  // One line for each client not named yet; one that lost its place in the
  // table (silent for a minute) is named again when it returns. The table
  // is read at most once a second, and only when something was echoed.
  const auto now = Clock::now();
  const uint64_t echoed = DetectServerTotalsNow().echoed;
  if (echoed == m_announced_echoed || now - m_last_announce < std::chrono::seconds(1)) return;
  m_announced_echoed = echoed;
  m_last_announce = now;
  std::set<std::string> named;
  size_t said = 0, unsaid = 0;
  for (const ServerClientCount& c : DetectServerClients()) {
    if (m_announced.count(c.client) == 0) {
      if (c.echoed == 0) continue;
      if (said == kNewClientsPerPass) {
        ++unsaid;
        continue;
      }
      ++said;
      Emit(m_json, "{\"event\":\"echoing\",\"client\":\"" + c.client + "\"}", "echoing probes from " + c.client);
    }
    named.insert(c.client);
  }
  if (unsaid > 0) {
    Emit(m_json, "{\"event\":\"echoing_more\",\"clients\":" + std::to_string(unsaid) + "}",
         "echoing probes from " + std::to_string(unsaid) + " more clients");
  }
  m_announced.swap(named);
}

void ServerStatus::EndWindow(Clock::time_point now) {
  const uint64_t echoed = DetectServerTotalsNow().echoed;
  const uint64_t n = echoed - m_window_start_echoed;
  const ServerWindow w = m_window.Take();
  EmitStampWindow(m_json, &m_stamp_seen);
  Emit(m_json, "{\"event\":\"echo_count\",\"probes\":" + std::to_string(n) + ",\"window_s\":10" + w.json_members + "}",
       "echoed " + std::to_string(n) + " probes in the last 10 s");
  if (!m_json) {
    for (const std::string& line : w.text_lines) Emit(false, "", line);
  }
  if (w.full_at_rate > 0) {
    Emit(m_json,
         "{\"event\":\"table_full\",\"reason\":\"table full of senders at a client's rate\",\"refused\":" +
             std::to_string(w.full_at_rate) + ",\"remedy\":\"--allow\"}",
         "table full of senders at a client's rate: " + std::to_string(w.full_at_rate) +
             " probes of new senders refused; name your clients with --allow");
  }
  m_window_start = now;
  m_window_start_echoed = echoed;
  if (now - m_last_change >= std::chrono::seconds(10)) {
    m_echoing = false;
    Emit(m_json, "{\"event\":\"idle\"}", "no probes for 10 s");
  }
}

void ServerStatus::Tick() {
  const uint64_t activity = m_window.Activity();
  const auto now = Clock::now();
  if (activity != m_last_activity) {
    m_last_change = now;
    if (!m_echoing) {
      m_echoing = true;
      m_window_start = now;
    }
    m_last_activity = activity;
  }
  if (m_echoing) AnnounceNewClients();
  if (m_echoing && now - m_window_start >= std::chrono::seconds(10)) {
    EndWindow(now);
  } else if (!m_echoing) {
    m_window_start_echoed = DetectServerTotalsNow().echoed;
  }
}

int Server(ArgList& args) {
  const bool json = args.TakeFlag("--json");
  uint32_t port = kDefaultServerPort;
  ServerSettings settings;
  MetricsOption metrics_option;
  std::string error;
  if (!ParseServerOptions(args, &port, &settings, &metrics_option, &error)) return UsageError("detect", error);
  CatchInterrupts();
  vex_detect_init(nullptr);
  ApplyTestTimeScale();
  MetricsEndpoint metrics;
  if (const int code = StartServerOrSay(port, settings, json, metrics_option, &metrics); code != kExitOk)
    return code;
  ServerStatus status(json);
  while (!Interrupted()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status.Tick();
  }
  vex_detect_stop_server();
  Emit(json, "{\"event\":\"stopped\",\"probes_total\":" + std::to_string(DetectServerEchoCount()) + "}",
       "detect server stopped after echoing " + std::to_string(DetectServerEchoCount()) + " probes");
  return InterruptExitCode();
}

struct ClientOptions {
  std::string host;
  std::string address;  // numeric address text of the host, IPv4 or IPv6
  int family = 0;        // 4 or 6 with -4 or -6; 0: whichever comes first
  int dscp = -1;         // the probes' class; -1: unmarked
  std::string key;       // read from --key FILE; empty: none
  bool stamp = false;    // --stamp: measure against a STAMP reflector
  bool port_given = false;
  uint32_t port = kDefaultServerPort;
  uint32_t client_port = kDefaultClientPort;
  bool client_port_given = false;
  bool continuous = false;
  uint32_t level = 6;
  uint32_t pkt_len = 200;
  uint32_t duration = 10;
  // How long to wait for the first echo; 0: the default, which also stops
  // at once when the server's port refuses.
  uint32_t wait_first = 0;
  bool json = false;
  bool spec_figures = false;  // the library's own figures in the table
  std::string csv;
  std::string svg;
  const CodecImpairment* codec = &DefaultCodec();
  MetricsOption metrics;
};

// Resolves HOST to a numeric address text of the family asked for, or of
// the first address the resolver gives.
bool ResolveHost(const std::string& host, int family, std::string* address, std::string* error) {
  // Starts Winsock on Windows, once; nothing to do elsewhere.
  OSAD_InitSocket();
  // An address of the other family is refused here: some resolvers would
  // look such a text up as a name and send a query out for it.
  uint8_t a6[16];
  uint32_t scope = 0;
  const bool literal6 = OSAD_InetAddr6(host.c_str(), a6, &scope) == 0;
  const bool literal4 = !literal6 && (OSAD_InetAddr(host.c_str()) != 0xFFFFFFFFu || host == "255.255.255.255");
  if ((family == 4 && literal6) || (family == 6 && literal4)) {
    *error = "cannot resolve '" + host + "' to an IPv" + std::to_string(family) + " address: it is an IPv" +
             (literal6 ? "6" : "4") + " address";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    const std::string what = family == 4 ? "an IPv4 address" : family == 6 ? "an IPv6 address" : "an address";
    *error = "cannot resolve '" + host + "' to " + what + ": " + gai_strerror(rc);
    return false;
  }
  // The numeric form keeps an IPv6 zone ("fe80::1%eth0").
  char text[NI_MAXHOST] = {0};
  rc = getnameinfo(list->ai_addr, static_cast<socklen_t>(list->ai_addrlen), text, sizeof(text), nullptr, 0,
                   NI_NUMERICHOST);
  freeaddrinfo(list);
  if (rc != 0) {
    *error = "cannot write the address of '" + host + "': " + gai_strerror(rc);
    return false;
  }
  *address = text;
  return true;
}

// "address:port", with an IPv6 address in brackets as URLs write it.
std::string HostPort(const std::string& address, uint32_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool ParseClientOptions(ArgList& args, ClientOptions* o, std::string* error) {
  bool level_given = false, len_given = false, duration_given = false;
  std::string host_text;
  uint32_t host_port = 0;
  bool host_has_port = false;
  while (!args.empty()) {
    std::string a = args.next();
    uint64_t v = 0;
    if (a == "-4" || a == "-6") {
      o->family = a == "-4" ? 4 : 6;
    } else if (a == "--dscp") {
      if (!ParseDscpOption(args, &o->dscp, error)) return false;
    } else if (a == "--key") {
      if (!ParseKeyOption(args, &o->key, error)) return false;
    } else if (a == "--port") {
      if (!ParsePort(args, 1, &o->port)) return *error = "--port takes 1 to 65535", false;
      o->port_given = true;
    } else if (a == "--stamp") {
      o->stamp = true;
    } else if (a == "--client-port") {
      if (!ParsePort(args, 0, &o->client_port)) return *error = "--client-port takes 0 to 65535", false;
      o->client_port_given = true;
    } else if (a == "--continuous") {
      o->continuous = true;
    } else if (a == "--level") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 6, &v)) return *error = "--level takes 1 to 6", false;
      o->level = static_cast<uint32_t>(v);
      level_given = true;
    } else if (a == "--pkt-len") {
      // A STAMP run may send the format's own 44 octets; our probes need 200.
      if (args.empty() || !ParseUnsigned(args.next(), 44, 1200, &v))
        return *error = "--pkt-len takes 200 to 1200 (44 to 1200 with --stamp)", false;
      o->pkt_len = static_cast<uint32_t>(v);
      len_given = true;
    } else if (a == "--duration") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 86400, &v))
        return *error = "--duration takes 1 to 86400 seconds", false;
      o->duration = static_cast<uint32_t>(v);
      duration_given = true;
    } else if (a == "--wait-first") {
      if (args.empty() || !ParseUnsigned(args.next(), 1, 3600, &v))
        return *error = "--wait-first takes 1 to 3600 seconds", false;
      o->wait_first = static_cast<uint32_t>(v);
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--spec-figures") {
      o->spec_figures = true;
    } else if (a == "--csv" || a == "--svg") {
      if (args.empty()) return *error = a + " needs a FILE", false;
      (a == "--csv" ? o->csv : o->svg) = args.next();
    } else if (a == "--metrics") {
      if (!ParseMetricsOption(args, &o->metrics, error)) return false;
    } else if (a == "--codec") {
      if (args.empty() || (o->codec = FindCodec(args.next())) == nullptr)
        return *error = "--codec takes " + CodecNames(), false;
    } else if (!args.TookOperand() || !o->host.empty()) {
      return *error = args.Unexpected(), false;
    } else {
      host_text = a;
      if (!SplitHostPort(a, &o->host, &host_port, &host_has_port, error)) return false;
    }
  }
  if (o->host.empty()) return *error = "client needs the server's HOST", false;
  if (host_has_port) {
    if (o->port_given && host_port != o->port)
      return *error = "'" + host_text + "' and --port " + std::to_string(o->port) + " name two ports", false;
    o->port = host_port;
    o->port_given = true;
  }
  if (!o->csv.empty() && SamePath(o->csv, o->svg))
    return *error = "--csv and --svg name the same file; the picture would overwrite the rows", false;
  if (o->stamp) {
    // A STAMP run is one level in 10-second cycles, as a continuous run.
    o->continuous = true;
    if (!o->port_given) o->port = kStampDefaultPort;
    return true;
  }
  if (o->pkt_len < 200) return *error = "--pkt-len takes 200 to 1200 (44 to 1200 with --stamp)", false;
  if (!o->continuous && (level_given || len_given || duration_given))
    return *error = "--level, --pkt-len and --duration go with --continuous", false;
  return true;
}

// A file that is closed on every way out of the run.
class CsvFile {
 public:
  CsvFile() = default;
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  ~CsvFile() { Close(); }
  bool Open(const std::string& path) { return (m_file = std::fopen(path.c_str(), "w")) != nullptr; }
  FILE* get() const { return m_file; }
  void Close() {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
  }

 private:
  FILE* m_file = nullptr;
};

// The CSV file and the SVG file's place, checked before a long run rather
// than after it; false after saying why.
bool OpenOutputs(const ClientOptions& o, CsvFile* csv) {
  // Both are checked before the CSV is opened for writing, so that a
  // refused run leaves the files as they were.
  for (const std::string* path : {&o.csv, &o.svg}) {
    const std::string why = path->empty() ? "" : WritableProblem(*path);
    if (!why.empty()) {
      std::fprintf(stderr, "vexcmpt detect: cannot write %s: %s\n", path->c_str(), why.c_str());
      return false;
    }
  }
  if (!o.csv.empty()) {
    if (!csv->Open(o.csv)) {
      std::fprintf(stderr, "vexcmpt detect: cannot write %s: %s\n", o.csv.c_str(), std::strerror(errno));
      return false;
    }
    WriteCsvHeader(csv->get(), o.continuous);
    std::fflush(csv->get());
  }
  return true;
}

// Registers the service's dispatcher and starts the run; kExitOk, or the
// exit code after saying why it did not start.
int StartClientRun(const ClientOptions& o) {
  // Command 11 initialises the detection with the service's dispatcher, so
  // every result arrives as a notification on SendMsgExport.
  ProcessRecvMsg("{\"cmd\":11}");
  ApplyTestTimeScale();
  if (o.dscp >= 0) DetectSetNextClientDscp(o.dscp);
  if (!o.key.empty()) DetectSetNextClientKey(o.key);
  int32_t rc = o.continuous ? vex_detect_start_client_continue(o.address.c_str(), static_cast<int32_t>(o.port),
                                                               static_cast<int32_t>(o.client_port),
                                                               static_cast<uint8_t>(o.level), o.pkt_len)
                            : vex_detect_start_client(o.address.c_str(), static_cast<int32_t>(o.port),
                                                      static_cast<int32_t>(o.client_port));
  if (rc == VEX_DETECT_OK) return kExitOk;
  const bool taken = rc == VEX_DETECT_BIND_FAILED;
  std::string why = taken ? "UDP port " + std::to_string(o.client_port) + " is taken; choose another --client-port"
                          : DetectCodeMeaning(rc);
  std::fprintf(stderr, "vexcmpt detect: the client did not start (to %s): %d %s: %s\n",
               HostPort(o.address, o.port).c_str(), rc, DetectCodeName(rc), why.c_str());
  return taken ? kExitUsage : kExitCheckFailed;
}

void PrintRunHeading(const ClientOptions& o, uint32_t expected) {
  if (o.json) return;
  if (o.continuous) {
    std::printf("%s, level %u, %u-byte probes, %u cycle%s of 10 s\n", HostPort(o.address, o.port).c_str(), o.level,
                o.pkt_len, expected, expected == 1 ? "" : "s");
  } else {
    std::printf("%s, 5 levels of 10 s, 1200-byte probes\n", HostPort(o.address, o.port).c_str());
  }
  PrintTableHeader(TableStyle{o.continuous, o.spec_figures});
  std::fflush(stdout);
}

// What one result adds to the /metrics series: the counts from the client's
// record of it, the call quality as the row shows it.
MetricsResult ResultMetrics(const DetectRow& r, const ClientOptions& o) {
  MetricsResult m;
  m.target = HostPort(o.host, o.port);
  m.level = r.level;
  m.codec = o.codec->name;
  if (r.have_record) {
    const DetectResult& d = r.rec;
    m.probes_sent = d.probes_sent;
    m.echoes = d.echoes;
    m.lost_out = d.lost_out;
    m.lost_back = d.lost_back;
    m.lost_unknown = d.lost_unknown;
    m.rtt_counts.assign(d.rtt_counts, d.rtt_counts + DETECT_RTT_BOUNDS + 1);
    m.rtt_sum_s = static_cast<double>(d.rtt_sum_us) / 1e6;
    m.have_jitter = d.jitter_samples != 0;
    m.jitter_out_s = d.jitter_out_ms / 1000.0;
    m.outage_s = d.silent_seconds;
  }
  m.have_quality = r.reply;
  m.mos = r.mos;
  m.r_factor = r.r_factor;
  return m;
}

// What a client run has seen so far.
struct ClientRun {
  MetricsEndpoint* metrics = nullptr;  // with --metrics
  std::chrono::steady_clock::time_point start;
  std::vector<DetectRow> rows;
  uint32_t with_reply = 0;
  bool echoed = false;
  bool told_no_reply = false;
  bool no_first_echo = false;
};

// One result notification: its row, with the client's record of the same
// result, shown, stored and written.
void TakeResult(const ClientOptions& o, const Json::Value& param, CsvFile* csv, ClientRun* run) {
  const uint32_t index = static_cast<uint32_t>(run->rows.size() + 1);
  DetectRow r = RowFromNotification(param, *o.codec, 0);
  // The library keeps the record of a result from just before it raises it.
  DetectResult rec;
  if (DetectClientResult(index, &rec)) AttachRecord(&r, rec, *o.codec);
  r.time_utc = UtcNow();
  r.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - run->start).count();
  run->rows.push_back(r);
  if (run->metrics != nullptr) run->metrics->AddResult(ResultMetrics(r, o));
  if (r.reply) ++run->with_reply;
  if (o.json) {
    std::printf("%s\n", RowJson(r, o.continuous, index, *o.codec).c_str());
  } else {
    PrintTableRow(TableStyle{o.continuous, o.spec_figures}, r,
                  o.continuous ? std::to_string(index) : std::to_string(r.level) + "/5");
  }
  std::fflush(stdout);
  if (!r.reply && !run->told_no_reply) {
    run->told_no_reply = true;
    std::fprintf(stderr,
                 "vexcmpt detect: no echo came back from %s; check that 'vexcmpt detect server "
                 "--port %u' runs there and that UDP is open both ways (to port %u and back to %s), %s\n",
                 HostPort(o.address, o.port).c_str(), o.port, o.port, ClientPortText(o.client_port).c_str(),
                 kAdmissionCauses);
  }
  if (csv->get() != nullptr) {
    WriteCsvRow(csv->get(), r);
    std::fflush(csv->get());
  }
}

// True when the run must end for want of a first echo.
bool FirstEchoMissing(const ClientOptions& o, ClientRun* run, bool live) {
  if (run->echoed) return false;
  run->echoed = DetectClientProgress().echoes_received > 0;
  const auto limit = std::chrono::seconds(o.wait_first != 0 ? o.wait_first : kDefaultWaitFirstS);
  if (run->echoed || std::chrono::steady_clock::now() - run->start < limit) return false;
  if (live) std::fprintf(stderr, "\r\033[K");
  std::fprintf(stderr,
               "vexcmpt detect: no echo came back from %s within %u s; check that 'vexcmpt detect server "
               "--port %u' runs there and that UDP is open both ways (to port %u and back to %s), %s; "
               "--wait-first S waits longer\n",
               HostPort(o.address, o.port).c_str(), static_cast<unsigned>(limit.count()), o.port, o.port,
               ClientPortText(o.client_port).c_str(), kAdmissionCauses);
  run->no_first_echo = true;
  return true;
}

void ShowProgress(const ClientOptions& o, const ClientRun& run, uint32_t expected) {
  ClientProgress pr = DetectClientProgress();
  if (pr.known && o.continuous) {
    std::fprintf(stderr, "\r\033[Kcycle %zu/%u, level %u  %u s  %u probes sent", run.rows.size() + 1, expected,
                 pr.current_level, pr.elapsed_seconds, pr.probes_sent);
  } else if (pr.known) {
    std::fprintf(stderr, "\r\033[Klevel %u/5  %u s  %u probes sent", pr.current_level, pr.elapsed_seconds,
                 pr.probes_sent);
  }
}

// Takes the results until all came, the time is up, nothing answers or
// the user interrupts.
void CollectResults(const ClientOptions& o, uint32_t expected, CsvFile* csv, ClientRun* run) {
  // A level or cycle lasts 10 s and its result follows about a second later.
  const auto limit = std::chrono::seconds(expected * 10 + 15);
  const bool live = HostStderrIsLiveTerminal();
  auto last_progress = run->start - std::chrono::seconds(1);
  while (run->rows.size() < expected && !Interrupted() && std::chrono::steady_clock::now() - run->start < limit) {
    char* text = nullptr;
    if (SendMsgExport(&text)) {
      Json::Value v;
      bool ok = ParseJsonGuarded(text, false, &v) && v.isObject();
      std::free(text);
      if (!ok || v["description"].asString() != "CMPT_DETECT_E_EVT_RESULT") continue;
      if (live) std::fprintf(stderr, "\r\033[K");
      TakeResult(o, v["param"], csv, run);
      continue;
    }
    if (FirstEchoMissing(o, run, live)) break;
    const auto now = std::chrono::steady_clock::now();
    if (live && now - last_progress >= std::chrono::milliseconds(200)) {
      last_progress = now;
      ShowProgress(o, *run, expected);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (live) std::fprintf(stderr, "\r\033[K");
}

// The exit code of a run that ended; the picture is drawn first.
int FinishClientRun(const ClientOptions& o, const ClientRun& run, uint32_t expected) {
  int code = kExitOk;
  if (!o.svg.empty() && !WriteSvg(o.svg, run.rows, "vexcmpt detect " + o.host)) {
    std::fprintf(stderr, "vexcmpt detect: cannot write %s\n", o.svg.c_str());
    code = kExitUsage;
  }
  if (run.no_first_echo) return kExitCheckFailed;
  if (run.rows.size() < expected) {
    std::fprintf(stderr, "vexcmpt detect: %zu of %u results came%s\n", run.rows.size(), expected,
                 Interrupted() ? " before the interruption" : "");
    return Interrupted() ? InterruptExitCode() : kExitCheckFailed;
  }
  // As ping does: failure only when nothing at all answered.
  if (run.with_reply == 0) return kExitCheckFailed;
  return code;
}

int Client(ArgList& args) {
  ClientOptions o;
  std::string error;
  if (!ParseClientOptions(args, &o, &error)) return UsageError("detect", error);
  if (!ResolveHost(o.host, o.family, &o.address, &error)) {
    std::fprintf(stderr, "vexcmpt detect: %s\n", error.c_str());
    return kExitUsage;
  }
  // A legacy form such as 1.2.3 (read as 1.2.0.3) is said, so that a
  // failure names the address that was tried.
  if (o.address != o.host && o.host.find_first_not_of("0123456789.xXabcdefABCDEF") == std::string::npos)
    std::fprintf(stderr, "vexcmpt detect: '%s' is read as the address %s\n", o.host.c_str(), o.address.c_str());
  const uint32_t expected = o.continuous ? (o.duration + 9) / 10 : 5;
  if (o.stamp) {
    StampRunOptions so;
    so.address = o.address;
    so.port = o.port;
    so.client_port = o.client_port == kDefaultClientPort ? 0 : o.client_port;
    so.level = o.level;
    so.pkt_len = o.pkt_len;
    so.cycles = expected;
    so.key = o.key;
    so.json = o.json;
    so.csv = o.csv;
    so.svg = o.svg;
    so.codec = o.codec;
    if (o.wait_first != 0) so.wait_first = o.wait_first;
    return StampClient(so);
  }
  if (o.continuous && o.duration % 10 != 0) {
    std::fprintf(stderr, "vexcmpt detect: --duration %u runs %u whole 10-second cycle%s (%u s)\n", o.duration,
                 expected, expected == 1 ? "" : "s", expected * 10);
  }
  // The library would move to the next port; a port the user named is
  // refused instead, so the echoes come back where the user expects them.
  // The default may move, as the library's own: two clients on one machine
  // then both run.
  const int family = o.address.find(':') != std::string::npos ? 6 : 4;
  if (o.client_port_given && o.client_port != 0 && HostUdpPortTaken(family, o.client_port) == 1) {
    std::fprintf(stderr,
                 "vexcmpt detect: UDP port %u is taken on this machine; choose another --client-port (0 lets the "
                 "system choose)\n",
                 o.client_port);
    return kExitUsage;
  }
  // The /metrics port is refused, as a taken UDP port is, before the CSV
  // file is opened for writing.
  MetricsEndpoint metrics;
  if (o.metrics.on) {
    if (!metrics.StartClient(o.metrics.bind, &error)) {
      std::fprintf(stderr, "vexcmpt detect: %s\n", error.c_str());
      return kExitUsage;
    }
    std::fprintf(stderr, "vexcmpt detect: serving metrics at %s\n", metrics.url().c_str());
  }
  CsvFile csv;
  if (!OpenOutputs(o, &csv)) return kExitUsage;
  CatchInterrupts();
  // Where the system says so at once, a port nothing listens on is reported
  // before a single probe is sent; a slow path asked for with --wait-first
  // may have its server started later, so it is not asked then.
  if (o.wait_first == 0 && HostUdpPortRefused(o.address.c_str(), o.port, 300) == 1) {
    std::fprintf(stderr,
                 "vexcmpt detect: %s refused the probes (connection refused): nothing listens on UDP port %u "
                 "there; check that 'vexcmpt detect server --port %u' runs on %s\n",
                 HostPort(o.address, o.port).c_str(), o.port, o.port, o.host.c_str());
    return kExitCheckFailed;
  }
  if (const int code = StartClientRun(o); code != kExitOk) return code;
  PrintRunHeading(o, expected);
  ClientRun run;
  if (o.metrics.on) run.metrics = &metrics;
  run.start = std::chrono::steady_clock::now();
  CollectResults(o, expected, &csv, &run);
  if (o.continuous) {
    vex_detect_stop_client_continue();
  } else {
    vex_detect_stop_client();
  }
  csv.Close();
  return FinishClientRun(o, run, expected);
}

int Plot(ArgList& args) {
  std::string in, out, title;
  while (!args.empty()) {
    std::string a = args.next();
    if (a == "-o" || a == "--output") {
      // "-" is standard output; another word starting with '-' is the next
      // option, not a file name.
      if (args.empty() || (args.peek().size() > 1 && args.peek()[0] == '-'))
        return UsageError("detect", a + " needs an SVG file (or - for standard output)");
      out = args.next();
    } else if (a == "--title") {
      if (args.empty()) return UsageError("detect", "--title needs a TEXT");
      title = args.next();
    } else if (!args.TookOperand() || !in.empty()) {
      return UsageError("detect", args.Unexpected());
    } else {
      in = a;
    }
  }
  if (in.empty() || out.empty()) return UsageError("detect", "plot needs a CSV file and -o SVG");
  if (SamePath(in, out)) return UsageError("detect", "-o names the CSV file itself; the picture would overwrite it");
  std::vector<DetectRow> rows;
  std::string error;
  if (!ReadCsv(in, &rows, &error)) {
    std::fprintf(stderr, "vexcmpt detect: %s\n", error.c_str());
    return kExitUsage;
  }
  const std::string heading = title.empty() ? "vexcmpt detect: " + in : title;
  if (out == "-") {
    const std::string doc = RenderSvg(rows, heading);
    const bool ok = std::fwrite(doc.data(), 1, doc.size(), stdout) == doc.size() && std::fflush(stdout) == 0;
    if (!ok) std::fprintf(stderr, "vexcmpt detect: cannot write the SVG to standard output\n");
    return ok ? kExitOk : kExitUsage;
  }
  if (!WriteSvg(out, rows, heading)) {
    std::fprintf(stderr, "vexcmpt detect: cannot write %s\n", out.c_str());
    return kExitUsage;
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
  if (args.empty()) return UsageError("detect", "say server, client or plot");
  std::string what = args.next();
  if (what == "server") return Server(args);
  if (what == "client") return Client(args);
  if (what == "plot") return Plot(args);
  return UsageError("detect", "unknown role '" + what + "'");
}
