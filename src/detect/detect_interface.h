// The process-wide detection objects and the thread entries of the exports.
#ifndef VEX_DETECT_DETECT_INTERFACE_H_
#define VEX_DETECT_DETECT_INTERFACE_H_

#include <atomic>
#include <string>

#include "detect/detect_client.h"
#include "detect/detect_server.h"

// The server: null until the first vex_detect_init; then set for the rest of
// the process. The client: null until the first client start after that
// (a host that only serves never makes one); then set for good.
extern std::atomic<DetectClient*> g_detect_client;
extern std::atomic<DetectServer*> g_detect_server;

// Thread entries handed to the starts; each runs its body on the global
// object and does nothing while there is none.
void* detect_client_recv_entry(void* unused);
void* detect_client_send_entry(void* unused);
void* detect_client_send_continue_entry(void* unused);
void* detect_server_recv_entry(void* unused);

// The DSCP class of the next client start (0 to 63, or DETECT_NO_DSCP);
// that start takes it and leaves DETECT_NO_DSCP behind, so a caller that
// names no class gets the default one. VEX_DETECT_INVALID_PARAM for a class
// out of range (nothing is set). A server's class is one of its options.
int32_t detect_set_next_client_dscp(int32_t dscp);

// The key of the next client start (detect_auth.h; empty: none), taken by
// that start as the DSCP class is, so a start that names no key has none.
void detect_set_next_client_key(const std::string& key);

// A continuous run against a STAMP reflector instead of our server
// (command 17's "stamp"): the same level and length checks, the pending
// key and class taken as a client start takes them, one result per
// 10-second cycle to the first vex_detect_init's callback (its QosStat
// from the same record as our protocol's), for at most 24 hours. A
// client stop ends it. VEX_DETECT_OK without vex_detect_init, as the
// client starts answer.
int32_t detect_start_stamp_continue(const char* srv_ip, int32_t srv_port, int32_t clt_port, uint8_t level,
                                    uint32_t pkt_len);

// The normal run's five levels against a STAMP reflector (command 13's
// "stamp"): one 10-second cycle per level with 1200-byte packets, results
// 1 to 5 of 5, as detect_start_stamp_continue otherwise.
int32_t detect_start_stamp_levels(const char* srv_ip, int32_t srv_port, int32_t clt_port);

// vex_detect_start_server with the server's options (command 14's optional
// members, the host's flags); the export itself starts with the defaults.
// With options.stamp_port set, the STAMP reflector starts beside it (and
// the server's start is undone when the reflector's fails).
int32_t detect_start_server_with(int32_t srv_port, const DetectServerOptions& options);

#endif  // VEX_DETECT_DETECT_INTERFACE_H_
