// The command table: the one list of commands, their handlers and the exports
// they call.
#include <array>
#include <iterator>

#include "service/cmpt_service.h"

namespace {

constexpr CmptCmdEntry kCommands[] = {
    {0, nullptr, ""},
    {1, &vexCmptService::CmdLogStart, "vex_cmpt_log_start"},
    {2, &vexCmptService::CmdLogStop, "vex_cmpt_log_stop"},
    {3, &vexCmptService::CmdDigitmapCreate, "vex_digitmap_create_handle"},
    {4, &vexCmptService::CmdDigitmapDestroy, "vex_digitmap_destroy_handle"},
    {5, &vexCmptService::CmdDigitmapMatch, "vex_digitmap_match"},
    {6, &vexCmptService::CmdCertOverdue, "vex_cmpt_check_certificate_overdue"},
    {7, &vexCmptService::CmdCertVerify, "vex_cmpt_verify_certificate"},
    {8, &vexCmptService::CmdSetLogParams, "vex_cmpt_set_log_params"},
    {9, &vexCmptService::CmdCpuUsage, "vex_cmpt_get_cpu_usage"},
    {10, &vexCmptService::CmdMemoryUsage, "vex_cmpt_get_meomory_usage"},
    {11, &vexCmptService::CmdDetectInit, "vex_detect_init"},
    {12, &vexCmptService::CmdDetectUninit, "vex_detect_uninit"},
    {13, &vexCmptService::CmdDetectStartClient, "vex_detect_start_client"},
    {14, &vexCmptService::CmdDetectStartServer, "vex_detect_start_server"},
    {15, &vexCmptService::CmdDetectStopClient, "vex_detect_stop_client"},
    {16, &vexCmptService::CmdDetectStopServer, "vex_detect_stop_server"},
    {17, &vexCmptService::CmdDetectStartContinue, "vex_detect_start_client_continue"},
    {18, &vexCmptService::CmdDetectStopContinue, "vex_detect_stop_client_continue"},
    {19, nullptr, ""},
};

// Every entry sits at its own number, and exactly the commands 1 to
// CMPT_CMD_COUNT have a name. (Whether a handler is null is not a constant
// expression in every build, sanitized ones notably; a test checks those.)
constexpr bool WellFormed() {
  for (uint32_t i = 0; i < std::size(kCommands); ++i) {
    const CmptCmdEntry& e = kCommands[i];
    const bool command = i >= 1 && i <= CMPT_CMD_COUNT;
    if (e.cmd != i || e.export_name == nullptr || (e.export_name[0] != '\0') != command) return false;
  }
  return true;
}

static_assert(std::size(kCommands) == CMPT_CMD_TABLE_SIZE, "one entry per command, and one on either side");
static_assert(WellFormed(), "entry i is command i, with a name for commands 1 to CMPT_CMD_COUNT only");

}  // namespace

CmptCmdTableType CmptCmdTable = std::to_array(kCommands);
