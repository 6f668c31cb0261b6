#include "service_access.h"

#include <cstring>

#include "service/cmpt_commands.h"
#include "service/cmpt_service.h"

bool ServiceAnswers(const Json::Value& request) { return CmptRequestRunsCommand(request); }

uint32_t ServiceCommandOf(const char* export_name) {
  for (const CmptCmdEntry& e : kCmptCommands) {
    if (std::strcmp(e.export_name, export_name) == 0) return e.cmd;
  }
  return 0;
}
