#include "service/cmpt_service.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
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

// The table entry of command number `cmd` (all 32 bits of "cmd"); null when
// its low 16 bits name no entry of the table.
const CmptCmdEntry* EntryOf(uint32_t cmd) {
  const uint32_t index = cmd & 0xFFFFu;
  return index < CmptCmdTable.size() ? &CmptCmdTable[index] : nullptr;
}

// The envelope members every reply takes from its request: "rsp" (the
// request's "cmd" as unsigned, all 32 bits; it was readable, or the command
// would not have run) and the export name of its command ("" for none).
struct ReplyHead {
  uint32_t rsp = 0;
  const char* export_name = "";
};

// The request this thread is dispatching and its command number, so that the
// replies of its handler need not look "cmd" up again.
struct Dispatching {
  const Json::Value* request = nullptr;
  uint32_t cmd = 0;
};
thread_local Dispatching t_dispatching;

bool CmdOf(const Json::Value& request, uint32_t* cmd) {
  if (t_dispatching.request == &request) {
    *cmd = t_dispatching.cmd;
    return true;
  }
  return ReadCmd(request, cmd);
}

ReplyHead HeadOf(const Json::Value& request) {
  ReplyHead head;
  if (!CmdOf(request, &head.rsp)) return head;
  if (const CmptCmdEntry* entry = EntryOf(head.rsp)) head.export_name = entry->export_name;
  return head;
}

}  // namespace

namespace {

// An output stream that appends to a text of the caller's, so that the
// rendering buffer keeps its capacity from one reply to the next.
class TextSink : public std::streambuf {
 public:
  void Target(std::string* text) { text_ = text; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_->push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* text_ = nullptr;
};

// One writer, one stream and one buffer per thread: building a writer and its
// settings costs more than rendering a reply, and so does a new string stream.
struct Renderer {
  std::unique_ptr<Json::StreamWriter> writer{Json::StreamWriterBuilder().newStreamWriter()};
  TextSink sink;
  std::ostream out{&sink};
  std::string text;
};

Renderer& ThreadRenderer() {
  thread_local Renderer r;
  return r;
}

}  // namespace

void CmptRenderInto(const Json::Value& value, std::string* text) {
  text->clear();
  // Byte for byte what Json::Value::toStyledString gives (the default stream
  // writer, then a line feed; a line feed first when the value carries a
  // comment before it).
  if (value.hasComment(Json::commentBefore)) {
    *text = value.toStyledString();
    return;
  }
  Renderer& r = ThreadRenderer();
  r.sink.Target(text);
  r.writer->write(value, &r.out);
  text->push_back('\n');
}

std::string CmptRender(const Json::Value& value) {
  std::string text;
  CmptRenderInto(value, &text);
  return text;
}

vexCmptService::vexCmptService() : m_stop_event(OSAD_EventCreate()) {}

vexCmptService::~vexCmptService() {
  CmptClearNotifyService(this);
  OSAD_EventDestroy(m_stop_event);
}

bool vexCmptService::Dispatch(const Json::Value& request) {
  uint32_t cmd = 0;
  if (!ReadCmd(request, &cmd)) return false;
  // Entry 0 and the entry past the last command have no handler.
  const CmptCmdEntry* entry = EntryOf(cmd);
  if (entry == nullptr || entry->handler == nullptr) return false;
  // Restored on the way out, exceptions included: a handler may run a
  // command of its own (SyncCmdCall from a handler) in between.
  struct Scope {
    Dispatching saved = t_dispatching;
    ~Scope() { t_dispatching = saved; }
  } scope;
  t_dispatching = Dispatching{&request, cmd};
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
  // Once set it stays set; a store on every call would cost more than the
  // test.
  if (!m_sync_mode.load(std::memory_order_relaxed)) m_sync_mode = true;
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
  // Rendered into the thread's buffer, which the push copies into the ring.
  std::string& text = ThreadRenderer().text;
  CmptRenderInto(reply, &text);
  s.PostRsp(text.data(), static_cast<uint32_t>(text.size()));
}

// A reply object of one shape, made once per thread and refilled for every
// reply of that shape: setting a member that is already there allocates
// nothing, where building the object anew costs about as much as rendering
// it. The members point into the object (its nodes never move).
struct ReplyShape {
  ReplyShape(bool with_param, bool with_sno) {
    description = &value["description"];
    if (with_param) param = &value["param"];
    result = &value["result"];
    rsp = &value["rsp"];
    if (with_sno) sno = &value["sno"];
  }
  ReplyShape(const ReplyShape&) = delete;
  ReplyShape& operator=(const ReplyShape&) = delete;

  Json::Value value{Json::objectValue};
  Json::Value* description;
  Json::Value* param = nullptr;
  Json::Value* result;
  Json::Value* rsp;
  Json::Value* sno = nullptr;
};

enum ShapeKind { kPlain, kWithParam, kWithSno, kShapeCount };

ReplyShape& ThreadShape(ShapeKind kind) {
  thread_local ReplyShape shapes[kShapeCount] = {{false, false}, {true, false}, {false, true}};
  return shapes[kind];
}

// Fills the members every reply has. The export names are static texts of
// the command table, so the reply refers to them instead of copying them.
void FillHead(ReplyShape& shape, const ReplyHead& head, int32_t result) {
  *shape.description = Json::Value(Json::StaticString(head.export_name));
  *shape.rsp = Json::Value(head.rsp);
  *shape.result = Json::Value(result);
}

}  // namespace

void vexCmptService::PostResultRsp(int32_t result, const Json::Value& request) {
  const Json::Value& sno = request["sno"];
  const bool with_sno = sno.isUInt();
  ReplyShape& shape = ThreadShape(with_sno ? kWithSno : kPlain);
  FillHead(shape, HeadOf(request), result);
  const Json::Value& desc = request["description"];
  if (desc.isString()) *shape.description = desc;
  if (with_sno) *shape.sno = Json::Value(sno.asUInt());
  PostRendered(*this, shape.value);
}

Json::Value& vexCmptService::ReplyParam(const Json::Value& request) {
  // One per command number and thread: a command's reply always has the same
  // members, so setting them again finds them in place.
  thread_local Json::Value params[CMPT_CMD_TABLE_SIZE];
  thread_local Json::Value other;
  uint32_t cmd = 0;
  Json::Value* p = &other;
  if (CmdOf(request, &cmd) && EntryOf(cmd) != nullptr) p = &params[cmd & 0xFFFFu];
  if (p == &other || !p->isObject()) *p = Json::Value(Json::objectValue);
  return *p;
}

void vexCmptService::PostBuiltRsp(int32_t result, const Json::Value& request, Json::Value* param) {
  ReplyShape& shape = ThreadShape(param != nullptr ? kWithParam : kPlain);
  FillHead(shape, HeadOf(request), result);
  if (param == nullptr) {
    PostRendered(*this, shape.value);
    return;
  }
  // Lent to the reply for its rendering, not copied, and handed back.
  shape.param->swap(*param);
  try {
    PostRendered(*this, shape.value);
  } catch (...) {
    shape.param->swap(*param);
    throw;
  }
  shape.param->swap(*param);
}

void vexCmptService::PostErrorRsp(const std::exception& failure, const Json::Value& request) {
  const char* what = failure.what();
  if (what == nullptr) return;
  // The request's own "description" when it has one; otherwise the name of
  // the export the command calls, so the host can still tell what failed.
  const ReplyHead head = HeadOf(request);
  std::string description;
  const Json::Value& desc = request["description"];
  if (desc.isString()) {
    description = desc.asString();
  } else {
    description = head.export_name;
  }
  std::string line = "some parameter of " + description + " is error :" + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  Json::Value reply(Json::objectValue);
  reply["description"] = Json::Value(description);
  reply["rsp"] = Json::Value(head.rsp);
  reply["result"] = Json::Value(1);
  reply["reason"] = Json::Value(std::string("some param is not correct! ") + what);
  PostRendered(*this, reply);
}
