#include "service/cmpt_notify.h"

#include <mutex>

namespace {
// Held while a notification is built on the receiver and while the receiver is
// cleared, so a detection thread never builds on a destroyed service.
std::mutex g_notify_lock;
}  // namespace

vexCmptService* g_notify_service = nullptr;

void CmptSetNotifyService(vexCmptService* service) {
  std::lock_guard<std::mutex> lock(g_notify_lock);
  g_notify_service = service;
}

void CmptClearNotifyService(vexCmptService* service) {
  std::lock_guard<std::mutex> lock(g_notify_lock);
  if (g_notify_service == service) g_notify_service = nullptr;
}
