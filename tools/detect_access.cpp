#include "detect_access.h"

#include <cstdlib>
#include <map>
#include <string>

#include "detect/detect_client.h"
#include "detect/detect_interface.h"
#include "detect/detect_auth.h"
#include "detect/detect_server.h"
#include "detect/stamp_reflector.h"
#include "detect/stamp_sender.h"
#include "platform/osad.h"
#include "platform/osad_fault.h"
#include "vex/vex_detect.h"

uint16_t DetectServerBoundPort() {
  DetectServer* server = g_detect_server.load();
  return server == nullptr ? 0 : server->bound_port();
}

uint32_t DetectServerEchoCount() {
  DetectServer* server = g_detect_server.load();
  return server == nullptr ? 0 : server->echo_count();
}

uint32_t DetectDefaultSourcePps() { return kDetectSourcePpsCap; }

bool DetectAllowListValid(const std::string& text) {
  std::vector<DetectAllowRule> rules;
  return detect_parse_allow(text, &rules);
}

int32_t DetectStartServer(uint32_t port, const ServerSettings& settings) {
  DetectServerOptions o;
  o.max_clients = settings.max_clients;
  o.source_pps = settings.source_pps;
  o.max_pps = settings.max_pps;
  o.threads = settings.threads;
  o.dscp = settings.dscp;
  o.key = settings.key;
  o.stamp_port = settings.stamp_port;
  if (!settings.allow.empty() && !detect_parse_allow(settings.allow, &o.allow)) return VEX_DETECT_INVALID_PARAM;
  return detect_start_server_with(static_cast<int32_t>(port), o);
}

uint32_t DetectServerThreads() {
  DetectServer* server = g_detect_server.load();
  return server == nullptr ? 0 : server->running_threads();
}

std::vector<ServerClientCount> DetectServerClients() {
  std::vector<ServerClientCount> out;
  DetectServer* server = g_detect_server.load();
  if (server == nullptr) return out;
  // A sender refused for want of a place that got one later is in both of
  // the server's lists: one entry.
  std::map<std::string, size_t> at;
  for (const DetectClientCount& c : server->client_counts()) {
    const std::string name = c.key.text();
    auto it = at.find(name);
    if (it == at.end()) {
      at[name] = out.size();
      out.push_back({name, c.echoed, c.capped, c.not_allowed, c.table_full});
      continue;
    }
    ServerClientCount& e = out[it->second];
    e.echoed += c.echoed;
    e.capped += c.capped;
    e.not_allowed += c.not_allowed;
    e.table_full += c.table_full;
  }
  return out;
}

ServerRefusedCount DetectServerRefused() { return DetectServerTotalsNow().refused; }

ServerTotals DetectServerTotalsNow() {
  ServerTotals t;
  DetectServer* server = g_detect_server.load();
  if (server == nullptr) return t;
  const DetectServerTotals c = server->totals();
  t.received = c.received;
  t.echoed = c.echoed;
  t.capped = c.capped;
  t.refused.not_allowed = c.refused.not_allowed;
  t.refused.table_full = c.refused.table_full;
  t.refused.full_at_rate = c.refused.full_at_rate;
  t.refused.over_total = c.refused.over_total;
  t.refused.not_authenticated = c.refused.not_authenticated;
  t.clients = c.clients;
  return t;
}

bool DetectClientResult(uint32_t index, DetectResult* out) {
  DetectClient* client = g_detect_client.load();
  return client != nullptr && client->result(index, out);
}

bool DetectSetNextClientDscp(int dscp) { return detect_set_next_client_dscp(dscp) == VEX_DETECT_OK; }

bool DscpSupported() { return OSAD_DscpSupported() == 1; }

ClientProgress DetectClientProgress() {
  ClientProgress p;
  DetectClient* client = g_detect_client.load();
  if (client == nullptr) return p;
  DetectProgress pr = client->progress();
  p.known = pr.running;
  p.current_level = pr.current_level;
  p.elapsed_seconds = pr.elapsed_seconds;
  p.probes_sent = pr.probes_sent;
  p.echoes_received = pr.echoes_received;
  return p;
}

void ApplyTestTimeScale() {
#if defined(VEX_TEST_SEAMS)
  const char* text = std::getenv("VEXCMPT_TEST_TIME_SCALE");
  if (text == nullptr) return;
  const long scale = std::strtol(text, nullptr, 10);
  if (scale < 2 || scale > 100) return;
  // The library's one clock override: every detection clock, sleep and
  // timed wait of this process runs `scale` times faster.
  osad_fault::SetTimeScale(static_cast<uint32_t>(scale));
#endif
}

bool DetectReadKeyFile(const std::string& path, std::string* key, std::string* why) {
  return detect_read_key_file(path.c_str(), key, why);
}

void DetectSetNextClientKey(const std::string& key) { detect_set_next_client_key(key); }

uint32_t DetectClientUnauthenticated() {
  DetectClient* client = g_detect_client.load();
  return client == nullptr ? 0 : client->unauthenticated_echoes();
}

StampServerCount DetectStampServerCount() {
  StampServerCount out;
  StampReflector* r = StampReflector::existing();
  if (r == nullptr || !r->running()) return out;
  const StampReflectorCounts c = r->counts();
  out.running = true;
  out.port = r->bound_port();
  out.authenticated = r->authenticated();
  out.reflected = c.reflected;
  out.short_packets = c.short_packets;
  out.bad_hmac = c.bad_hmac;
  out.not_allowed = c.not_allowed;
  out.table_full = c.table_full;
  out.capped = c.capped;
  out.sessions = c.sessions;
  return out;
}

namespace {
StampSender* HostStampSender() {
  // Made on first use and kept for the process, as the library keeps its
  // detection objects.
  static StampSender* sender = new StampSender();
  return sender;
}
}  // namespace

int32_t DetectStampStart(const std::string& address, uint32_t port, uint32_t client_port, uint32_t level,
                         uint32_t pkt_len, uint32_t cycles, const std::string& key, StampRowFn fn, void* context) {
  return HostStampSender()->start(address.c_str(), port, client_port, static_cast<uint8_t>(level - 1), pkt_len,
                                  cycles, key, fn, context);
}

bool DetectStampFinished() { return HostStampSender()->finished(); }

uint32_t DetectStampReplies() { return HostStampSender()->replies(); }

void DetectStampStop() { HostStampSender()->stop(); }
