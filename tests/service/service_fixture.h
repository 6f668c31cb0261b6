// A fixture that brings the service back to its never-started state around
// each test and puts test-only handlers into the command table.
#ifndef VEX_TESTS_SERVICE_SERVICE_FIXTURE_H_
#define VEX_TESTS_SERVICE_SERVICE_FIXTURE_H_

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "platform/osad_fault.h"
#include "service/cmpt_service.h"
#include "service/service_entry.h"
#include "service/service_test_access.h"
#include "vex/vex_service.h"

namespace service_test {

// Answers with a result reply whose result is the command number; the
// reply's description, unless the request has one, is the export name of the
// command's table entry.
inline void EchoHandler(vexCmptService& s, const Json::Value& req) {
  s.PostResultRsp(static_cast<int32_t>(req["cmd"].asUInt() & 0xFFFF), req);
}

// Reads "param"."time_interval" as unsigned before answering, as a real
// handler reads its arguments.
inline void ConvertingHandler(vexCmptService& s, const Json::Value& req) {
  uint32_t v = req["param"]["time_interval"].asUInt();
  Json::Value param(Json::objectValue);
  param["time_interval"] = v;
  s.PostBuiltRsp(0, req, &param);
}

// Builds its reply's "param" from "param"."n" and "param"."t" and answers
// with a built reply of result -3.
inline void BuiltParamHandler(vexCmptService& s, const Json::Value& req) {
  Json::Value out(Json::objectValue);
  out["n"] = req["param"]["n"].asUInt();
  out["inner"]["text"] = req["param"]["t"].asString();
  s.PostBuiltRsp(-3, req, &out);
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CmptServiceResetForTest();
    saved_ = CmptCmdTable;
    for (uint32_t i = 1; i <= CMPT_CMD_COUNT; ++i) CmptCmdTable[i].handler = EchoHandler;
    CmptCmdTable[9].handler = ConvertingHandler;
  }
  void TearDown() override {
    CmptServiceResetForTest();
    CmptCmdTable = saved_;
    osad_fault::Reset();
  }

  // Collects texts from SendMsgExport until `n` have come or `timeout_ms`
  // passed.
  static std::vector<std::string> Collect(size_t n, int timeout_ms = 3000) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      char* t = nullptr;
      if (SendMsgExport(&t)) {
        out.emplace_back(t);
        std::free(t);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return out;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(text, v, false)) << text;
    return v;
  }

  static std::string Sync(const std::string& request_text) {
    Json::Value req;
    Json::Reader r;
    EXPECT_TRUE(r.parse(request_text, req, false));
    char* t = SyncCmdCall(&req);
    if (t == nullptr) return "";
    std::string s(t);
    std::free(t);
    return s;
  }

  static void Post(const std::string& text) { RecvMsgImport(text.data(), static_cast<uint32_t>(text.size())); }

 private:
  CmptCmdTableType saved_;
};

}  // namespace service_test

#endif  // VEX_TESTS_SERVICE_SERVICE_FIXTURE_H_
