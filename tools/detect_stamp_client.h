// vexcmpt detect client --stamp: a run against a STAMP reflector, shown,
// stored and plotted as our own protocol's runs are (the same rows), with
// what only STAMP tells beside each row.
#ifndef VEX_TOOLS_DETECT_STAMP_CLIENT_H_
#define VEX_TOOLS_DETECT_STAMP_CLIENT_H_

#include <cstdint>
#include <string>

#include "emodel.h"

struct StampRunOptions {
  std::string address;  // numeric
  uint32_t port = 862;
  uint32_t client_port = 0;
  uint32_t level = 6;
  uint32_t pkt_len = 200;
  uint32_t cycles = 1;
  std::string key;
  bool json = false;
  std::string csv;
  std::string svg;
  const CodecImpairment* codec = nullptr;
  // Seconds to wait for the first reply before giving up.
  uint32_t wait_first = 3;
};

// The exit code of the run.
int StampClient(const StampRunOptions& o);

struct StampResult;
// What a STAMP result adds to its row: its --json members (",..." to append
// inside the row's object) and its text line.
std::string StampResultJsonMembers(const StampResult& r);
std::string StampResultText(const StampResult& r);

#endif  // VEX_TOOLS_DETECT_STAMP_CLIENT_H_
