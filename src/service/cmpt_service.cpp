#include "service/cmpt_service.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "service/cmpt_notify.h"

namespace {

// The command number of a request: its "cmd" read as unsigned, low 16 bits.
// False when "cmd" cannot be read as unsigned (a string, a negative number):
// such a request is dropped without a reply.
bool ReadCmd(const Json::Value& request, uint32_t* cmd) {
  try {
    *cmd = request["cmd"].asUInt();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The table entry of a request's command; null when "cmd" cannot be read or
// names no entry of the table.
const CmptCmdEntry* EntryOf(const Json::Value& request) {
  uint32_t cmd = 0;
  if (!ReadCmd(request, &cmd)) return nullptr;
  const uint32_t index = cmd & 0xFFFFu;
  return index < CmptCmdTable.size() ? &CmptCmdTable[index] : nullptr;
}

// The export name of the request's command, "" when there is none.
const char* ExportName(const Json::Value& request) {
  const CmptCmdEntry* entry = EntryOf(request);
  return entry != nullptr ? entry->export_name : "";
}

}  // namespace

std::string CmptRender(const Json::Value& value) {
  // Byte for byte what Json::Value::toStyledString gives (the default stream
  // writer, then a line feed), without building a new writer and its settings
  // for every reply: that setup costs more than the rendering itself.
  if (value.hasComment(Json::commentBefore)) return value.toStyledString();
  thread_local std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  out << '\n';
  return std::move(out).str();
}

vexCmptService::vexCmptService() : m_stop_event(OSAD_EventCreate()) {}

vexCmptService::~vexCmptService() {
  CmptClearNotifyService(this);
  OSAD_EventDestroy(m_stop_event);
}

bool vexCmptService::Dispatch(const Json::Value& request) {
  // Entry 0 and the entry past the last command have no handler.
  const CmptCmdEntry* entry = EntryOf(request);
  if (entry == nullptr || entry->handler == nullptr) return false;
  entry->handler(*this, request);
  return true;
}

void vexCmptService::ProcessMsg(const char* text) {
  if (text == nullptr) return;
  Json::Value request;
  try {
    // A reader of its own per parse: this runs on the worker and on host
    // threads at once.
    Json::Reader reader(Json::Features::strictMode());
    const char* end = text + std::strlen(text);
    if (!reader.parse(text, end, request, false)) return;
  } catch (const std::exception&) {
    // The reader throws instead of failing for a text nested deeper than its
    // stack limit (1000 levels). Such a text does not parse either, and is
    // dropped like any other, so the worker goes on.
    return;
  }
  if (!request.isObject()) return;
  Run(request);
}

char* vexCmptService::SyncCmd(const Json::Value* request) {
  m_sync_mode = true;
  // A failed conversion is answered on the synchronous ring like a posted
  // command's: an exception must not leave the library.
  if (request != nullptr && request->isObject()) Run(*request);
  OsadLockGuard lock(&m_sync_pop_lock);
  char* text = nullptr;
  return m_sync_queue.PopOut(&text) ? text : nullptr;
}

void vexCmptService::Run(const Json::Value& request) noexcept {
  try {
    Dispatch(request);
  } catch (const std::exception& e) {
    try {
      PostErrorRsp(e, request);
    } catch (...) {
      // No memory left to build the error reply: it is lost as a reply
      // refused by a full ring is.
    }
  } catch (...) {
    // Nothing but std::exception is thrown by the handlers; whatever else
    // might come must not unwind into the worker or the host.
  }
}

void vexCmptService::PostRsp(const char* text, uint32_t len) {
  if (m_sync_mode) {
    m_sync_queue.PushOut(text, len);
  } else {
    m_queue.PushOut(text, len);
  }
}

namespace {

void PostRendered(vexCmptService& s, const Json::Value& reply) {
  std::string text = CmptRender(reply);
  s.PostRsp(text.data(), static_cast<uint32_t>(text.size()));
}

// "rsp": the request's "cmd" as unsigned, all 32 bits (it was readable, or
// the command would not have run).
Json::Value Rsp(const Json::Value& request) {
  uint32_t cmd = 0;
  if (!ReadCmd(request, &cmd)) cmd = 0;
  return Json::Value(cmd);
}

}  // namespace

void vexCmptService::PostResultRsp(int32_t result, const Json::Value& request) {
  Json::Value reply(Json::objectValue);
  const Json::Value& desc = request["description"];
  reply["description"] = desc.isString() ? desc : Json::Value(ExportName(request));
  reply["rsp"] = Rsp(request);
  reply["result"] = Json::Value(result);
  const Json::Value& sno = request["sno"];
  if (sno.isUInt()) reply["sno"] = Json::Value(sno.asUInt());
  PostRendered(*this, reply);
}

void vexCmptService::PostBuiltRsp(int32_t result, const Json::Value& request, const Json::Value* param) {
  Json::Value reply(Json::objectValue);
  reply["description"] = Json::Value(ExportName(request));
  reply["rsp"] = Rsp(request);
  reply["result"] = Json::Value(result);
  if (param != nullptr) reply["param"] = *param;
  PostRendered(*this, reply);
}

void vexCmptService::PostErrorRsp(const std::exception& failure, const Json::Value& request) {
  const char* what = failure.what();
  if (what == nullptr) return;
  // The request's own "description" when it has one; otherwise the name of
  // the export the command calls, so the host can still tell what failed.
  std::string description;
  const Json::Value& desc = request["description"];
  if (desc.isString()) {
    description = desc.asString();
  } else {
    description = ExportName(request);
  }
  std::string line = "some parameter of " + description + " is error :" + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  Json::Value reply(Json::objectValue);
  reply["description"] = Json::Value(description);
  reply["rsp"] = Rsp(request);
  reply["result"] = Json::Value(1);
  reply["reason"] = Json::Value(std::string("some param is not correct! ") + what);
  PostRendered(*this, reply);
}
