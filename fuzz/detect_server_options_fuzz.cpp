// Arbitrary "param" objects of command 14 (the server start and its
// optional members) through the command, on a server of its own port.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "detect/detect_interface.h"
#include "vex/vex_detect.h"
#include "vex/vex_service.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vex_detect_init(nullptr);
  // The error replies' standard-output line would flood the fuzzer's log.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value param;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errs;
  const char* text = reinterpret_cast<const char*>(data);
  try {
    if (!reader->parse(text, text + size, &param, &errs)) return 0;
  } catch (const std::exception&) {
    return 0;  // nested past the reader's limit
  }
  // The port is the system's choice, whatever the input names: a fuzzer
  // must not take ports of its own choosing.
  if (param.isObject()) param["server_port"] = 0;
  Json::Value req;
  req["cmd"] = 14;
  req["param"] = param;
  char* reply = SyncCmdCall(&req);
  if (reply == nullptr) __builtin_trap();
  Json::Value r;
  const std::string reply_text(reply);
  std::free(reply);
  if (!reader->parse(reply_text.data(), reply_text.data() + reply_text.size(), &r, &errs)) __builtin_trap();
  const int result = r["result"].asInt();
  // A start that went ahead holds no more than the server can.
  DetectServer* server = g_detect_server.load();
  if (result == VEX_DETECT_OK && server->totals().clients > kDetectMaxClients) __builtin_trap();
  vex_detect_stop_server();
  return 0;
}
