// The detection's test seam: what tests, benchmarks and fuzz targets may
// reach inside a client or a server beyond their public interface. The
// library never includes this file.
#ifndef VEX_DETECT_DETECT_TEST_ACCESS_H_
#define VEX_DETECT_DETECT_TEST_ACCESS_H_

#include <cstddef>
#include <cstdint>

#include "detect/detect_client.h"
#include "detect/detect_server.h"
#include "detect/stamp_reflector.h"
#include "platform/osad_lock.h"

struct DetectTestAccess {
  // The socket, -1 for none.
  static int socket(DetectBase& b) {
    OsadLockGuard guard(&b.m_ctl_lock);
    return b.m_socket;
  }
  // Makes the object look destroyed (0) or alive again (1) to its starts.
  static void set_inited(DetectBase& b, int32_t inited) {
    OsadLockGuard guard(&b.m_ctl_lock);
    b.m_inited = inited;
  }

  // The clock: as if the object had been built `seconds` earlier; or a
  // counter frequency of 0, which makes every reading fail.
  static void age_clock(DetectBase& b, int64_t seconds) { b.m_start_time -= seconds * b.m_freq_time; }
  static void zero_frequency(DetectBase& b) { b.m_freq_time = 0; }

  static PktTimeRecord* records(DetectClient& c) { return c.m_records; }
  static PktTimeRecord* backup_records(DetectClient& c) { return c.m_backup_records; }
  // What an evaluation of the main (or backup) table would read.
  static DetectTableView table_view(DetectClient& c, bool backup) {
    return c.table_view(backup ? c.m_backup_records : c.m_records);
  }
  // Clears a table with what the receive side learnt for it, as a run does.
  static void clear_run_table(DetectClient& c, bool backup) {
    PktTimeRecord* t = backup ? c.m_backup_records : c.m_records;
    c.m_table_used[backup ? 1 : 0] = DETECT_MAX_SEQ;
    c.clear_used(t);
  }
  // The level the receive side expects, as a running level would set it.
  static void set_recv_level(DetectClient& c, uint8_t level) { c.m_level.store(level); }
  static void set_state(DetectClient& c, DetectState state) { c.m_detect_state.store(state); }
  // Sends one probe as the send thread would (on a client without a socket
  // it only records it and updates the header).
  static void send_buf(DetectClient& c, uint32_t seq) { c.send_buf(seq); }
  static void process_recv_pkt(DetectClient& c, const uint8_t* buf, size_t len) { c.process_recv_pkt(buf, len); }

  // Handles one datagram as the first socket's thread would, from `from`
  // (by default one client on 127.0.0.1).
  static int handle_probe(DetectServer& s, uint8_t* buf, int n, uint32_t recv_time,
                          const DetectPeerKey& from = DetectPeerKey::ipv4(0x7F000001u, 40000)) {
    DetectServerPart& part = s.m_parts[0];
    OsadLockGuard guard(&part.lock);
    DetectServerTally tally;
    const int echo = s.handle_datagram(part, tally, buf, n, from, recv_time);
    DetectServer::add_tally(part, tally);
    return echo;
  }
  // Probes echoed since the server thread started.
  static uint32_t echo_count(const DetectServer& s) { return s.echo_count(); }
  // Sets the options a start would set, for handle_probe without a run.
  static void set_run_options(DetectServer& s, const DetectServerOptions& o) {
    s.m_run_source_pps = o.source_pps;
    s.m_run_max_pps = o.max_pps;
    s.m_run_allow = o.allow;
    DetectServerPart& part = s.m_parts[0];
    OsadLockGuard guard(&part.lock);
    s.m_places.store(0);
    part.table.reset(o.max_clients, o.idle_seconds * 1000u, 1, kDetectTrialPlaces, &s.m_places, o.max_clients);
    part.refused.reset(kDetectRefusedSenders, 10000u, 2);
  }  // The key a start would hand the first socket's thread.
  static void set_run_key(DetectServer& s, const std::string& key) { s.m_parts[0].auth.set_key(key); }
  // A STAMP reflector ready for handle() without a socket or thread: its
  // table and caps as `o` says, keyed with `key` (empty: unauthenticated).
  static void prepare_reflector(StampReflector& r, const DetectServerOptions& o, const std::string& key) {
    r.m_mac.set_key(key.empty() ? nullptr : reinterpret_cast<const uint8_t*>(key.data()), key.size());
    r.m_source_pps = o.source_pps;
    r.m_max_pps = o.max_pps;
    r.m_allow = o.allow;
    OsadLockGuard guard(&r.m_table_lock);
    r.m_table.reset(o.max_clients, o.idle_seconds * 1000u, 1, kDetectTrialPlaces);
  }
  static OsadHmacSha256& reflector_mac(StampReflector& r) { return r.m_mac; }

};

#endif  // VEX_DETECT_DETECT_TEST_ACCESS_H_
