// The echo server: answers every probe with its own receive time and the
// history of the probes it received last from the same client.
#ifndef VEX_DETECT_DETECT_SERVER_H_
#define VEX_DETECT_DETECT_SERVER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect_auth.h"
#include "detect/detect_base.h"
#include "detect/detect_peer_table.h"

// How a server run answers. The defaults are the plain echo server: every
// sender answered at any rate, one socket and thread.
struct DetectServerOptions {
  // Clients held at once (1 to kDetectMaxClients, over all the sockets),
  // and how long a silent one keeps its place.
  uint32_t max_clients = 1024;
  uint32_t idle_seconds = 60;
  // Probes a second answered per sender, with one second's burst; 0: no cap.
  uint32_t source_pps = 0;
  // Probes a second answered in all; 0: no cap.
  uint32_t max_pps = 0;
  // Sockets sharing the port, each with its thread (where the system can).
  uint32_t threads = 1;
  // Senders answered; empty: all.
  std::vector<DetectAllowRule> allow;
  // The DSCP class of the echoes (0 to 63); DETECT_NO_DSCP: unmarked.
  int32_t dscp = DETECT_NO_DSCP;
  // A member the caller gave could not be taken (out of range, or an allow
  // text that is no list of networks): the start answers
  // VEX_DETECT_INVALID_PARAM once the checks every start makes have passed.
  bool malformed = false;
  // The deployment's key (detect_auth.h); empty: probes are not
  // authenticated. With a key only probes carrying its tag are answered.
  std::string key;
  // The port of the STAMP reflector beside the server (stamp_reflector.h);
  // -1: none.
  int32_t stamp_port = -1;
};

// A per-sender cap no client of this library reaches: the fastest level (6,
// 200-byte probes) sends 5,243 probes a second, up to about 5,800 in a
// second that catches up on a late one; this is over 1.5 times that.
constexpr uint32_t kDetectSourcePpsCap = 9000;

// The most sockets (and threads) one server runs.
constexpr uint32_t kDetectServerMaxThreads = 16;

// True when a start takes these options (each in its range).
bool detect_server_options_valid(const DetectServerOptions& o);

// What the server did for one client, as counted since it took its place.
struct DetectClientCount {
  DetectPeerKey key;
  uint32_t echoed = 0;
  uint32_t capped = 0;
  uint32_t not_allowed = 0;
  uint32_t table_full = 0;
};

// The refused senders the server keeps counts for, besides its clients; a
// sender refused while these are all live is counted in the totals only.
constexpr uint32_t kDetectRefusedSenders = 64;

// What the server refused since the start: probes from senders outside the
// allow list, from new senders while the table was full (of them, those
// from senders that had shown a client's rate while every client kept one),
// and probes over the total cap (also counted as capped for their client).
struct DetectRefusedCount {
  uint64_t not_allowed = 0;
  uint64_t table_full = 0;
  uint64_t full_at_rate = 0;
  uint64_t over_total = 0;
  // Probes without the right tag while the run has a key.
  uint64_t not_authenticated = 0;
};

// The server's totals since the start, read without holding up the echoes.
struct DetectServerTotals {
  uint64_t received = 0;  // datagrams read from the sockets
  uint64_t echoed = 0;
  uint64_t capped = 0;  // over a sender's cap or the total cap
  DetectRefusedCount refused;
  uint32_t clients = 0;  // held now
  uint32_t threads = 0;  // sockets of the running run; 0 when stopped
};

class DetectServer;

// What one socket's thread did with one batch, added to its part's totals
// once the batch is done (one atomic addition a figure, not one a probe).
struct DetectServerTally {
  uint64_t echoed = 0;
  uint64_t capped = 0;
  uint64_t not_allowed = 0;
  uint64_t table_full = 0;
  uint64_t full_at_rate = 0;
  uint64_t over_total = 0;
  uint64_t not_authenticated = 0;
};

// One socket of the server with its thread, its clients and its counts.
// The kernel keeps each sender on one socket, so each socket's thread
// keeps its clients' tables alone; the limit on clients is the server's,
// counted over all the sockets' tables (DetectServer::m_places).
struct DetectServerPart {
  DetectServer* server = nullptr;
  int sock = -1;
  OSAD_PthreadId thread = 0;
  bool joinable = false;
  // Held by the part's thread while it handles a batch, by readers of the
  // table for one slice, and by another part's thread that asks this one's
  // table for a place (never two parts' locks at once).
  OSAD_Mutex lock = OSAD_MUTEX_INITIALIZER;
  DetectPeerTable table VEX_GUARDED_BY(lock);
  // Senders refused by the allow list or a full table, with their counts
  // (they take no place in `table`).
  DetectPeerTable refused VEX_GUARDED_BY(lock);
  // The first refusal of the run by a table full of senders at a client's
  // rate is traced; the others are counted.
  bool full_at_rate_said VEX_GUARDED_BY(lock) = false;
  std::atomic<uint64_t> received{0};
  std::atomic<uint32_t> echo_count{0};
  std::atomic<uint64_t> capped{0};
  std::atomic<uint64_t> not_allowed{0};
  std::atomic<uint64_t> table_full{0};
  std::atomic<uint64_t> full_at_rate{0};
  std::atomic<uint64_t> over_total{0};
  std::atomic<uint64_t> not_authenticated{0};
  // The run's key, for this part's thread alone.
  DetectAuth auth;
};

class DetectServer : public DetectBase {
 public:
  DetectServer();
  ~DetectServer();

  // Creates the one server on the first call; later calls return it.
  static DetectServer* get_instance();

  // Binds `port` (low 16 bits; 0 lets the system choose) and starts a thread
  // running `thread_entry(this)`, plus one thread of its own per further
  // socket. VEX_DETECT_OK, or VEX_DETECT_NOT_INIT, _ALREADY_STARTED,
  // _SOCKET_FAILED, _BIND_FAILED (also when the port is held by any other
  // socket, shared or not), _THREAD_FAILED, or _INVALID_PARAM for options
  // out of range (detect_server_options_valid) or a class the system
  // refuses. Each socket takes both families where the system has IPv6 and
  // echoes a probe in the family it came in.
  int32_t start_server(int32_t port, OSAD_ThreadEntry thread_entry) VEX_EXCLUDES(m_ctl_lock);
  int32_t start_server(int32_t port, OSAD_ThreadEntry thread_entry, const DetectServerOptions& options)
      VEX_EXCLUDES(m_ctl_lock);
  // Ends the run and waits for the threads to leave; a no-op when stopped.
  void stop_server() VEX_EXCLUDES(m_ctl_lock);
  // The server thread's body (the first socket's).
  void server_recv_thread();
  // The body of the thread of a further socket.
  void serve_part(DetectServerPart& part);

  // Probes echoed since the server threads started. Any thread.
  uint32_t echo_count() const;
  // Sockets (and threads) of the running run; 1 when more were asked for
  // but the system cannot share a port among them.
  uint32_t running_threads() VEX_EXCLUDES(m_ctl_lock);
  // The clients held now with their counts, then the refused senders with
  // theirs (a sender can be in both), and the refusals of the run. The
  // clients are copied a slice at a time, so a large table never holds the
  // echoes up for long.
  std::vector<DetectClientCount> client_counts() VEX_EXCLUDES(m_ctl_lock);
  DetectRefusedCount refused_count() const;
  // Admits one STAMP test packet from `from` by the rules of the running
  // run: the first socket's table (a STAMP sender takes a place as a client
  // does), the allow list and the caps, its refusals counted in the same
  // totals. True with the session's own next sequence number (the replies
  // sent to it so far) in *seq. The reflector's thread.
  bool admit_stamp(const DetectPeerKey& from, uint32_t now, uint32_t* seq);
  // Every total of the run, from counters that need no lock. Any thread.
  DetectServerTotals totals() const;

 private:
  friend struct DetectTestAccess;

  // Turns the datagram of `n` bytes in `buf` from `from` into its echo in
  // place: stamps it with `recv_time`, marks it as an echo, copies in its
  // client's history and records it there. Returns the echo's length, or 0
  // when the datagram is no probe, already an echo, or refused (it is then
  // neither echoed nor recorded). Every datagram a socket reads passes
  // here, one at a time.
  int handle_probe(DetectServerPart& part, DetectServerTally& tally, uint8_t* buf, int n, const DetectPeerKey& from,
                   uint32_t recv_time) VEX_REQUIRES(part.lock);
  // The sender's client entry, or null (counted) when it is not served.
  DetectPeer* admit(DetectServerPart& part, DetectServerTally& tally, const DetectPeerKey& from, uint32_t now)
      VEX_REQUIRES(part.lock);
  // handle_probe behind the run's key: a probe without its tag is counted
  // and dropped before it is admitted, and an echo is signed.
  int handle_datagram(DetectServerPart& part, DetectServerTally& tally, uint8_t* buf, int n,
                      const DetectPeerKey& from, uint32_t recv_time) VEX_REQUIRES(part.lock);
  // Takes the sender's and the total cap's token for one probe; false
  // (counted) when it is over either.
  bool take_rate(DetectServerPart& part, DetectServerTally& tally, DetectPeer& peer, uint32_t now)
      VEX_REQUIRES(part.lock);
  // A sender of `part` earned a place while every place of the server was
  // taken: the first other part with a client no longer at a client's rate
  // gives that place up.
  void find_place_for(const DetectServerPart& part, uint32_t now);
  // Adds a batch's tally to its part's totals.
  static void add_tally(DetectServerPart& part, const DetectServerTally& tally);
  // Counts a refused probe for its sender in the refused table.
  void note_refused(DetectServerPart& part, const DetectPeerKey& from, uint32_t now, bool not_allowed)
      VEX_REQUIRES(part.lock);
  // Takes one probe's share of the total cap.
  bool take_total(uint32_t now) VEX_EXCLUDES(m_total_lock);
  // The socket of part `index`, created when there is none; -1 when that
  // fails. Bound to `port`, sharing it with the other parts when `shared`;
  // false when the bind fails.
  int part_socket(uint32_t index) VEX_REQUIRES(m_ctl_lock);
  bool bind_part_socket(int sock, uint32_t port, bool shared);
  // Opens and binds the sockets of `count` parts and readies the tables;
  // a detection result code.
  int32_t open_parts(uint32_t port, uint32_t count) VEX_REQUIRES(m_ctl_lock);
  int32_t bind_parts(uint32_t port, uint32_t count) VEX_REQUIRES(m_ctl_lock);
  void reset_tables(uint32_t count) VEX_REQUIRES(m_ctl_lock);
  int32_t start_threads(OSAD_ThreadEntry thread_entry) VEX_REQUIRES(m_ctl_lock);
  void close_parts() VEX_REQUIRES(m_ctl_lock);
  // Clears the run flag, wakes and joins every thread of the run and closes
  // its sockets.
  void halt_run() VEX_REQUIRES(m_ctl_lock);

  DetectServerOptions m_options VEX_GUARDED_BY(m_ctl_lock);
  // The options of the running run: set by a start before any of its
  // threads exists, read by them only.
  uint32_t m_run_source_pps = 0;
  uint32_t m_run_max_pps = 0;
  std::vector<DetectAllowRule> m_run_allow;
  std::atomic<uint32_t> m_part_count{1};
  DetectServerPart m_parts[kDetectServerMaxThreads];

  // The clients held by all the parts' tables, against the run's limit.
  std::atomic<uint32_t> m_places{0};

  OSAD_Mutex m_total_lock = OSAD_MUTEX_INITIALIZER;
  DetectRateBucket m_total_bucket VEX_GUARDED_BY(m_total_lock);
};

#endif  // VEX_DETECT_DETECT_SERVER_H_
