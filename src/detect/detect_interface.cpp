// The eight detection exports.
#include "detect/detect_interface.h"

#include "detect/stamp_reflector.h"
#include "detect/stamp_sender.h"
#include "logging/cmpt_trace.h"
#include "platform/osad_lock.h"
#include "vex/vex_detect.h"

std::atomic<DetectClient*> g_detect_client{nullptr};
std::atomic<DetectServer*> g_detect_server{nullptr};

namespace {
// Two host threads may make the first call at once; one of them creates.
OSAD_Mutex g_detect_init_lock = OSAD_MUTEX_INITIALIZER;
std::atomic<int32_t> g_next_client_dscp{DETECT_NO_DSCP};
OSAD_Mutex g_next_key_lock = OSAD_MUTEX_INITIALIZER;
std::string g_next_client_key VEX_GUARDED_BY(g_next_key_lock);

std::string TakeNextClientKey() {
  OsadLockGuard guard(&g_next_key_lock);
  std::string key;
  key.swap(g_next_client_key);
  return key;
}

// Set by the first vex_detect_init: the client's callback, and that the
// client may be made.
bool g_detect_inited VEX_GUARDED_BY(g_detect_init_lock) = false;
DetectEventCallback g_detect_callback VEX_GUARDED_BY(g_detect_init_lock) = nullptr;

// The client for a start: made by the first start after vex_detect_init,
// with the first init's callback, so that a host that only serves never
// carries the client's tables (some 3 MB). Null before vex_detect_init.
DetectClient* ClientForStart() {
  DetectClient* c = g_detect_client.load();
  if (c != nullptr) return c;
  OsadLockGuard guard(&g_detect_init_lock);
  if (g_detect_inited && g_detect_client.load() == nullptr) {
    g_detect_client.store(DetectClient::get_instance(g_detect_callback));
  }
  return g_detect_client.load();
}
// The library's STAMP sender: made by the first STAMP start, kept for the
// process as the other detection objects are.
std::atomic<StampSender*> g_stamp_sender{nullptr};

// One run at a time: a STAMP run and our client's exclude each other.
bool StampRunning() {
  StampSender* st = g_stamp_sender.load();
  return st != nullptr && st->running();
}

void StampToCallback(void* context, const StampResult& r) {
  DetectEventCallback cb = reinterpret_cast<DetectEventCallback>(context);
  if (cb != nullptr) {
    cb(2, static_cast<int32_t>(r.record.level), static_cast<int32_t>(r.record.total_level), &r.record.stat);
  }
}
}  // namespace

namespace {
// The library's STAMP sender for a start, with the first init's callback;
// null (start nothing, answer 0) before vex_detect_init.
StampSender* StampForStart(DetectEventCallback* cb) {
  OsadLockGuard guard(&g_detect_init_lock);
  if (!g_detect_inited) return nullptr;
  *cb = g_detect_callback;
  if (g_stamp_sender.load() == nullptr) g_stamp_sender.store(new StampSender());
  return g_stamp_sender.load();
}

bool ClientRunning() {
  DetectClient* c = g_detect_client.load();
  return c != nullptr && c->running();
}
}  // namespace

int32_t detect_start_stamp_continue(const char* srv_ip, int32_t srv_port, int32_t clt_port, uint8_t level,
                                    uint32_t pkt_len) {
  g_next_client_dscp.exchange(DETECT_NO_DSCP);
  const std::string key = TakeNextClientKey();
  if (level < 1 || level > DETECT_LEVEL_NUM || pkt_len < DETECT_MIN_PKT_LEN || pkt_len > PKT_MAX_LEN) {
    return VEX_DETECT_INVALID_PARAM;
  }
  CMPT_TRACE(2, "detect_start_stamp_continue", "detect_start_stamp_continue");
  DetectEventCallback cb = nullptr;
  StampSender* st = StampForStart(&cb);
  if (st == nullptr) return VEX_DETECT_OK;
  if (ClientRunning()) return VEX_DETECT_ALREADY_STARTED;
  return st->start(srv_ip, static_cast<uint32_t>(srv_port), static_cast<uint32_t>(clt_port),
                   static_cast<uint8_t>(level - 1), pkt_len, DETECT_CONTINUE_CYCLES, key, StampToCallback,
                   reinterpret_cast<void*>(cb));
}

int32_t detect_start_stamp_levels(const char* srv_ip, int32_t srv_port, int32_t clt_port) {
  g_next_client_dscp.exchange(DETECT_NO_DSCP);
  const std::string key = TakeNextClientKey();
  CMPT_TRACE(2, "detect_start_stamp_levels", "detect_start_stamp_levels");
  DetectEventCallback cb = nullptr;
  StampSender* st = StampForStart(&cb);
  if (st == nullptr) return VEX_DETECT_OK;
  if (ClientRunning()) return VEX_DETECT_ALREADY_STARTED;
  return st->start_levels(srv_ip, static_cast<uint32_t>(srv_port), static_cast<uint32_t>(clt_port), key,
                          StampToCallback, reinterpret_cast<void*>(cb));
}

void detect_set_next_client_key(const std::string& key) {
  OsadLockGuard guard(&g_next_key_lock);
  g_next_client_key = key;
}

int32_t detect_set_next_client_dscp(int32_t dscp) {
  if (!detect_dscp_is_valid(dscp)) return VEX_DETECT_INVALID_PARAM;
  g_next_client_dscp.store(dscp);
  return VEX_DETECT_OK;
}

void* detect_client_recv_entry(void*) {
  DetectClient* c = g_detect_client.load();
  if (c != nullptr) c->client_recv_thread();
  return nullptr;
}

void* detect_client_send_entry(void*) {
  DetectClient* c = g_detect_client.load();
  if (c != nullptr) c->client_send_thread();
  return nullptr;
}

void* detect_client_send_continue_entry(void*) {
  DetectClient* c = g_detect_client.load();
  if (c != nullptr) c->client_send_thread_continue();
  return nullptr;
}

void* detect_server_recv_entry(void*) {
  DetectServer* s = g_detect_server.load();
  if (s != nullptr) s->server_recv_thread();
  return nullptr;
}

int32_t detect_start_server_with(int32_t srv_port, const DetectServerOptions& options) {
  CMPT_TRACE(2, "vex_detect_start_server", "vex_detect_start_server");
  DetectServer* s = g_detect_server.load();
  if (s == nullptr) return VEX_DETECT_OK;
  int32_t rc = s->start_server(srv_port, detect_server_recv_entry, options);
  if (rc != VEX_DETECT_OK || options.stamp_port < 0) return rc;
  rc = StampReflector::get_instance()->start(static_cast<uint32_t>(options.stamp_port), options, options.key, s);
  if (rc != VEX_DETECT_OK) s->stop_server();
  return rc;
}

VEX_EXTERN_C_BEGIN

VEX_API int32_t VEX_CALL vex_detect_init(DetectEventCallback fun_callback) {
  CMPT_TRACE(2, "vex_detect_init", "vex_detect_init");
  OsadLockGuard guard(&g_detect_init_lock);
  if (!g_detect_inited) {
    g_detect_inited = true;
    g_detect_callback = fun_callback;
  }
  if (g_detect_server.load() == nullptr) g_detect_server.store(DetectServer::get_instance());
  return VEX_DETECT_OK;
}

VEX_API int32_t VEX_CALL vex_detect_uninit(void) {
  CMPT_TRACE(2, "vex_detect_uninit", "vex_detect_uninit");
  return VEX_DETECT_OK;
}

VEX_API int32_t VEX_CALL vex_detect_start_client(const char* srv_ip, int32_t srv_port, int32_t clt_port) {
  CMPT_TRACE(2, "vex_detect_start_client", "vex_detect_start_client");
  const int32_t dscp = g_next_client_dscp.exchange(DETECT_NO_DSCP);
  const std::string key = TakeNextClientKey();
  DetectClient* c = ClientForStart();
  if (c == nullptr) return VEX_DETECT_OK;
  if (StampRunning()) return VEX_DETECT_ALREADY_STARTED;
  return c->start_client(srv_ip, srv_port, clt_port, detect_client_send_entry, detect_client_recv_entry, 0,
                         PKT_MAX_LEN, dscp, &key);
}

VEX_API int32_t VEX_CALL vex_detect_start_client_continue(const char* srv_ip, int32_t srv_port, int32_t clt_port,
                                                          uint8_t level, uint32_t pkt_len) {
  const int32_t dscp = g_next_client_dscp.exchange(DETECT_NO_DSCP);
  const std::string key = TakeNextClientKey();
  if (level < 1 || level > DETECT_LEVEL_NUM || pkt_len < DETECT_MIN_PKT_LEN || pkt_len > PKT_MAX_LEN) {
    return VEX_DETECT_INVALID_PARAM;
  }
  CMPT_TRACE(2, "vex_detect_start_client_continue", "vex_detect_start_client_continue");
  DetectClient* c = ClientForStart();
  if (c == nullptr) return VEX_DETECT_OK;
  if (StampRunning()) return VEX_DETECT_ALREADY_STARTED;
  return c->start_client(srv_ip, srv_port, clt_port, detect_client_send_continue_entry, detect_client_recv_entry,
                         level - 1, pkt_len, dscp, &key);
}

VEX_API int32_t VEX_CALL vex_detect_stop_client(void) {
  CMPT_TRACE(2, "vex_detect_stop_client", "vex_detect_stop_client");
  if (StampSender* st = g_stamp_sender.load()) st->stop();
  DetectClient* c = g_detect_client.load();
  if (c != nullptr) c->stop_client();
  return VEX_DETECT_OK;
}

VEX_API int32_t VEX_CALL vex_detect_stop_client_continue(void) {
  CMPT_TRACE(2, "vex_detect_stop_client_continue", "vex_detect_stop_client_continue");
  return vex_detect_stop_client();
}

VEX_API int32_t VEX_CALL vex_detect_start_server(int32_t srv_port) {
  return detect_start_server_with(srv_port, DetectServerOptions());
}

VEX_API int32_t VEX_CALL vex_detect_stop_server(void) {
  DetectServer* s = g_detect_server.load();
  if (s == nullptr) return VEX_DETECT_OK;
  s->stop_server();
  if (StampReflector* r = StampReflector::existing()) r->stop();
  return VEX_DETECT_OK;
}

VEX_EXTERN_C_END
