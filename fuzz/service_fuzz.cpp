// Arbitrary bytes as command texts: through ProcessRecvMsg, and, when they
// parse, through SyncCmdCall. The command table holds handlers that read
// "param" the way real ones do, so the frame's dispatch, conversions and error
// replies are what is exercised (each subsystem fuzzes its own handlers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "service/cmpt_service.h"
#include "vex/vex_service.h"

namespace {

void ReadingHandler(vexCmptService& s, const Json::Value& req) {
  const Json::Value& p = req["param"];
  uint32_t a = p["a"].asUInt();
  int32_t b = p["b"].asInt();
  std::string c = p["c"].asString();
  Json::Value param(Json::objectValue);
  param["a"] = a;
  param["b"] = b;
  param["c"] = c;
  if (a % 2 == 0) {
    s.PostBuiltRsp(b, req, &param);
  } else {
    s.PostResultRsp(b, req);
  }
}

void Drain() {
  char* t = nullptr;
  while (SendMsgExport(&t)) std::free(t);
  Json::Value none;
  while ((t = SyncCmdCall(&none)) != nullptr) std::free(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (uint32_t i = 1; i <= CMPT_CMD_COUNT; ++i) CmptCmdTable[i].handler = ReadingHandler;
  // The error replies' standard-output line would flood the fuzzer's log.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ProcessRecvMsg(text.c_str());
  RecvMsgImport(text.data(), static_cast<uint32_t>(text.size()));

  // The harness's own parse throws, as the library's did, for a text nested
  // past the reader's stack limit; only the library must not.
  Json::Value request;
  bool parsed = false;
  try {
    Json::Reader reader(Json::Features::strictMode());
    parsed = reader.parse(text, request, false);
  } catch (const std::exception&) {
  }
  if (parsed) std::free(SyncCmdCall(&request));
  Drain();
  return 0;
}
