// The echo server's clients: who sent a probe (address family, address and
// port), the history ring of each, and the rules for whom to answer.
#ifndef VEX_DETECT_DETECT_PEER_TABLE_H_
#define VEX_DETECT_DETECT_PEER_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect/detect_pkt.h"

struct sockaddr;

// A sender: family 4 or 6 with its address bytes (network order, the rest
// zero) and its port. Family 0 is "no address" (an address of any other
// kind, which is never answered through the table).
struct DetectPeerKey {
  uint8_t family = 0;
  uint16_t port = 0;
  uint8_t addr[16] = {};

  // Reads a socket address as the receive filled it; false for a kind that
  // is neither IPv4 nor IPv6.
  bool from_sockaddr(const struct sockaddr* sa, int len);
  static DetectPeerKey ipv4(uint32_t host_order_addr, uint16_t port);
  bool operator==(const DetectPeerKey& o) const;
  uint32_t hash(uint32_t seed) const;
  // "a.b.c.d:port", or "[x:x:...]:port" for IPv6.
  std::string text() const;
};

// One allowed network: the first `prefix` bits of `addr` in `family`.
struct DetectAllowRule {
  uint8_t family = 4;
  uint8_t prefix = 32;
  uint8_t addr[16] = {};
  bool matches(const DetectPeerKey& k) const;
};

// Parses "CIDR[,CIDR...]": dotted IPv4 addresses, each with an optional
// "/0" to "/32" (a bare address is /32), and IPv6 addresses ("fd00::/8",
// "::1"; "/0" to "/128", bare /128). An IPv4 sender on a socket of both
// families is matched as IPv4, and so an IPv4-mapped network
// ("::ffff:127.0.0.1", "::ffff:0:0/96") is taken as the IPv4 one it maps. Blanks around an item are allowed;
// an empty item, bits set beyond the prefix or anything else fails and
// leaves `out` empty.
bool detect_parse_allow(const std::string& text, std::vector<DetectAllowRule>* out);
bool detect_allow_matches(const std::vector<DetectAllowRule>& rules, const DetectPeerKey& k);

// A token bucket in milli-probes, filled at `pps` a second up to one
// second's worth, on the server's millisecond clock.
struct DetectRateBucket {
  uint64_t tokens = 0;
  uint32_t time = 0;
  bool primed = false;
  // Takes one probe's token; false when the bucket is empty (the probe is
  // over the rate). A rate of 0 never limits.
  bool take(uint32_t now, uint32_t pps);
};

// The most clients one server holds (a table of about 170 MB); a larger
// table is refused rather than attempted.
constexpr uint32_t kDetectMaxClients = 1000000;

// A new sender that finds every place taken waits in a small trial area,
// unanswered, until it has shown a client's rate: kDetectTrialProbes probes
// within kDetectTrialWindowMs, that is at least 25 a second. The slowest
// level of this library's client sends 54 a second (one probe every 18 ms),
// so a real client earns its place within about 200 ms, while a forged
// source that sends now and then never does. The trial area gives up its
// least recently heard sender first.
constexpr uint32_t kDetectTrialPlaces = 256;
constexpr uint32_t kDetectTrialProbes = 10;
constexpr uint32_t kDetectTrialWindowMs = 400;
// A client keeps its place against a sender that earned one while it sends
// at a client's rate: heard within the last second and at least this many
// probes in its last whole second.
constexpr uint32_t kDetectClientMinPps = 25;

// One sender the server holds: a client, or a sender on trial.
struct DetectPeer {
  DetectPeerKey key;
  int32_t next = -1;   // the next entry of its hash chain, or of the free list
  int32_t newer = -1;  // neighbours in the list of its kind, by last probe
  int32_t older = -1;
  uint8_t kind = 0;        // DetectPeerTable::kFree, kTrial or kClient
  uint32_t last_seen = 0;  // server clock of its last probe, ms
  uint32_t linked_at = 0;  // when it last moved to the newest end of its list
  // Probes in the second that began at rate_start, and in the whole second
  // before it (on trial: probes since rate_start).
  uint32_t rate_start = 0;
  uint32_t rate_count = 0;
  uint32_t rate_last = 0;
  DetectRateBucket bucket;
  // Eight slots of {valid, level, seq (2 bytes LE), time (4 bytes LE)};
  // an untouched slot reads 0xFF everywhere.
  uint8_t history[PKT_HISTORY_NUM * PKT_HISTORY_LEN];
  uint32_t history_pos = 0;
  uint32_t echoed = 0;
  uint32_t capped = 0;
  // In the table of refused senders: probes refused by the allow list, and
  // while the client table was full.
  uint32_t not_allowed = 0;
  uint32_t table_full = 0;
};

// What the table made of a sender's probe.
enum class DetectAdmit {
  kClient,       // a client: answer it
  kTrial,        // on trial, not answered yet
  kFullAtRate,   // earned a place, but every client keeps a client's rate
};

// A fixed number of clients and senders on trial, looked up by sender. All
// memory is taken by reset(), at the start of a run; a lookup never
// allocates, and no call walks the whole table. Used by one thread at a
// time (the server's threads and readers lock around it).
class DetectPeerTable {
 public:
  enum : uint8_t { kFree = 0, kTrial = 1, kClient = 2 };

  // Empties the table and sizes it for `capacity` clients (1 to
  // kDetectMaxClients; clamped) and `trials` senders on trial (0: a new
  // sender is refused while every place is held); a client silent for
  // `idle_ms` gives its place up to a new one. With `places`, the table's
  // clients also count there, shared with other tables, and a client is
  // added only while that count is below `limit`.
  void reset(uint32_t capacity, uint32_t idle_ms, uint32_t seed, uint32_t trials = 0,
             std::atomic<uint32_t>* places = nullptr, uint32_t limit = 0);
  // Where the probe of `key` at `now` leaves its sender; *peer is the
  // sender's entry (null only when there are no trial places and the
  // table is full).
  DetectAdmit admit(const DetectPeerKey& key, uint32_t now, DetectPeer** peer);
  // The client `key`, added when it is new; null when it is new and every
  // place is held by a client heard from within the idle time.
  DetectPeer* find_or_add(const DetectPeerKey& key, uint32_t now);
  // Gives up the places of clients silent for the idle time (the least
  // recently heard first; only those are looked at).
  void evict_idle(uint32_t now);
  // Gives up the place of the least recently heard client if it no longer
  // keeps a client's rate (or is idle); true when a place was given up.
  bool give_up_below_rate(uint32_t now);
  // A sender earned a place while the shared count was full and this table
  // had no client to give up: another table may have one. Read and cleared.
  bool take_place_wanted() {
    const bool w = m_place_wanted;
    m_place_wanted = false;
    return w;
  }
  uint32_t size() const { return m_clients; }
  uint32_t trials() const { return m_trials; }
  uint32_t capacity() const { return m_capacity; }
  // Entries of any kind (for reading the clients a slice at a time).
  uint32_t entries() const { return m_entries; }
  // Calls f(peer) for every client among entries [from, to).
  template <typename F>
  void for_each_in(uint32_t from, uint32_t to, F f) const {
    if (to > m_entries) to = m_entries;
    for (uint32_t i = from; i < to; ++i)
      if (m_peers[i].kind == kClient) f(m_peers[i]);
  }
  template <typename F>
  void for_each(F f) const {
    for_each_in(0, m_entries, f);
  }

 private:
  struct List {
    int32_t newest = -1;
    int32_t oldest = -1;
  };
  int32_t lookup(const DetectPeerKey& key) const;
  // Counts one more client, here and in the shared count; false when
  // either is full.
  bool take_place();
  // A place is free, here and in the shared count.
  bool room() const;
  int32_t add(const DetectPeerKey& key, uint32_t now, uint8_t kind);
  void remove(int32_t index);
  void link_newest(int32_t index);
  void unlink(int32_t index);
  void heard(DetectPeer& p, uint32_t now);
  // A client that no longer keeps a client's rate (silent for a second, or
  // slower than kDetectClientMinPps in its last whole second).
  bool below_rate(const DetectPeer& p, uint32_t now) const;
  // Turns the trial entry `index` into a client, giving up the least
  // recently heard client's place if it must and may; false when every
  // client keeps a client's rate.
  bool promote(int32_t index, uint32_t now);
  bool idle(const DetectPeer& p, uint32_t now) const { return now - p.last_seen >= m_idle_ms; }
  List& list_of(uint8_t kind) { return kind == kClient ? m_client_list : m_trial_list; }

  std::unique_ptr<DetectPeer[]> m_peers;
  std::unique_ptr<int32_t[]> m_buckets;
  uint32_t m_capacity = 0;
  uint32_t m_trial_capacity = 0;
  uint32_t m_entries = 0;
  uint32_t m_mask = 0;
  uint32_t m_clients = 0;
  uint32_t m_trials = 0;
  int32_t m_free = -1;
  List m_client_list;
  List m_trial_list;
  uint32_t m_idle_ms = 60000;
  uint32_t m_seed = 0;
  std::atomic<uint32_t>* m_places = nullptr;
  uint32_t m_limit = 0;
  bool m_place_wanted = false;
};

#endif  // VEX_DETECT_DETECT_PEER_TABLE_H_
