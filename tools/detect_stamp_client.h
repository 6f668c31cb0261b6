// vexcmpt detect client --stamp: a run against a STAMP reflector.
#ifndef VEX_TOOLS_DETECT_STAMP_CLIENT_H_
#define VEX_TOOLS_DETECT_STAMP_CLIENT_H_

#include <cstdint>
#include <string>

// Measures `cycles` 10-second cycles at `level` (1 to 6) with `pkt_len`
// bytes against the reflector at address:port, printing one row (or JSON
// object) per cycle. The exit code.
int StampClient(const std::string& address, uint32_t port, uint32_t client_port, uint32_t level, uint32_t pkt_len,
                uint32_t cycles, const std::string& key, bool json);

// The row of one result: its JSON object and its text line.
struct StampResult;
std::string StampResultJson(const StampResult& r);
std::string StampResultText(const StampResult& r);

#endif  // VEX_TOOLS_DETECT_STAMP_CLIENT_H_
