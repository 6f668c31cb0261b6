// The two usage exports and their commands.
#include <json/json.h>

#include "service/cmpt_service.h"
#include "sysusage/sys_usage.h"
#include "vex/vex_usage.h"

int32_t VEX_CALL vex_cmpt_get_cpu_usage(uint32_t time_interval, uint64_t* cpu_usage) {
  if (cpu_usage == nullptr) return 1;
  SysTimerEvent timer;  // one per call: the function keeps no shared state
  return SysMeasureCpuUsage(time_interval, cpu_usage, SysRealSources(&timer));
}

int32_t VEX_CALL vex_cmpt_get_meomory_usage(uint32_t time_interval, uint64_t* memory_usage) {
  return SysMeasureMemoryUsage(time_interval, memory_usage, SysRealSources(nullptr));
}

void vexCmptService::CmdCpuUsage(vexCmptService& s, const Json::Value& req) {
  const uint32_t time_interval = req["param"]["time_interval"].asUInt();
  uint64_t usage = 0;
  const int32_t result = vex_cmpt_get_cpu_usage(time_interval, &usage);
  Json::Value param(Json::objectValue);
  param["cpu_usage"] = Json::Value(static_cast<Json::UInt64>(usage));
  s.PostBuiltRsp(result, req, "vex_cmpt_get_cpu_usage", &param);
}

void vexCmptService::CmdMemoryUsage(vexCmptService& s, const Json::Value& req) {
  const uint32_t time_interval = req["param"]["time_interval"].asUInt();
  uint64_t usage = 0;
  const int32_t result = vex_cmpt_get_meomory_usage(time_interval, &usage);
  Json::Value param(Json::objectValue);
  param["memory_usage"] = Json::Value(static_cast<Json::UInt64>(usage));
  s.PostBuiltRsp(result, req, "vex_cmpt_get_meomory_usage", &param);
}
