// The message service's two hot paths: posting a command text, and a
// synchronous command's round trip through the frame.
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_service.h"

namespace {

void TrivialHandler(vexCmptService& s, const Json::Value& req) { s.PostResultRsp(0, req); }

// A post costs one allocation, one copy and the slot reservation. The object
// has no worker here, so the ring is drained between batches, off the clock.
void BM_RecvMsgImport100Bytes(benchmark::State& state) {
  CmptServiceResetForTest();
  ProcessRecvMsg("{}");  // creates the object, starts no worker
  vexCmptService* s = g_cmpt_service.load();
  std::string text = R"({"cmd":5,"param":{"handle":0,"input_num":"0123456789","dm_result":{"pszNum":""}},"x":")";
  text.resize(99, 'y');
  text += "}";
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) RecvMsgImport(text.data(), static_cast<uint32_t>(text.size()));
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kBatch);
    char* t = nullptr;
    while (s->m_queue.PopIn(&t)) std::free(t);
  }
  state.SetLabel("per post");
  CmptServiceResetForTest();
}
BENCHMARK(BM_RecvMsgImport100Bytes)->UseManualTime()->Iterations(2000);

void BM_SyncCmdCallRoundTrip(benchmark::State& state) {
  CmptServiceResetForTest();
  CmptCmdHandler saved = CmptCmdTable[4].handler;
  CmptCmdTable[4].handler = TrivialHandler;
  Json::Value req(Json::objectValue);
  req["cmd"] = 4;
  req["sno"] = 12;
  req["param"]["handle"] = 0;
  for (auto _ : state) {
    char* reply = SyncCmdCall(&req);
    benchmark::DoNotOptimize(reply);
    std::free(reply);
  }
  CmptCmdTable[4].handler = saved;
  CmptServiceResetForTest();
}
BENCHMARK(BM_SyncCmdCallRoundTrip);

}  // namespace

BENCHMARK_MAIN();
