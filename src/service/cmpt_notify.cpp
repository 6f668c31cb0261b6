#include "service/cmpt_notify.h"

#include <memory>
#include <string>

#include <json/json.h>

#include "detect/detect_fields.h"
#include "platform/osad_lock.h"
#include "service/cmpt_service.h"
#include "service/service_locks.h"

// Held while a notification is built on the receiver and while the receiver is
// cleared, so a detection thread never builds on a destroyed service. Taken
// before the outbound queue's lock (the push of the notification) and never
// while the caller holds another of the service's locks.
OSAD_Mutex g_notify_lock = OSAD_MUTEX_INITIALIZER;

namespace {
// The service that receives detection notifications; null until command 11
// ran, and again once that service is destroyed.
vexCmptService* g_notify_service VEX_GUARDED_BY(g_notify_lock) = nullptr;

// Set when the notification text below is destroyed at unload: from then on
// no receiver is recorded and nothing is built.
bool g_notify_closed VEX_GUARDED_BY(g_notify_lock) = false;

// The renderer and text of the notification being built. Every notification
// is built and queued under g_notify_lock (the dispatcher holds it around the
// builder), so one of each serves all threads; a static, not a thread_local,
// since a thread_local object's destructor can crash at thread exit in a
// MinGW-w64 DLL. Made by the first notification rather than at load, since a
// renderer builds a JsonCpp writer.
class NotifyText {
 public:
  constexpr NotifyText() = default;
  NotifyText(const NotifyText&) = delete;
  NotifyText& operator=(const NotifyText&) = delete;
  // Destroyed at unload, maybe under a detection send thread that still
  // runs: the receiver is forgotten first and no other recorded, so no
  // notification is built on a destroyed renderer (the lock and the
  // receiver pointer have no destructor).
  ~NotifyText() {
    OsadLockGuard lock(&g_notify_lock);
    g_notify_service = nullptr;
    g_notify_closed = true;
    m_made.reset();
  }

  CmptRenderer& renderer() { return Get().renderer; }
  std::string& text() { return Get().text; }

 private:
  struct Parts {
    CmptRenderer renderer;
    std::string text;  // keeps its capacity between notifications
  };
  Parts& Get() {
    if (m_made == nullptr) m_made = std::make_unique<Parts>();
    return *m_made;
  }
  std::unique_ptr<Parts> m_made;
};
constinit NotifyText g_notify_text VEX_GUARDED_BY(g_notify_lock);

// The message id rule of the notification service.
Json::UInt NotifyId(int32_t event) { return (static_cast<Json::UInt>(event) & 0xCFFFu) | 0x13000u; }

void Queue(vexCmptService* service, const Json::Value& notification) VEX_REQUIRES(g_notify_lock) {
  // Notifications always go to the asynchronous ring, whatever the sync mode.
  std::string& text = g_notify_text.text();
  g_notify_text.renderer().RenderInto(notification, &text);
  service->PushNotification(text.data(), static_cast<uint32_t>(text.size()));
}

// Build, render and queue one notification each.
void NotifyDetectProgress(vexCmptService* service, int32_t current_level, int32_t total_level)
    VEX_REQUIRES(g_notify_lock) {
  Json::Value param(Json::objectValue);
  param["current_level"] = Json::Value(static_cast<Json::UInt>(current_level));
  param["total_level"] = Json::Value(static_cast<Json::UInt>(total_level));
  Json::Value n(Json::objectValue);
  n["description"] = Json::Value("CMPT_DETECT_E_EVT_PROGRESS");
  n["notify"] = Json::Value(NotifyId(1));
  n["param"] = std::move(param);
  Queue(service, n);
}

void NotifyDetectResult(vexCmptService* service, int32_t current_level, int32_t total_level, const QosStat& stat)
    VEX_REQUIRES(g_notify_lock) {
  Json::Value param(Json::objectValue);
  param["current_level"] = Json::Value(static_cast<Json::UInt>(current_level));
  param["total_level"] = Json::Value(static_cast<Json::UInt>(total_level));
  for (const QosField& f : kQosFields) param[f.notify_member] = Json::Value(static_cast<Json::Int>(stat.*f.field));
  Json::Value n(Json::objectValue);
  n["description"] = Json::Value("CMPT_DETECT_E_EVT_RESULT");
  n["notify"] = Json::Value(NotifyId(2));
  n["param"] = std::move(param);
  Queue(service, n);
}

typedef void (*NotifyBuilder)(vexCmptService* service, int32_t current_level, int32_t total_level,
                              const QosStat* stat);

void BuildProgress(vexCmptService* service, int32_t current_level, int32_t total_level, const QosStat*)
    VEX_REQUIRES(g_notify_lock) {
  NotifyDetectProgress(service, current_level, total_level);
}

void BuildResult(vexCmptService* service, int32_t current_level, int32_t total_level, const QosStat* stat)
    VEX_REQUIRES(g_notify_lock) {
  if (stat != nullptr) NotifyDetectResult(service, current_level, total_level, *stat);
}

struct NotifyEntry {
  int32_t event;
  NotifyBuilder builder;
};

// Indexed by event number.
const NotifyEntry kDetectEventTable[4] = {
    {0, nullptr},
    {1, &BuildProgress},
    {2, &BuildResult},
    {3, nullptr},
};


}  // namespace

void CmptSetNotifyService(vexCmptService* service) {
  OsadLockGuard lock(&g_notify_lock);
  if (!g_notify_closed) g_notify_service = service;
}

void CmptClearNotifyService(vexCmptService* service) {
  OsadLockGuard lock(&g_notify_lock);
  if (g_notify_service == service) g_notify_service = nullptr;
}

int32_t VEX_CALL CmptDetectEventDispatch(int32_t event, int32_t current_level, int32_t total_level,
                                         const QosStat* stat) {
  if (event < 1 || event > 3) return 0;
  NotifyBuilder builder = kDetectEventTable[event].builder;
  if (builder == nullptr) return 0;
  // The receiver cannot be destroyed while the lock is held: its destructor
  // clears it under the same lock first.
  OsadLockGuard lock(&g_notify_lock);
  if (g_notify_service == nullptr) return 0;
  builder(g_notify_service, current_level, total_level, stat);
  return 0;
}
