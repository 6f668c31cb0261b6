// The component service: parses command texts, dispatches them through the
// command table and queues the replies.
#ifndef VEX_SERVICE_CMPT_SERVICE_H_
#define VEX_SERVICE_CMPT_SERVICE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <json/json.h>

#include "platform/osad_lock.h"
#include "service/cmpt_commands.h"
#include "service/service_locks.h"
#include "service/vex_service.h"

// One member of a handler-built reply's "param": a member of "param" itself
// (`inner` null), or member `inner` of its object member `name`.
struct CmptParamMember {
  const char* name;
  const char* inner;
};

// The most members a fixed "param" list may name.
constexpr size_t CMPT_PARAM_MEMBERS_MAX = 8;

// Whether the dispatch runs a handler for `request` (an object): its "cmd"
// reads as unsigned and its low 16 bits name an entry with a handler. A host
// that counts the replies it is owed asks this rather than reading "cmd" in
// a way of its own.
bool CmptRequestRunsCommand(const Json::Value& request);

class vexCmptService : public vexService {
 public:
  vexCmptService();
  ~vexCmptService() override;

  void ProcessMsg(const char* text) override;
  char* SyncCmd(const Json::Value* request) override;
  uint32_t GetMsgId(uint32_t cmd) override { return (cmd & 0xFFFFu) | 0x120000u; }

  // Queues a result reply: "description" (the request's when it is a string,
  // else the export name of the request's command), "rsp", "result" and
  // "sno" when the request's "sno" is an unsigned 32-bit integer.
  void PostResultRsp(int32_t result, const Json::Value& request);
  // Queues a handler-built reply: "description" (the export name of the
  // request's command), "rsp", "result" and, when `param` is given, "param".
  // `*param` is lent to the reply while it is rendered, not copied, and is
  // as it was afterwards. No "sno".
  void PostBuiltRsp(int32_t result, const Json::Value& request, Json::Value* param);
  // The same for a command whose "param" always has the same members: a
  // static list of them (no path inside another), and their values in that
  // order, one for each, which the lists' common length makes the compiler
  // check. The reply holds those members and no other; the object is built
  // once per reply context and command and refilled, so a frequent reply
  // allocates no node. `values` are left with unspecified contents.
  template <size_t N>
  void PostBuiltRsp(int32_t result, const Json::Value& request, const CmptParamMember (&members)[N],
                    Json::Value (&&values)[N]) {
    static_assert(N >= 1 && N <= CMPT_PARAM_MEMBERS_MAX, "a fixed param names 1 to CMPT_PARAM_MEMBERS_MAX members");
    PostFixedParamRsp(result, request, members, values, N);
  }
  // Queues a rendered reply on the synchronous ring while the sync mode is
  // set, else on the asynchronous one.
  void PostRsp(const char* text, uint32_t len);
  // Queues the error reply for a failed conversion and writes its line to
  // standard output.
  void PostErrorRsp(const std::exception& failure, const Json::Value& request);

  // Signalled when the service is shut down, so that a command waiting out a
  // window on any thread (commands 9 and 10) ends early and the worker can
  // stop; cleared when a start clears the stop flag. Null when it could not
  // be created: the windows then run to their end as before.
  OSAD_Event* stop_event() const { return m_stop_event; }
  void SignalStop() { OSAD_EventSet(m_stop_event); }
  void ClearStop() { OSAD_EventReset(m_stop_event); }

 private:
  // Runs the handler of `request` (an object); exceptions pass through.
  // False when the command has no handler or its number cannot be read.
  bool Dispatch(const Json::Value& request);
  // Dispatch, with a failed conversion answered by the error reply; nothing
  // thrown leaves it.
  void Run(const Json::Value& request) noexcept;
  // Queues the rendered reply of `request`. The first reply of the request
  // that a SyncCmd runs on this thread goes back to that SyncCmd's caller
  // directly; every other reply is queued as PostRsp does.
  void Deliver(const Json::Value& request, const std::string& text);
  void PostFixedParamRsp(int32_t result, const Json::Value& request, const CmptParamMember* members,
                         Json::Value* values, size_t count);
  // Host threads may call SyncCmdCall at once; the synchronous ring has one
  // reader at a time. Guards the pops of the synchronous pair's outbound ring
  // (its pushes hold that queue's own lock); a leaf: no lock is taken under it.
  OSAD_Mutex m_sync_pop_lock VEX_ACQUIRED_AFTER(g_create_lock, g_notify_lock) = OSAD_MUTEX_INITIALIZER;
  OSAD_Event* const m_stop_event;
};

// A writer with its stream, kept for many renderings: building a writer and
// its settings costs more than rendering a reply, and so does a new string
// stream. Renders into a text of the caller's, which keeps its capacity. One
// user at a time.
class CmptRenderer {
 public:
  CmptRenderer();
  CmptRenderer(const CmptRenderer&) = delete;
  CmptRenderer& operator=(const CmptRenderer&) = delete;

  // Replaces `*text` by the rendering CmptRenderInto gives.
  void RenderInto(const Json::Value& value, std::string* text);

 private:
  // An output stream's buffer that appends to the caller's text.
  class TextSink : public std::streambuf {
   public:
    void Target(std::string* text) { m_text = text; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string* m_text = nullptr;
  };

  std::unique_ptr<Json::StreamWriter> m_writer;
  TextSink m_sink;
  std::ostream m_out;
};

// Renders a reply or notification exactly as the host expects it: JsonCpp's
// styled writer (tab indentation, " : ", final line feed), as
// Json::Value::toStyledString gives it. The Into form replaces `*text` and
// reuses its capacity.
std::string CmptRender(const Json::Value& value);
void CmptRenderInto(const Json::Value& value, std::string* text);

#endif  // VEX_SERVICE_CMPT_SERVICE_H_
