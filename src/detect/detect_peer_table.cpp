#include "detect/detect_peer_table.h"

#include <cstdio>
#include <cstring>

#include "platform/osad.h"
#include "platform/osad_inet.h"

bool DetectPeerKey::from_sockaddr(const struct sockaddr* sa, int len) {
  uint16_t p = 0;
  const int fam = OSAD_SockAddrBytes(sa, len, addr, &p);
  family = static_cast<uint8_t>(fam);
  port = fam == 0 ? 0 : p;
  return fam != 0;
}

DetectPeerKey DetectPeerKey::ipv4(uint32_t host_order_addr, uint16_t port) {
  DetectPeerKey k;
  k.family = 4;
  k.port = port;
  k.addr[0] = static_cast<uint8_t>(host_order_addr >> 24);
  k.addr[1] = static_cast<uint8_t>(host_order_addr >> 16);
  k.addr[2] = static_cast<uint8_t>(host_order_addr >> 8);
  k.addr[3] = static_cast<uint8_t>(host_order_addr);
  return k;
}

bool DetectPeerKey::operator==(const DetectPeerKey& o) const {
  return family == o.family && port == o.port && std::memcmp(addr, o.addr, sizeof(addr)) == 0;
}

uint32_t DetectPeerKey::hash(uint32_t seed) const {
  // FNV-1a over the key, started from a per-run seed so that a sender
  // cannot choose addresses that all land in one chain ahead of time.
  uint32_t h = 2166136261u ^ seed;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  mix(family);
  mix(static_cast<uint8_t>(port));
  mix(static_cast<uint8_t>(port >> 8));
  const int n = family == 6 ? 16 : 4;
  for (int i = 0; i < n; ++i) mix(addr[i]);
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

std::string DetectPeerKey::text() const {
  char buf[64];
  if (family == 6) {
    // The address's usual short form ("[fd00::2]:20010").
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, addr, 16);
    if (OSAD_SockAddrText(reinterpret_cast<const sockaddr*>(&a), sizeof(a), buf, sizeof(buf)) != 0) buf[0] = '\0';
  } else {
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3],
                  static_cast<unsigned>(port));
  }
  return buf;
}

bool DetectAllowRule::matches(const DetectPeerKey& k) const {
  if (k.family != family) return false;
  const uint32_t full = prefix / 8;
  if (std::memcmp(addr, k.addr, full) != 0) return false;
  const uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (k.addr[full] & mask);
}

namespace {

constexpr uint32_t kRelinkMs = 50;

// Reads a decimal number of at most `max` from s[*at...]; false when there
// is no digit or it is too large.
bool ReadNumber(const std::string& s, size_t* at, uint32_t max, uint32_t* v) {
  size_t i = *at;
  uint32_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - *at < 4) {
    n = n * 10 + static_cast<uint32_t>(s[i] - '0');
    ++i;
  }
  if (i == *at || n > max) return false;
  *at = i;
  *v = n;
  return true;
}

// "fd00::/8", "::1": an IPv6 network or address.
bool ParseRule6(const std::string& item, DetectAllowRule* r) {
  const size_t slash = item.find('/');
  const std::string head = item.substr(0, slash);
  // A zone names an interface, not a network.
  if (head.find('%') != std::string::npos) return false;
  uint32_t scope = 0;
  if (OSAD_InetAddr6(head.c_str(), r->addr, &scope) != 0) return false;
  r->family = 6;
  r->prefix = 128;
  if (slash != std::string::npos) {
    size_t at = slash + 1;
    uint32_t prefix = 0;
    if (!ReadNumber(item, &at, 128, &prefix) || at != item.size()) return false;
    r->prefix = static_cast<uint8_t>(prefix);
  }
  // As for IPv4: bits past the prefix are a slip, not a network.
  for (uint32_t b = r->prefix; b < 128; ++b) {
    if ((r->addr[b / 8] >> (7 - b % 8)) & 1) return false;
  }
  // An IPv4-mapped network (::ffff:a.b.c.d/96+n) names IPv4 senders, which
  // the server sees unmapped: it is their IPv4 network a.b.c.d/n.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (r->prefix >= 96 && std::memcmp(r->addr, kMapped, sizeof(kMapped)) == 0) {
    uint8_t v4[4];
    std::memcpy(v4, r->addr + 12, 4);
    std::memset(r->addr, 0, sizeof(r->addr));
    std::memcpy(r->addr, v4, 4);
    r->family = 4;
    r->prefix = static_cast<uint8_t>(r->prefix - 96);
  }
  return true;
}

bool ParseRule(const std::string& item, DetectAllowRule* r) {
  if (item.find(':') != std::string::npos) return ParseRule6(item, r);
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t octet = 0;
    if (!ReadNumber(item, &at, 255, &octet)) return false;
    r->addr[i] = static_cast<uint8_t>(octet);
    if (i < 3) {
      if (at >= item.size() || item[at] != '.') return false;
      ++at;
    }
  }
  r->family = 4;
  r->prefix = 32;
  if (at < item.size() && item[at] == '/') {
    ++at;
    uint32_t prefix = 0;
    if (!ReadNumber(item, &at, 32, &prefix)) return false;
    r->prefix = static_cast<uint8_t>(prefix);
  }
  if (at != item.size()) return false;
  // "10.1.2.3/8" is most likely a slip for a single address or for
  // 10.0.0.0/8; refusing it beats guessing which.
  for (uint32_t b = 0; b < 32; ++b) {
    const bool bit = (r->addr[b / 8] >> (7 - b % 8)) & 1;
    if (bit && b >= r->prefix) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool detect_parse_allow(const std::string& text, std::vector<DetectAllowRule>* out) {
  out->clear();
  std::vector<DetectAllowRule> rules;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    DetectAllowRule r;
    if (item.empty() || !ParseRule(item, &r)) return false;
    rules.push_back(r);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = rules;
  return true;
}

bool detect_allow_matches(const std::vector<DetectAllowRule>& rules, const DetectPeerKey& k) {
  for (const DetectAllowRule& r : rules)
    if (r.matches(k)) return true;
  return false;
}

bool DetectRateBucket::take(uint32_t now, uint32_t pps) {
  if (pps == 0) return true;
  const uint64_t full = uint64_t{pps} * 1000u;
  if (!primed) {
    // A new sender starts with a whole second's burst.
    primed = true;
    tokens = full;
  } else {
    const uint64_t filled = tokens + uint64_t{now - time} * pps;
    tokens = filled < full ? filled : full;
  }
  time = now;
  if (tokens < 1000u) return false;
  tokens -= 1000u;
  return true;
}

void DetectPeerTable::reset(uint32_t capacity, uint32_t idle_ms, uint32_t seed, uint32_t trials,
                            std::atomic<uint32_t>* places, uint32_t limit) {
  if (capacity == 0) capacity = 1;
  if (capacity > kDetectMaxClients) capacity = kDetectMaxClients;
  if (trials > kDetectTrialPlaces) trials = kDetectTrialPlaces;
  const uint32_t entries = capacity + trials;
  // In 64 bits: twice the entries of a large table is past 32.
  uint64_t buckets = 1;
  while (buckets < uint64_t{entries} * 2) buckets <<= 1;
  if (entries != m_entries || !m_peers) {
    m_peers.reset(new DetectPeer[entries]);
    m_buckets.reset(new int32_t[static_cast<size_t>(buckets)]);
  }
  m_capacity = capacity;
  m_trial_capacity = trials;
  m_entries = entries;
  m_mask = static_cast<uint32_t>(buckets - 1);
  for (uint64_t i = 0; i < buckets; ++i) m_buckets[i] = -1;
  for (uint32_t i = 0; i < entries; ++i) {
    m_peers[i].kind = kFree;
    m_peers[i].next = i + 1 < entries ? static_cast<int32_t>(i + 1) : -1;
  }
  m_free = 0;
  m_clients = 0;
  m_trials = 0;
  m_client_list = List();
  m_trial_list = List();
  m_idle_ms = idle_ms == 0 ? 1 : idle_ms;
  m_seed = seed;
  m_places = places;
  m_limit = limit;
  m_place_wanted = false;
}

bool DetectPeerTable::take_place() {
  if (m_clients >= m_capacity) return false;
  if (m_places != nullptr && m_places->fetch_add(1, std::memory_order_relaxed) >= m_limit) {
    m_places->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

int32_t DetectPeerTable::lookup(const DetectPeerKey& key) const {
  for (int32_t i = m_buckets[key.hash(m_seed) & m_mask]; i >= 0; i = m_peers[i].next) {
    if (m_peers[i].key == key) return i;
  }
  return -1;
}

void DetectPeerTable::link_newest(int32_t index) {
  DetectPeer& p = m_peers[index];
  List& l = list_of(p.kind);
  p.newer = -1;
  p.older = l.newest;
  if (l.newest >= 0) m_peers[l.newest].newer = index;
  l.newest = index;
  if (l.oldest < 0) l.oldest = index;
}

void DetectPeerTable::unlink(int32_t index) {
  DetectPeer& p = m_peers[index];
  List& l = list_of(p.kind);
  if (p.newer >= 0) m_peers[p.newer].older = p.older;
  else l.newest = p.older;
  if (p.older >= 0) m_peers[p.older].newer = p.newer;
  else l.oldest = p.newer;
  p.newer = p.older = -1;
}

int32_t DetectPeerTable::add(const DetectPeerKey& key, uint32_t now, uint8_t kind) {
  const int32_t index = m_free;
  DetectPeer& p = m_peers[index];
  m_free = p.next;
  p.key = key;
  p.kind = kind;
  p.last_seen = now;
  p.linked_at = now;
  p.rate_start = now;
  p.rate_count = 0;
  // A new client keeps its place for its first second, as a promoted one.
  p.rate_last = kind == kClient ? kDetectClientMinPps : 0;
  p.bucket = DetectRateBucket();
  std::memset(p.history, 0xFF, sizeof(p.history));
  p.history_pos = 0;
  p.echoed = 0;
  p.capped = 0;
  p.not_allowed = 0;
  p.table_full = 0;
  int32_t* head = &m_buckets[key.hash(m_seed) & m_mask];
  p.next = *head;
  *head = index;
  link_newest(index);
  // A client's place was taken (take_place) by the caller.
  ++(kind == kClient ? m_clients : m_trials);
  return index;
}

void DetectPeerTable::remove(int32_t index) {
  DetectPeer& p = m_peers[index];
  unlink(index);
  int32_t* link = &m_buckets[p.key.hash(m_seed) & m_mask];
  while (*link >= 0 && *link != index) link = &m_peers[*link].next;
  if (*link == index) *link = p.next;
  if (p.kind == kClient && m_places != nullptr) m_places->fetch_sub(1, std::memory_order_relaxed);
  --(p.kind == kClient ? m_clients : m_trials);
  p.kind = kFree;
  p.next = m_free;
  m_free = index;
}

void DetectPeerTable::heard(DetectPeer& p, uint32_t now) {
  p.last_seen = now;
  if (p.kind == kClient && now - p.rate_start >= 1000u) {
    // A gap of more than a second counts as a silent second.
    p.rate_last = now - p.rate_start < 2000u ? p.rate_count : 0;
    p.rate_start = now;
    p.rate_count = 0;
  } else if (p.kind == kTrial && now - p.rate_start > kDetectTrialWindowMs) {
    p.rate_start = now;
    p.rate_count = 0;
  }
  ++p.rate_count;
  // The lists are kept in order to within kRelinkMs: a client sending
  // thousands of probes a second moves a few times a second, not with every
  // probe, which spares the lock's holders most of the list writes (the
  // decisions made from the order look at seconds).
  if (now - p.linked_at < kRelinkMs) return;
  p.linked_at = now;
  const int32_t index = static_cast<int32_t>(&p - m_peers.get());
  if (list_of(p.kind).newest != index) {
    unlink(index);
    link_newest(index);
  }
}

bool DetectPeerTable::below_rate(const DetectPeer& p, uint32_t now) const {
  return now - p.last_seen >= 1000u || p.rate_last < kDetectClientMinPps;
}

bool DetectPeerTable::promote(int32_t index, uint32_t now) {
  if (!take_place()) {
    // The least recently heard client is the one most likely to have
    // stopped keeping a client's rate; if even it keeps one, all do.
    if (!give_up_below_rate(now) || !take_place()) {
      m_place_wanted = m_places != nullptr;
      return false;
    }
  }
  DetectPeer& p = m_peers[index];
  unlink(index);
  --m_trials;
  p.kind = kClient;
  ++m_clients;
  // It has just shown a client's rate; its first whole second comes.
  p.rate_start = now;
  p.rate_count = 0;
  p.rate_last = kDetectClientMinPps;
  link_newest(index);
  return true;
}

DetectAdmit DetectPeerTable::admit(const DetectPeerKey& key, uint32_t now, DetectPeer** peer) {
  *peer = nullptr;
  int32_t index = lookup(key);
  if (index >= 0) {
    DetectPeer& p = m_peers[index];
    *peer = &p;
    heard(p, now);
    if (p.kind == kClient) return DetectAdmit::kClient;
    evict_idle(now);
    // A place freed meanwhile is taken at once; a full table is entered
    // only by a sender that showed a client's rate.
    if (!room() && p.rate_count < kDetectTrialProbes) return DetectAdmit::kTrial;
    return promote(index, now) ? DetectAdmit::kClient : DetectAdmit::kFullAtRate;
  }
  evict_idle(now);
  if (take_place()) {
    index = add(key, now, kClient);
    *peer = &m_peers[index];
    heard(**peer, now);
    return DetectAdmit::kClient;
  }
  if (m_trial_capacity == 0) return DetectAdmit::kTrial;
  if (m_trials >= m_trial_capacity) remove(m_trial_list.oldest);
  index = add(key, now, kTrial);
  *peer = &m_peers[index];
  heard(**peer, now);
  return DetectAdmit::kTrial;
}

DetectPeer* DetectPeerTable::find_or_add(const DetectPeerKey& key, uint32_t now) {
  DetectPeer* p = nullptr;
  return admit(key, now, &p) == DetectAdmit::kClient ? p : nullptr;
}

bool DetectPeerTable::room() const {
  return m_clients < m_capacity && (m_places == nullptr || m_places->load(std::memory_order_relaxed) < m_limit);
}

bool DetectPeerTable::give_up_below_rate(uint32_t now) {
  const int32_t oldest = m_client_list.oldest;
  if (oldest < 0 || !below_rate(m_peers[oldest], now)) return false;
  remove(oldest);
  return true;
}

void DetectPeerTable::evict_idle(uint32_t now) {
  while (m_client_list.oldest >= 0 && idle(m_peers[m_client_list.oldest], now)) remove(m_client_list.oldest);
}
