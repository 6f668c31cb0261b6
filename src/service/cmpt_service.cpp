#include "service/cmpt_service.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/cmpt_notify.h"
#include "service/service_entry.h"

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

}  // namespace

bool CmptRequestRunsCommand(const Json::Value& request) {
  uint32_t cmd = 0;
  if (!request.isObject() || !ReadCmd(request, &cmd)) return false;
  const CmptCmdEntry* entry = EntryOf(cmd);
  return entry != nullptr && entry->handler != nullptr;
}

namespace {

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

// A reply object of one shape, made once per reply context and refilled for
// every reply of that shape: setting a member that is already there
// allocates nothing, where building the object anew costs about as much as
// rendering it. The members point into the object (its nodes never move).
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

// A "param" of a fixed member list, built from the list alone and refilled
// with every member's value for each reply: no member can be missing or left
// from an earlier reply, and setting a member allocates no node.
struct FixedParam {
  void Build(const CmptParamMember* list, size_t count) {
    value = Json::Value(Json::objectValue);
    for (size_t i = 0; i < count; ++i) {
      Json::Value& outer = value[list[i].name];
      leaves[i] = list[i].inner != nullptr ? &outer[list[i].inner] : &outer;
    }
    members = list;
    size = count;
  }

  const CmptParamMember* members = nullptr;  // the list it was built from
  size_t size = 0;
  Json::Value value;
  Json::Value* leaves[CMPT_PARAM_MEMBERS_MAX] = {};  // point into `value`
};

// Everything a reply is built and rendered in, kept from one reply to the
// next. One thread at a time uses a context: the one running a command in it.
struct ReplyContext {
  explicit ReplyContext(int slot_index) : slot(slot_index) {}
  ReplyContext(const ReplyContext&) = delete;
  ReplyContext& operator=(const ReplyContext&) = delete;

  CmptRenderer renderer;
  // The rendered reply, which the push copies into the ring.
  std::string text;
  ReplyShape shapes[kShapeCount] = {{false, false}, {true, false}, {false, true}};
  // One per command number, for the commands whose "param" is fixed.
  FixedParam params[CMPT_CMD_TABLE_SIZE];
  const int slot;  // its slot in the pool; -1 for one made past the pool
};

// The synchronous command this thread is running: the request SyncCmd runs
// and, once its handler queued it, that request's reply, which goes back to
// SyncCmd's caller instead of through the synchronous ring, where another
// caller could take it. Only the first reply of that very request is kept:
// replies of commands a handler runs in between take the ring as before.
struct SyncCall {
  const vexCmptService* service;
  const Json::Value* request;
  bool replied;  // the request produced its reply
  char* reply;   // that reply's text; null when no memory was left for it
};
thread_local SyncCall* t_sync_call = nullptr;

// The reply context of the command this thread is running; null outside one.
// A command run from a handler (SyncCmdCall from a handler) keeps it.
thread_local ReplyContext* t_reply_context = nullptr;
// The slot this thread took last, where it looks first, so that a thread
// keeps finding the context whose nodes it warmed.
thread_local unsigned t_slot_hint = 0;

// Reply contexts live in a fixed pool instead of in thread_local objects:
// in a MinGW-w64 DLL, the destructor of a thread_local object run at thread
// exit (winpthreads) can crash the process, so nothing thread_local here has
// one. A command takes a free slot (one atomic exchange, no lock) and frees
// it when it ends; when every slot is taken, it gets a context of its own
// from the heap, freed when it ends. A slot's context is made by the first
// command to take it and kept until the library is unloaded.
class ReplyContextPool {
 public:
  constexpr ReplyContextPool() = default;
  ReplyContextPool(const ReplyContextPool&) = delete;
  ReplyContextPool& operator=(const ReplyContextPool&) = delete;

  // The library's objects are destroyed in an order the linker chooses, and
  // the stop of the worker at unload may come after this one. So the worker
  // (whose commands use the pool) is joined first; a context still held by
  // some other thread is left to it, not freed.
  ~ReplyContextPool() {
    CmptServiceStopAndJoin();
    for (Slot& s : m_slots) {
      if (s.busy.exchange(true, std::memory_order_acquire)) continue;
      delete s.context;
      s.context = nullptr;
    }
  }

  ReplyContext* Acquire() {
    const unsigned first = t_slot_hint;
    for (unsigned k = 0; k < kSlots; ++k) {
      const unsigned i = (first + k) % kSlots;
      Slot& s = m_slots[i];
      if (s.busy.load(std::memory_order_relaxed) || s.busy.exchange(true, std::memory_order_acquire)) continue;
      if (s.context == nullptr) {
        try {
          s.context = new ReplyContext(static_cast<int>(i));
        } catch (...) {
          s.busy.store(false, std::memory_order_release);
          throw;
        }
      }
      t_slot_hint = i;
      return s.context;
    }
    return new ReplyContext(-1);
  }

  void Release(ReplyContext* context) {
    if (context->slot < 0) {
      delete context;
      return;
    }
    m_slots[context->slot].busy.store(false, std::memory_order_release);
  }

 private:
  // More than the threads that build replies at once in any use seen: the
  // worker, a few host threads and the detection send thread (whose
  // notifications have a renderer of their own).
  static constexpr unsigned kSlots = 16;

  // A line of its own each, so that threads taking neighbouring slots do not
  // contend for the flags.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    // Read and written only by the slot's holder.
    ReplyContext* context = nullptr;
  };
  Slot m_slots[kSlots];
};

ReplyContextPool g_reply_contexts;

// The running command's context, or, outside any command, one taken for the
// lease's lifetime (a reply or a rendering asked for directly).
class ContextLease {
 public:
  ContextLease() : m_context(t_reply_context) {
    if (m_context != nullptr) return;
    m_context = g_reply_contexts.Acquire();
    t_reply_context = m_context;
    m_owned = true;
  }
  ~ContextLease() {
    if (!m_owned) return;
    t_reply_context = nullptr;
    g_reply_contexts.Release(m_context);
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;

  ReplyContext& operator*() const { return *m_context; }
  ReplyContext* operator->() const { return m_context; }

 private:
  ReplyContext* m_context;
  bool m_owned = false;
};

}  // namespace

CmptRenderer::TextSink::int_type CmptRenderer::TextSink::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) m_text->push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize CmptRenderer::TextSink::xsputn(const char* s, std::streamsize n) {
  m_text->append(s, static_cast<size_t>(n));
  return n;
}

CmptRenderer::CmptRenderer() : m_writer(Json::StreamWriterBuilder().newStreamWriter()), m_out(&m_sink) {}

void CmptRenderer::RenderInto(const Json::Value& value, std::string* text) {
  text->clear();
  // Byte for byte what Json::Value::toStyledString gives (the default stream
  // writer, then a line feed; a line feed first when the value carries a
  // comment before it).
  if (value.hasComment(Json::commentBefore)) {
    *text = value.toStyledString();
    return;
  }
  m_sink.Target(text);
  m_writer->write(value, &m_out);
  text->push_back('\n');
}

void CmptRenderInto(const Json::Value& value, std::string* text) {
  ContextLease context;
  context->renderer.RenderInto(value, text);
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
  EnterSyncMode();
  if (request != nullptr && request->isObject()) {
    // Restored on the way out: a handler may run a synchronous command of
    // its own (SyncCmdCall from a handler) in between.
    struct Scope {
      SyncCall* saved = t_sync_call;
      ~Scope() { t_sync_call = saved; }
    } scope;
    SyncCall call{this, request, false, nullptr};
    t_sync_call = &call;
    // A failed conversion is answered with the error reply like a posted
    // command's: an exception must not leave the library.
    Run(*request);
    if (call.replied) return call.reply;
  }
  // No reply of its own (no handler, or none queued): the oldest reply
  // waiting on the synchronous ring, if any.
  OsadLockGuard lock(&m_sync_pop_lock);
  char* text = nullptr;
  return PopSyncReply(&text) ? text : nullptr;
}

void vexCmptService::Run(const Json::Value& request) noexcept {
  try {
    // The command, and its error reply if it fails, are built in one context.
    ContextLease context;
    try {
      Dispatch(request);
    } catch (const std::exception& e) {
      try {
        PostErrorRsp(e, request);
      } catch (...) {
        // No memory left to build the error reply: it is lost as a reply
        // refused by a full ring is.
      }
    }
  } catch (...) {
    // No memory for a context: the command is lost like a reply that no
    // memory was left for. Nothing but std::exception is thrown by the
    // handlers; whatever else might come must not unwind into the worker or
    // the host.
  }
}

void vexCmptService::PostRsp(const char* text, uint32_t len) { PushReply(text, len); }

void vexCmptService::Deliver(const Json::Value& request, const std::string& text) {
  const uint32_t len = static_cast<uint32_t>(text.size());
  SyncCall* call = t_sync_call;
  if (call != nullptr && call->service == this && call->request == &request && !call->replied) {
    // The same heap text a pop from the ring would hand out; without memory
    // for it the reply is lost, as a push would lose it, and the caller gets
    // null rather than someone else's reply.
    call->replied = true;
    call->reply = MsgTextCopy(text.data(), len);
    return;
  }
  PostRsp(text.data(), len);
}

namespace {

// Fills the members every reply has. The export names are static texts of
// the command table, so the reply refers to them instead of copying them.
void FillHead(ReplyShape& shape, const ReplyHead& head, int32_t result) {
  *shape.description = Json::Value(Json::StaticString(head.export_name));
  *shape.rsp = Json::Value(head.rsp);
  *shape.result = Json::Value(result);
}

}  // namespace

void vexCmptService::PostResultRsp(int32_t result, const Json::Value& request) {
  ContextLease context;
  const Json::Value& sno = request["sno"];
  const bool with_sno = sno.isUInt();
  ReplyShape& shape = context->shapes[with_sno ? kWithSno : kPlain];
  FillHead(shape, HeadOf(request), result);
  const Json::Value& desc = request["description"];
  if (desc.isString()) *shape.description = desc;
  if (with_sno) *shape.sno = Json::Value(sno.asUInt());
  context->renderer.RenderInto(shape.value, &context->text);
  Deliver(request, context->text);
}

void vexCmptService::PostBuiltRsp(int32_t result, const Json::Value& request, Json::Value* param) {
  ContextLease context;
  ReplyShape& shape = context->shapes[param != nullptr ? kWithParam : kPlain];
  FillHead(shape, HeadOf(request), result);
  if (param == nullptr) {
    context->renderer.RenderInto(shape.value, &context->text);
    Deliver(request, context->text);
    return;
  }
  // Lent to the reply for its rendering, not copied, and handed back.
  shape.param->swap(*param);
  try {
    context->renderer.RenderInto(shape.value, &context->text);
  } catch (...) {
    shape.param->swap(*param);
    throw;
  }
  shape.param->swap(*param);
  Deliver(request, context->text);
}

void vexCmptService::PostFixedParamRsp(int32_t result, const Json::Value& request, const CmptParamMember* members,
                                       Json::Value* values, size_t count) {
  ContextLease context;
  uint32_t cmd = 0;
  FixedParam other;  // for a command number past the table: built for this reply
  FixedParam* param = &other;
  if (CmdOf(request, &cmd) && EntryOf(cmd) != nullptr) param = &context->params[cmd & 0xFFFFu];
  if (param->members != members || param->size != count) param->Build(members, count);
  for (size_t i = 0; i < count; ++i) param->leaves[i]->swap(values[i]);
  PostBuiltRsp(result, request, &param->value);
}

void vexCmptService::PostErrorRsp(const std::exception& failure, const Json::Value& request) {
  const char* what = failure.what();
  if (what == nullptr) return;
  ContextLease context;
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
  context->renderer.RenderInto(reply, &context->text);
  Deliver(request, context->text);
}
