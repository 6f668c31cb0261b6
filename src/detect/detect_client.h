// The probing client: its send thread paces probes at a level's byte rate and
// records their send times; its receive thread stores the echoes' times; the
// send thread evaluates each level or cycle into a QosStat for the callback.
#ifndef VEX_DETECT_DETECT_CLIENT_H_
#define VEX_DETECT_DETECT_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "detect/detect_auth.h"
#include "detect/detect_base.h"
#include "detect/detect_pkt.h"
#include "detect/detect_result.h"
#include "vex/vex_detect.h"

// Send and receive times of one probe. Each field is written by one thread
// and read by the other, whole, without a lock; 0 means "not known", so a
// real time of 0 is stored as 1.
struct PktTimeRecord {
  std::atomic<uint32_t> valid_flag;
  std::atomic<uint32_t> client_send_time;
  std::atomic<uint32_t> server_recv_time;
  std::atomic<uint32_t> client_recv_time;
};
static_assert(sizeof(PktTimeRecord) == 16, "a time record is four 32-bit fields");

// The microsecond send and return times of one probe, beside its record:
// the same clock (DetectBase::get_runtime_win) read at the same moments as
// the milliseconds, so that a round trip below a millisecond is not lost to
// truncation. 0 means "not known", as in the record.
struct PktTimeUs {
  std::atomic<uint32_t> send_us;
  std::atomic<uint32_t> recv_us;
};
static_assert(sizeof(PktTimeUs) == 8, "two 32-bit times per probe");

// The bucket of a round trip of `rtt_us` microseconds (DETECT_RTT_BOUNDS for
// one above every bound).
uint32_t detect_rtt_bucket(uint32_t rtt_us);

// One result's one-way delay (half the round trip) in microseconds, over
// every probe of the level or cycle whose echo came back: the delay part
// of its DetectResult, a host's finer view of what avg_delay says in whole
// milliseconds.
struct DetectDelayUs {
  uint32_t samples;       // probes whose echo came back; 0: no figures
  uint32_t mean_us;
  uint32_t min_us;
  uint32_t median_us;
  uint32_t p95_us;  // nearest rank: the smallest value at or above 95 %
  // The largest of the seconds' means, beside max_delay (which is the
  // largest mean of the valid seconds in whole ms).
  uint32_t max_second_us;
  // The same probes' round trips, per bucket, and their sum.
  uint32_t rtt_counts[DETECT_RTT_BOUNDS + 1];
  uint64_t rtt_sum_us;
};

// Whole-field reads and writes of a record; no ordering is needed between
// the fields (an echo that lands during an evaluation may count or not).
inline uint32_t rec_get(const std::atomic<uint32_t>& f) { return f.load(std::memory_order_relaxed); }
inline void rec_set(std::atomic<uint32_t>& f, uint32_t v) { f.store(v, std::memory_order_relaxed); }

constexpr uint32_t DETECT_LEVEL_NUM = 6;
constexpr uint32_t DETECT_NORMAL_LEVELS = 5;
// Bytes per second of each level; the normal run uses the first five.
constexpr uint32_t DETECT_LEVEL_RATES[DETECT_LEVEL_NUM] = {65536, 131072, 196608, 262144, 524288, 1048576};
constexpr uint32_t DETECT_CONTINUE_CYCLES = 8640;  // 24 hours of 10-second cycles
constexpr uint32_t DETECT_SECONDS_PER_LEVEL = 10;  // seconds of probes per level or cycle
constexpr uint32_t DETECT_TAIL_PROBES = 3;         // after a normal level, to bring back the history
// Probe lengths that the continuous start accepts; shorter ones could not
// carry the header and its history, longer ones not fit the header buffer.
constexpr uint32_t DETECT_MIN_PKT_LEN = 200;

// Burst sending. Below DETECT_BURST_PPS a probe is followed by its own gap
// of at least 1 ms; from there on 1 ms sleeps cannot space single probes any
// more, so they go in small groups between 1 ms sleeps. The group shape
// changes at these rates so that a second's groups and sleeps fit into its
// 1000 ms: groups of 3 (with a sleep after the second probe) up to
// DETECT_BURST_PAIRS_PPS, pairs up to DETECT_BURST_FIVES_PPS, groups of 5
// (a sleep after the third) up to DETECT_BURST_WIDE_PPS, and from there
// groups of pps / DETECT_BURST_PPS + 1 probes.
constexpr uint32_t DETECT_BURST_PPS = 900;
constexpr uint32_t DETECT_BURST_PAIRS_PPS = 1350;
constexpr uint32_t DETECT_BURST_FIVES_PPS = 1800;
constexpr uint32_t DETECT_BURST_WIDE_PPS = 2250;
// Probes handed to the system in one call at most; a longer group (only
// probes far shorter than any real run's reach one) takes several calls.
constexpr uint32_t DETECT_SEND_BATCH = 16;

// Two consecutive probes give a jitter sample only when both their sending
// and their arrival at the server lie at most this far apart: a wider gap is
// a stalled sender or a clock jump, not jitter.
constexpr uint32_t DETECT_JITTER_MAX_GAP_MS = 3000;
// What a second or a level without usable data reports: a delay and jitter
// beyond anything a real path shows, and total loss.
constexpr int32_t DETECT_WORST_MS = 10000;
constexpr int32_t DETECT_WORST_LOSS_PCT = 100;

// Probes per second of a level: truncated in the normal run, rounded up in
// the continuous run; never 0.
uint32_t detect_pps(uint8_t level, uint32_t pkt_len, bool continuous);
// The starting gap between two paced probes, ms.
inline uint32_t detect_interval(uint32_t pps) { return pps == 0 ? 1000 : 1000 / pps; }
// The gap of the next paced second after one that lasted `elapsed` ms.
uint32_t detect_adapt_interval(uint32_t interval, uint32_t elapsed);

// How a burst second sends its probes: `groups` groups of `per_group`
// probes, each group with its 1 ms sleeps, then `leftovers` single probes.
struct DetectBurstPlan {
  uint32_t groups;
  uint32_t per_group;
  uint32_t mid_sleep_after;  // a 1 ms sleep after this many probes of a group (0: none)
  uint32_t leftovers;
};
DetectBurstPlan detect_burst_plan(uint32_t pps);

// The handshake carried in the probe flags; it has no other effect on
// sending or on the statistics. Only these transitions exist, and after
// kStopped the state stays there for the life of the object.
enum class DetectState : int32_t {
  kNew = 0,         // constructed
  kStartSent = 1,   // a start went ahead: PKT_FLAG_START in every probe
  kStartAcked = 2,  // an echo of a start probe came back: PKT_FLAG_START_ACK
  kEndSent = 3,     // a normal level ended after the ack: PKT_FLAG_END
  kEndAcked = 4,    // an echo carrying PKT_FLAG_END came back
  kStopped = 5,     // a stop, or the end of a run
};

// Clamps a probe length to what the header buffer can send.
uint32_t detect_clamp_pkt_len(uint32_t pkt_len);

// What a live progress line shows; see DetectClient::progress.
struct DetectProgress {
  bool running;
  uint32_t current_level;  // 1 to 6; 0 before the first probe
  uint32_t total_level;    // 5 in a normal run, 6 in a continuous run
  uint32_t elapsed_seconds;  // since the run started
  uint32_t probes_sent;      // since the run started
  uint32_t echoes_received;  // echoes of this run's probes, since it started
};

// Where the evaluation finds one table's probes: their times, and what the
// receive side learnt from the echoes' histories and duplicates.
struct DetectTableView {
  const PktTimeRecord* rec;
  const PktTimeUs* us;
  // Per echoed probe j: 1 + the first seq its echo's history reaches (0:
  // none): the server had every probe it received from there up to j in
  // that history (from the lowest seq below j the echo lent to this table,
  // or from 0 when it lent one to the previous cycle's).
  const std::atomic<uint32_t>* history_from;
  // 1 + the first seq of this table that echoes of the next cycle's table
  // reach in their history (0: none), to the table's end.
  uint32_t tail_from;
  uint32_t duplicates;  // echoes after a probe's first
};

// Room for one evaluation's ranked values and each probe's fate.
struct DetectEvalScratch {
  uint32_t values[DETECT_MAX_SEQ];
  uint8_t fate[DETECT_MAX_SEQ];
  uint8_t late[DETECT_MAX_SEQ];
};

class DetectClient : public DetectBase {
 public:
  explicit DetectClient(DetectEventCallback fun_callback);
  ~DetectClient();

  // Creates the one client with `fun_callback` on the first call; later
  // calls return it and ignore their argument.
  static DetectClient* get_instance(DetectEventCallback fun_callback);

  // Sets the level index and probe length of the next run. Ignored while a
  // run is active, so a refused start cannot change a running run.
  void set_level(uint8_t level, uint32_t pkt_len) VEX_EXCLUDES(m_ctl_lock);

  // Starts a run whose threads run `send_entry(this)` and `recv_entry(this)`.
  // With `level` 0 to 5 the level and length are taken over first, but only
  // when the start goes ahead. VEX_DETECT_OK or one of the start errors.
  // `srv_ip` is an IPv4 text (converted as ever, even when it is none) or
  // an IPv6 literal; `dscp` marks the probes (DETECT_NO_DSCP: unmarked).
  int32_t start_client(const char* srv_ip, int32_t srv_port, int32_t clt_port, OSAD_ThreadEntry send_entry,
                       OSAD_ThreadEntry recv_entry, int level = -1, uint32_t pkt_len = 0,
                       int32_t dscp = DETECT_NO_DSCP, const std::string* key = nullptr)
      VEX_EXCLUDES(m_ctl_lock);
  // Ends the run and waits for both threads (from the callback, on the send
  // thread itself, it ends the run without waiting for itself).
  void stop_client() VEX_EXCLUDES(m_ctl_lock);

  // Bodies of the send thread (normal or continuous run) and of the receive
  // thread.
  void client_send_thread();
  void client_send_thread_continue();
  void client_recv_thread();

  // The table arithmetic; pure functions of the records they are given.
  static void save_send_pkt_time(PktTimeRecord* table, uint32_t seq, uint32_t t);
  // What became of an echo in its record.
  enum class EchoVerdict { kStored, kDuplicate, kRefused };
  // Stores a first echo's times; a later echo of the same probe changes
  // nothing (kDuplicate), one that is no echo of a probe sent is refused.
  static EchoVerdict save_recv_pkt_time(const uint8_t* buf, PktTimeRecord* table, uint32_t t);
  // The microsecond delay figures over the first `count` / 10 * 10 records
  // of a table (the probes the level's seconds hold); `scratch` has room
  // for DETECT_MAX_SEQ values.
  static void delay_us_level(DetectDelayUs& out, const PktTimeRecord* table, const PktTimeUs* us, uint32_t count,
                             uint32_t* scratch);
  // The whole record of result `index` (1 on; 0: the latest) of the current
  // or last run, read in one call; see detect_result.h. Any thread.
  bool result(uint32_t index, DetectResult* out) const;
  // Everything of a DetectResult but its QosStat, index, levels and
  // sending facts, from one table's first `count` probes (the level's
  // seconds: count / 10 * 10; the probes after those, a normal level's
  // tail, only lend their echoes' history).
  static void evaluate_result(DetectResult& out, const DetectTableView& t, uint32_t count,
                              DetectEvalScratch& scratch);
  // Applies an accepted echo's history records, each to the probe of its
  // level and cycle whose sending fits the server's time (the echo's own
  // table, else `other`, the previous cycle's), never over a known time.
  // `now` is the client's clock at the echo's arrival. Returns 1 + the
  // first seq of the echo's table its history reaches (0: none; see
  // DetectTableView), and lowers *other_from likewise for `other`.
  static uint32_t save_history_time(const uint8_t* buf, PktTimeRecord* table, PktTimeRecord* other, uint32_t now,
                                    uint8_t level, std::atomic<uint32_t>* other_from = nullptr);
  // 0 for a valid second, 1 for an invalid one.
  static int32_t qos_stat_second(QosStat& second, const PktTimeRecord* records, uint32_t n);
  static void qos_stat_add_second(QosStat& result, const QosStat& second, uint32_t per);
  // With `silent_seconds`, also counts the seconds in which no echo came back.
  static void qos_stat_level(QosStat& result, const PktTimeRecord* table, uint32_t count,
                             uint32_t* silent_seconds = nullptr);
  static void clear_table(PktTimeRecord* table);

  // Level, elapsed seconds and probes sent of the current run, for a live
  // progress line. Any thread, at any time.
  DetectProgress progress() const;
  // The outgoing header as the next probe would carry it (flags included).
  // Only while no send thread runs, or from the send thread.
  void copy_header(uint8_t* out, size_t len) const;
  uint8_t header_flags() const { return m_hdr_flags.load(); }
  DetectState detect_state() const { return m_detect_state.load(); }
  uint8_t level() const { return m_level.load(); }
  uint32_t pkt_len() const { return m_pkt_len.load(); }
  DetectEventCallback callback() const { return fun_callback; }
  // Echoes refused for a missing or wrong tag in a keyed run, since its start.
  uint32_t unauthenticated_echoes() const { return m_unauthenticated.load(); }

 private:
  friend struct DetectTestAccess;

  // Everything of sending one probe but the send: header, record, trace.
  void prepare_probe(uint32_t seq);
  void send_buf(uint32_t seq);
  // Sends `n` probes from `seq` on back to back, batched.
  void send_group(uint32_t seq, uint32_t n);
  // One second of probes: paced one by one, or in bursts at fast levels.
  void send_second(uint32_t pps, uint32_t seq, uint32_t& interval);
  void send_second_big_buf(uint32_t pps, uint32_t seq, uint32_t& interval);
  void send_second_small_buf(uint32_t pps, uint32_t seq);
  // Handles one received datagram of `len` bytes.
  void process_recv_pkt(const uint8_t* buf, size_t len);
  // Evaluates the host's figures of the result about to be handed to the
  // callback, with its facts, and publishes the record. Send thread.
  void keep_result(const QosStat& stat, const PktTimeRecord* table, uint32_t count, const DetectResult& facts);
  void publish_result(const DetectResult& r);
  // The facts of one result that the send thread knows; `start_ms` is the
  // clock at its first probe.
  DetectResult result_facts(uint32_t level, uint32_t total, uint32_t pps, uint32_t start_ms, uint32_t span_ms,
                            uint32_t silent) const;
  DetectTableView table_view(const PktTimeRecord* table) const;
  int table_slot(const PktTimeRecord* table) const { return table == m_backup_records ? 1 : 0; }
  // The microsecond table beside one of the two time tables.
  PktTimeUs* us_table(const PktTimeRecord* table) {
    return table == m_backup_records ? m_backup_records_us : m_records_us;
  }
  bool recv_pkt_is_valid(const uint8_t* buf, size_t len);
  // Clears the part of one of this client's tables that runs have written
  // since it was last cleared.
  void clear_used(PktTimeRecord* table);

  // Ends the run as a stop does, without joining anything: clears the flag,
  // enters kStopped, wakes the naps and the blocked receive. On the send
  // thread (the callback, or the end of a run) this is the whole stop; the
  // next start or stop joins the threads and closes the socket.
  void self_stop();
  // The steps of a start, under the control lock: the socket of the
  // server's family (marked), its port (the one asked for or one of the
  // next two), the server, the run's counters, the threads. Each failing
  // step has traced and closed the socket.
  int32_t open_run_socket(bool v6, int32_t dscp) VEX_REQUIRES(m_ctl_lock);
  bool bind_client_port(int32_t clt_port, bool v6) VEX_REQUIRES(m_ctl_lock);
  bool connect_server(const char* srv_ip, int32_t srv_port) VEX_REQUIRES(m_ctl_lock);
  void reset_run_counts();
  int32_t start_threads(OSAD_ThreadEntry send_entry, OSAD_ThreadEntry recv_entry) VEX_REQUIRES(m_ctl_lock);
  void set_out_level(uint8_t level);
  bool send_flag_stopped(const char* function);
  bool advance_state(DetectState from, DetectState to);

  std::atomic<DetectState> m_detect_state{DetectState::kNew};
  // Level index of the run: set by set_level or a start while no run is
  // active, read by both threads.
  std::atomic<uint8_t> m_level{0};
  std::atomic<uint32_t> m_pkt_len{PKT_MAX_LEN};
  // Written by the send thread only (and by a start before any thread
  // exists); the flag byte lives in m_hdr_flags because both threads change
  // it.
  uint8_t m_header[PKT_MAX_LEN];
  std::atomic<uint8_t> m_hdr_flags{0};
  // The probes of one batch, copied out of the header; send thread only.
  uint8_t m_batch[DETECT_SEND_BATCH][PKT_MAX_LEN];
  // Given at construction, never changed.
  const DetectEventCallback fun_callback;
  // The main and the backup time tables, indexed by seq. Their fields are
  // atomic; see PktTimeRecord.
  PktTimeRecord m_records[DETECT_MAX_SEQ];
  PktTimeRecord m_backup_records[DETECT_MAX_SEQ];
  // Their microsecond times, index for index (880,000 bytes), and the send
  // thread's room to evaluate one result (330,000 bytes).
  PktTimeUs m_records_us[DETECT_MAX_SEQ];
  PktTimeUs m_backup_records_us[DETECT_MAX_SEQ];
  DetectEvalScratch m_eval_scratch;
  // What the receive side learnt for each table (main, backup) besides the
  // times; see DetectTableView. Cleared with the table.
  std::atomic<uint32_t> m_history_from[2][DETECT_MAX_SEQ];
  std::atomic<uint32_t> m_tail_from[2] = {};
  std::atomic<uint32_t> m_duplicates[2] = {};
  // The last DETECT_RESULTS_KEPT records, word by word, behind one sequence
  // count: odd while the send thread writes one, and twice the number of
  // results of the run when even.
  // 32-bit words: lock-free on every target, the 32-bit one included.
  static constexpr size_t kResultWords = (sizeof(DetectResult) + 3) / 4;
  std::atomic<uint32_t> m_result_words[DETECT_RESULTS_KEPT][kResultWords];
  std::atomic<uint32_t> m_result_seq{0};

  // How far the send side wrote into each table (main, backup) since its
  // last clearing; only the send thread (or a caller with no thread running)
  // touches it. The receive side writes only records the send side marked.
  uint32_t m_table_used[2] = {DETECT_MAX_SEQ, DETECT_MAX_SEQ};

  std::atomic<uint32_t> m_progress_level{0};
  std::atomic<uint32_t> m_progress_total{0};
  std::atomic<uint32_t> m_probes_sent{0};
  std::atomic<uint32_t> m_run_start_ms{0};
  std::atomic<uint32_t> m_echoes_received{0};
  // The run's key: one for the send thread (signs), one for the receive
  // thread (checks); set by a start before the threads exist.
  DetectAuth m_auth_send;
  DetectAuth m_auth_recv;
  std::atomic<uint32_t> m_unauthenticated{0};
};

#endif  // VEX_DETECT_DETECT_CLIENT_H_
