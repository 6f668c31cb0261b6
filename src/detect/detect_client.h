// The probing client: its send thread paces probes at a level's byte rate and
// records their send times; its receive thread stores the echoes' times; the
// send thread evaluates each level or cycle into a QosStat for the callback.
#ifndef VEX_DETECT_DETECT_CLIENT_H_
#define VEX_DETECT_DETECT_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "detect/detect_base.h"
#include "detect/detect_pkt.h"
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

// Whole-field reads and writes of a record; no ordering is needed between
// the fields (an echo that lands during an evaluation may count or not).
inline uint32_t rec_get(const std::atomic<uint32_t>& f) { return f.load(std::memory_order_relaxed); }
inline void rec_set(std::atomic<uint32_t>& f, uint32_t v) { f.store(v, std::memory_order_relaxed); }

constexpr uint32_t DETECT_LEVEL_NUM = 6;
constexpr uint32_t DETECT_NORMAL_LEVELS = 5;
constexpr uint32_t DETECT_LEVEL_RATES[DETECT_LEVEL_NUM] = {65536, 131072, 196608, 262144, 524288, 1048576};
constexpr uint32_t DETECT_BURST_PPS = 900;        // from here on probes go in bursts
constexpr uint32_t DETECT_CONTINUE_CYCLES = 8640;  // 24 hours of 10-second cycles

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

// What a live progress line shows; see DetectClient::read_progress.
struct DetectProgress {
  bool running;
  uint32_t current_level;  // 1 to 6; 0 before the first probe
  uint32_t total_level;    // 5 in a normal run, 6 in a continuous run
  uint32_t elapsed_seconds;  // since the run started
  uint32_t probes_sent;      // since the run started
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
  void set_level(uint8_t level, uint32_t pkt_len);

  // Starts a run whose threads run `send_entry(this)` and `recv_entry(this)`.
  // With `level` 0 to 5 the level and length are taken over first, but only
  // when the start goes ahead. 0 or 20 to 25.
  int32_t start_client(const char* srv_ip, int32_t srv_port, int32_t clt_port, OSAD_ThreadEntry send_entry,
                       OSAD_ThreadEntry recv_entry, int level = -1, uint32_t pkt_len = 0);
  // Ends the run and waits for both threads (from the callback, on the send
  // thread itself, it ends the run without waiting for itself).
  void stop_client();

  void client_send_thread();
  void client_send_thread_continue();
  void client_recv_thread();

  void send_buf(uint32_t seq);
  // One second of probes: paced one by one, or in bursts at fast levels.
  void send_second(uint32_t pps, uint32_t seq, uint32_t& interval);
  void send_second_big_buf(uint32_t pps, uint32_t seq, uint32_t& interval);
  void send_second_small_buf(uint32_t pps, uint32_t seq);
  static void save_send_pkt_time(PktTimeRecord* table, uint32_t seq, uint32_t t);

  // Handles one received datagram of `len` bytes.
  void process_recv_pkt(const uint8_t* buf, size_t len);
  bool recv_pkt_is_valid(const uint8_t* buf, size_t len);
  static void save_recv_pkt_time(const uint8_t* buf, PktTimeRecord* table, uint32_t t);
  static void save_history_time(const uint8_t* buf, PktTimeRecord* table);

  // 0 for a valid second, 1 for an invalid one.
  static int32_t qos_stat_second(QosStat& second, const PktTimeRecord* records, uint32_t n);
  static void qos_stat_add_second(QosStat& result, const QosStat& second, uint32_t per);
  static void qos_stat_level(QosStat& result, const PktTimeRecord* table, uint32_t count);
  static void clear_table(PktTimeRecord* table);
  // Clears the part of one of this client's tables that runs have written
  // since it was last cleared.
  void clear_used(PktTimeRecord* table);

  // Level, elapsed seconds and probes sent of the current run, for a live
  // progress line. Any thread, at any time.
  DetectProgress read_progress();

  // The outgoing header as the next probe would carry it (flags included).
  void copy_header(uint8_t* out, size_t len);
  uint8_t header_flags() const { return m_hdr_flags.load(); }

  std::atomic<int32_t> m_detect_state{0};
  std::atomic<uint8_t> m_level{0};
  uint32_t m_pkt_len = PKT_MAX_LEN;
  // Written by the send thread only (and before any thread exists); the
  // flag byte lives in m_hdr_flags because both threads change it.
  uint8_t m_header[PKT_MAX_LEN];
  std::atomic<uint8_t> m_hdr_flags{0};
  DetectEventCallback fun_callback = nullptr;
  PktTimeRecord m_records[DETECT_MAX_SEQ];
  PktTimeRecord m_backup_records[DETECT_MAX_SEQ];

 private:
  // The end of a run decided on the send thread: no joining of itself; the
  // socket is shut down (waking the receive thread) and closed by the next
  // start or stop once both threads are joined.
  void self_stop();
  void set_out_level(uint8_t level);
  bool send_flag_stopped(const char* function);

  // How far the send side wrote into each table (main, backup) since its
  // last clearing; only the send thread (or a caller with no thread running)
  // touches it. The receive side writes only records the send side marked.
  uint32_t m_table_used[2] = {DETECT_MAX_SEQ, DETECT_MAX_SEQ};

  std::atomic<uint32_t> m_progress_level{0};
  std::atomic<uint32_t> m_progress_total{0};
  std::atomic<uint32_t> m_probes_sent{0};
  std::atomic<uint32_t> m_run_start_ms{0};
};

#endif  // VEX_DETECT_DETECT_CLIENT_H_
