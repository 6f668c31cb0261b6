// A minimal host of the JSON message service: starts it, posts commands,
// collects the replies, stops it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <json/json.h>
#include <vex/vex_cmpt.h>

int main() {
  if (ServiceStartup() != 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const std::string commands[] = {
      R"({"cmd":3,"sno":1,"param":{"type":0,"digit_map":"[2-9]xxxxxxx|911"}})",
      R"({"cmd":5,"param":{"handle":0,"input_num":"911","dm_result":{"pszNum":""}}})",
      R"({"cmd":4,"sno":3,"param":{"handle":0}})",
  };
  for (const std::string& c : commands) RecvMsgImport(c.data(), static_cast<uint32_t>(c.size()));

  // The worker answers one command per 5 ms pass.
  int replies = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (replies < 3 && std::chrono::steady_clock::now() < deadline) {
    char* text = nullptr;
    if (!SendMsgExport(&text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::fputs(text, stdout);
    std::free(text);
    ++replies;
  }

  // A synchronous command returns its reply at once.
  Json::Value request;
  request["cmd"] = 2;
  request["description"] = "sync stop";
  if (char* reply = SyncCmdCall(&request)) {
    std::fputs(reply, stdout);
    std::free(reply);
    ++replies;
  }
  ServiceShutDown();
  return replies == 4 ? 0 : 1;
}
