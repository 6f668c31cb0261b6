// The message service's hot paths, each beside its floor in the same
// process: posting a command text against an allocation and copy of it, a
// synchronous command's round trip through the frame, and command 5 against
// the floor that the match plus rendering its reply with JsonCpp sets.
//
// Every benchmark runs in rounds that Google Benchmark interleaves at random
// (7 unless --benchmark_repetitions says otherwise); the table at the end gives
// each one's min and median over its rounds and the ratio to its floor
// (ours / floor: how many times the floor's cost the frame takes).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "bench_rounds.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "vex/vex_digitmap.h"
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
    while (s->PopIn(&t)) std::free(t);
  }
  state.SetLabel("per post");
  CmptServiceResetForTest();
}
BENCHMARK(BM_RecvMsgImport100Bytes)->UseManualTime()->Iterations(2000);

// The floor of a post: the allocation and copy of the same text, its pointer
// kept in a slot, in the same batches; freed off the clock.
void BM_PostFloor100Bytes(benchmark::State& state) {
  std::string text(100, 'y');
  constexpr int kBatch = 1000;
  std::vector<char*> slots(kBatch, nullptr);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      char* copy = static_cast<char*>(std::malloc(text.size() + 1));
      std::memcpy(copy, text.c_str(), text.size() + 1);
      slots[static_cast<size_t>(i)] = copy;
      benchmark::ClobberMemory();
    }
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kBatch);
    for (char*& t : slots) {
      std::free(t);
      t = nullptr;
    }
  }
  state.SetLabel("per post");
}
BENCHMARK(BM_PostFloor100Bytes)->UseManualTime()->Iterations(2000);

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

// Command 5 and its floor share this: a map, the request, and the reply the
// command gives as a value with a writer made once (the cheapest way JsonCpp
// renders styled text), checked to render the very text the command returns.
class Cmd5 {
 public:
  explicit Cmd5(benchmark::State& state) {
    CmptServiceResetForTest();
    char map[] = "[2-9]xx|011x.T|*xx|#x.|1[2-9]xxxxxxxxx|0[1-9]x.|9[0-9]|8x";
    if (vex_digitmap_create_handle(0, map, &m_handle) != DM_CREATE_OK) {
      state.SkipWithError("map not created");
      return;
    }
    m_req = Json::Value(Json::objectValue);
    m_req["cmd"] = 5;
    m_req["param"]["handle"] = m_handle;
    m_req["param"]["input_num"] = "234";
    m_req["param"]["dm_result"]["pszNum"] = "";
    char* first = SyncCmdCall(&m_req);
    Json::Reader reader;
    if (first == nullptr || !reader.parse(first, m_reply)) {
      std::free(first);
      state.SkipWithError("no reply");
      return;
    }
    const std::string expected = first;
    std::free(first);
    m_writer.reset(Json::StreamWriterBuilder().newStreamWriter());
    std::ostringstream out;
    m_writer->write(m_reply, &out);
    out << '\n';
    if (out.str() != expected) {
      state.SkipWithError("the floor renders another text");
      return;
    }
    m_ok = true;
  }
  ~Cmd5() {
    if (m_handle >= 0) vex_digitmap_destroy_handle(m_handle);
    CmptServiceResetForTest();
  }
  Cmd5(const Cmd5&) = delete;
  Cmd5& operator=(const Cmd5&) = delete;

  bool ok() const { return m_ok; }
  Json::Value& req() { return m_req; }
  int32_t handle() const { return m_handle; }
  const Json::Value& reply() const { return m_reply; }
  Json::StreamWriter& writer() { return *m_writer; }

 private:
  int32_t m_handle = -1;
  Json::Value m_req;
  Json::Value m_reply;
  std::unique_ptr<Json::StreamWriter> m_writer;
  bool m_ok = false;
};

void BM_SyncCmdCallMatch(benchmark::State& state) {
  Cmd5 cmd(state);
  if (!cmd.ok()) return;
  for (auto _ : state) {
    char* text = SyncCmdCall(&cmd.req());
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetLabel("per command");
}
BENCHMARK(BM_SyncCmdCallMatch);

// The floor of command 5: the direct match and one JsonCpp render of its
// reply into a fresh string stream.
void BM_MatchRenderFloor(benchmark::State& state) {
  Cmd5 cmd(state);
  if (!cmd.ok()) return;
  for (auto _ : state) {
    DigitMapResult r = {};
    benchmark::DoNotOptimize(vex_digitmap_match(cmd.handle(), "234", &r));
    std::ostringstream out;
    cmd.writer().write(cmd.reply(), &out);
    out << '\n';
    std::string text = std::move(out).str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_MatchRenderFloor);

// A stricter floor: the string stream is kept from one render to the next.
void BM_MatchRenderFloorReused(benchmark::State& state) {
  Cmd5 cmd(state);
  if (!cmd.ok()) return;
  std::ostringstream kept;
  for (auto _ : state) {
    DigitMapResult r = {};
    benchmark::DoNotOptimize(vex_digitmap_match(cmd.handle(), "234", &r));
    kept.str(std::string());
    cmd.writer().write(cmd.reply(), &kept);
    kept << '\n';
    std::string text = kept.str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_MatchRenderFloorReused);

class FloorReporter : public bench_rounds::RoundsReporter {
 public:
  FloorReporter() : RoundsReporter(true) {}

  void Finalize() override {
    RoundsReporter::Finalize();
    std::printf("\nrounds interleaved at random; min and median of each\n");
    PrintTimes();
    PrintPairHeading("ours / floor (ns)", "ours min/med", "floor min/med");
    PrintTimeRatio("post 100 bytes / malloc + copy", "BM_RecvMsgImport100Bytes", "BM_PostFloor100Bytes");
    PrintTimeRatio("command 5 / match + one JsonCpp render", "BM_SyncCmdCallMatch", "BM_MatchRenderFloor");
    PrintTimeRatio("command 5 / the same, stream kept", "BM_SyncCmdCallMatch", "BM_MatchRenderFloorReused");
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bench_rounds::RunInRounds<FloorReporter>(argc, argv, 7);
}
