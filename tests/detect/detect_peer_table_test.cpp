// The server's clients one by one: each its own history, a table that keeps
// the clients it serves, a rate cap per sender and in all, an allow list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/detect_peer_table.h"
#include "detect/detect_server.h"
#include "detect/detect_test_access.h"
#include "detect_test_util.h"

namespace {

using detect_test::MakeProbe;

DetectPeerKey Client(uint32_t last_octet, uint16_t port) {
  return DetectPeerKey::ipv4(0x7F000000u | last_octet, port);
}

// Handles probe `seq` from `from` at `t`; the echo's length (0: none) and
// the echo itself.
int Probe(DetectServer& s, const DetectPeerKey& from, uint16_t seq, uint32_t t, std::vector<uint8_t>* echo = nullptr) {
  std::vector<uint8_t> p = MakeProbe(seq, 5, 1000 + seq);
  int n = DetectTestAccess::handle_probe(s, p.data(), static_cast<int>(p.size()), t, from);
  if (echo != nullptr) *echo = p;
  return n;
}

std::vector<uint16_t> HistorySeqs(const std::vector<uint8_t>& echo) {
  std::vector<uint16_t> seqs;
  for (uint32_t i = 0; i < PKT_HISTORY_NUM; ++i) seqs.push_back(DetectPkt::get_history_seq(echo.data(), i));
  return seqs;
}

TEST(DetectPeerTableTest, EachEchoCarriesOnlyItsOwnClientsProbes) {
  DetectServer s;
  const DetectPeerKey a = Client(1, 5000);
  const DetectPeerKey b = Client(1, 5001);  // same address, other port
  DetectPeerKey v6;
  v6.family = 6;
  v6.port = 5000;
  v6.addr[15] = 1;  // ::1, the same port as a
  std::vector<uint8_t> echo;
  // Interleaved: a sends 0..9, b sends 100..109, ::1 sends 200..209.
  for (uint16_t i = 0; i < 10; ++i) {
    ASSERT_EQ(Probe(s, a, i, 10 + i), 200);
    ASSERT_EQ(Probe(s, b, static_cast<uint16_t>(100 + i), 10 + i), 200);
    ASSERT_EQ(Probe(s, v6, static_cast<uint16_t>(200 + i), 10 + i), 200);
  }
  const struct {
    DetectPeerKey from;
    uint16_t base;
  } cases[] = {{a, 0}, {b, 100}, {v6, 200}};
  for (const auto& c : cases) {
    ASSERT_EQ(Probe(s, c.from, static_cast<uint16_t>(c.base + 10), 30, &echo), 200);
    // Ten probes went into an eight-slot ring: slots 0 and 1 were written
    // again by the ninth and tenth.
    std::vector<uint16_t> want = {8, 9, 2, 3, 4, 5, 6, 7};
    for (uint16_t& w : want) w = static_cast<uint16_t>(w + c.base);
    EXPECT_EQ(HistorySeqs(echo), want) << c.from.text();
  }
  // A new client's first echo has no history at all.
  ASSERT_EQ(Probe(s, Client(2, 5000), 0, 40, &echo), 200);
  for (size_t i = PKT_HISTORY_OFFSET; i < PKT_HEADER_LEN; ++i) EXPECT_EQ(echo[i], 0xFF) << i;
}

TEST(DetectPeerTableTest, FullTableKeepsItsClientsUntilTheyFallSilent) {
  DetectServer s;
  DetectServerOptions o;
  o.max_clients = 3;
  o.idle_seconds = 60;
  DetectTestAccess::set_run_options(s, o);
  for (uint32_t c = 1; c <= 3; ++c) ASSERT_EQ(Probe(s, Client(c, 7000), 0, 1000), 200);
  // A flood of new sources is refused while the three are served...
  for (uint32_t c = 10; c < 200; ++c) EXPECT_EQ(Probe(s, Client(c, 7000), 0, 2000 + c), 0);
  EXPECT_EQ(s.refused_count().table_full, 190u);
  for (uint32_t c = 1; c <= 3; ++c) EXPECT_EQ(Probe(s, Client(c, 7000), 1, 30000), 200) << c;
  // ...and is let in once one of them has been silent for the idle time.
  EXPECT_EQ(Probe(s, Client(1, 7000), 2, 80000), 200);
  EXPECT_EQ(Probe(s, Client(2, 7000), 2, 80000), 200);
  EXPECT_EQ(Probe(s, Client(50, 7000), 0, 90001), 200) << "client 3 was silent for 60 s";
  EXPECT_EQ(Probe(s, Client(51, 7000), 0, 90002), 0);
  // The clients that kept their places kept their rings too.
  std::vector<uint8_t> echo;
  EXPECT_EQ(Probe(s, Client(2, 7000), 3, 90003, &echo), 200);
  EXPECT_EQ(DetectPkt::get_history_seq(echo.data(), 0), 0) << "client 2 kept its place and its ring";
}

TEST(DetectPeerTableTest, RateCapPerSenderAllowsOneSecondsBurst) {
  DetectServer s;
  DetectServerOptions o;
  o.source_pps = 100;
  DetectTestAccess::set_run_options(s, o);
  const DetectPeerKey flood = Client(1, 8000);
  const DetectPeerKey other = Client(1, 8001);
  // 400 probes in one millisecond: the burst of one second passes.
  int echoed = 0;
  for (uint16_t i = 0; i < 400; ++i) echoed += Probe(s, flood, i, 500) != 0;
  EXPECT_EQ(echoed, 100);
  // Another sender is not held back by the first one's excess.
  EXPECT_EQ(Probe(s, other, 0, 500), 200);
  // Then 100 a second: 50 in half a second, whatever is offered.
  echoed = 0;
  for (uint32_t ms = 501; ms <= 1000; ++ms)
    for (int k = 0; k < 4; ++k) echoed += Probe(s, flood, static_cast<uint16_t>(ms), ms) != 0;
  EXPECT_EQ(echoed, 50);
  std::vector<DetectClientCount> counts = s.client_counts();
  ASSERT_EQ(counts.size(), 2u);
  for (const DetectClientCount& c : counts) {
    if (c.key == flood) {
      EXPECT_EQ(c.echoed, 150u);
      EXPECT_EQ(c.capped, 400u + 2000u - 150u);
    } else {
      EXPECT_EQ(c.echoed, 1u);
      EXPECT_EQ(c.capped, 0u);
    }
  }
}

TEST(DetectPeerTableTest, TotalCapSharedByAllSenders) {
  DetectServer s;
  DetectServerOptions o;
  o.max_pps = 50;
  DetectTestAccess::set_run_options(s, o);
  int echoed = 0;
  for (uint32_t c = 1; c <= 20; ++c)
    for (uint16_t i = 0; i < 5; ++i) echoed += Probe(s, Client(c, 9000), i, 100) != 0;
  EXPECT_EQ(echoed, 50);
  EXPECT_EQ(s.refused_count().over_total, 50u);
}

TEST(DetectPeerTableTest, AllowListParsing) {
  const struct {
    const char* text;
    bool ok;
    size_t rules;
  } cases[] = {
      {"127.0.0.1", true, 1},
      {"10.0.0.0/8, 192.168.1.0/24 ,127.0.0.1/32", true, 3},
      {"0.0.0.0/0", true, 1},
      {"", false, 0},
      {"10.0.0.0/8,", false, 0},
      {"10.0.0.1/8", false, 0},  // bits beyond the prefix
      {"10.0.0.0/33", false, 0},
      {"256.0.0.1", false, 0},
      {"10.0.0", false, 0},
      {"10.0.0.0/", false, 0},
      {"10.0.0.0/8x", false, 0},
      {"::1", true, 1},
      {"fd00::/8, 10.0.0.0/8", true, 2},
      {"::/0", true, 1},
      {"fd00::1/8", false, 0},  // bits beyond the prefix
      {"fd00::/129", false, 0},
      {"fe80::1%lo", false, 0},  // a zone is no network
      {"fd00::/", false, 0},
      {"[::1]", false, 0},
      {"fd00:::1", false, 0},
      // IPv4-mapped networks are the IPv4 ones they map.
      {"::ffff:127.0.0.1", true, 1},
      {"::ffff:0:0/96", true, 1},
      {"::ffff:10.0.0.0/104", true, 1},
      {"::ffff:10.0.0.1/104", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<DetectAllowRule> rules;
    EXPECT_EQ(detect_parse_allow(c.text, &rules), c.ok) << c.text;
    EXPECT_EQ(rules.size(), c.rules) << c.text;
  }
  std::vector<DetectAllowRule> rules;
  ASSERT_TRUE(detect_parse_allow("10.0.0.0/8,192.168.1.128/25,127.0.0.1", &rules));
  const struct {
    DetectPeerKey key;
    bool allowed;
  } matches[] = {
      {DetectPeerKey::ipv4(0x0A010203u, 1), true},   {DetectPeerKey::ipv4(0x0B000000u, 1), false},
      {DetectPeerKey::ipv4(0xC0A80180u, 1), true},   {DetectPeerKey::ipv4(0xC0A8017Fu, 1), false},
      {DetectPeerKey::ipv4(0x7F000001u, 1), true},   {DetectPeerKey::ipv4(0x7F000002u, 1), false},
  };
  for (const auto& m : matches) EXPECT_EQ(detect_allow_matches(rules, m.key), m.allowed) << m.key.text();
  DetectPeerKey v6;
  v6.family = 6;
  EXPECT_FALSE(detect_allow_matches(rules, v6));

  // IPv6 networks match IPv6 senders only, to the bit.
  ASSERT_TRUE(detect_parse_allow("fd00:76::/33,::1", &rules));
  auto key6 = [](uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b4, uint8_t b15) {
    DetectPeerKey k;
    k.family = 6;
    k.port = 5;
    k.addr[0] = b0;
    k.addr[1] = b1;
    k.addr[2] = b2;
    k.addr[4] = b4;
    k.addr[15] = b15;
    return k;
  };
  const struct {
    DetectPeerKey key;
    bool allowed;
  } matches6[] = {
      {key6(0xFD, 0x00, 0x00, 0x00, 2), false},  // fd00:0::2
      {key6(0xFD, 0x00, 0x00, 0x00, 0), false},
      {key6(0, 0, 0, 0, 1), true},              // ::1
      {key6(0, 0, 0, 0, 2), false},
      {DetectPeerKey::ipv4(0x7F000001u, 1), false},
  };
  DetectPeerKey in_net = key6(0xFD, 0x00, 0x00, 0x00, 9);
  in_net.addr[3] = 0x76;  // fd00:0076::9
  EXPECT_TRUE(detect_allow_matches(rules, in_net));
  in_net.addr[4] = 0x80;  // the 33rd bit, the last of the prefix, differs
  EXPECT_FALSE(detect_allow_matches(rules, in_net));
  in_net.addr[4] = 0x40;  // the 34th bit lies past the prefix
  EXPECT_TRUE(detect_allow_matches(rules, in_net));
  in_net.addr[3] = 0x77;
  EXPECT_FALSE(detect_allow_matches(rules, in_net));
  for (const auto& m : matches6) EXPECT_EQ(detect_allow_matches(rules, m.key), m.allowed) << m.key.text();
}

TEST(DetectPeerTableTest, MappedRulesMatchTheirIPv4Senders) {
  const struct {
    const char* rule;
    uint32_t sender;  // IPv4, host order
    bool allowed;
  } cases[] = {
      {"::ffff:127.0.0.1", 0x7F000001u, true},  {"::ffff:127.0.0.1", 0x7F000002u, false},
      {"::ffff:0:0/96", 0x0A000001u, true},     {"::ffff:0:0/96", 0x7F000001u, true},
      {"::ffff:10.0.0.0/104", 0x0A0B0C0Du, true}, {"::ffff:10.0.0.0/104", 0x0B000000u, false},
  };
  for (const auto& c : cases) {
    std::vector<DetectAllowRule> rules;
    ASSERT_TRUE(detect_parse_allow(c.rule, &rules)) << c.rule;
    EXPECT_EQ(detect_allow_matches(rules, DetectPeerKey::ipv4(c.sender, 9)), c.allowed) << c.rule;
  }
  // Through the server: a mapped loopback rule lets the IPv4 client in.
  DetectServer s;
  DetectServerOptions o;
  ASSERT_TRUE(detect_parse_allow("::ffff:127.0.0.1", &o.allow));
  DetectTestAccess::set_run_options(s, o);
  EXPECT_EQ(Probe(s, Client(1, 9100), 0, 100), 200);
  EXPECT_EQ(Probe(s, Client(2, 9100), 0, 100), 0);
}

// A table full of senders that probe now and then: a newcomer that sends at
// a client's rate earns a place within a few of its probes, the others stay
// out, and a table full of senders that all keep a client's rate turns the
// newcomer away as such.
TEST(DetectPeerTableTest, PlacesAreEarnedAtAClientsRate) {
  DetectServer s;
  DetectServerOptions o;
  o.max_clients = 4;
  DetectTestAccess::set_run_options(s, o);
  // Four forged sources take every place, then send one probe in 2 s each.
  uint32_t t = 1000;
  for (uint32_t c = 1; c <= 4; ++c) ASSERT_EQ(Probe(s, Client(c, 7100), 0, t), 200);
  t = 5000;
  // A real client (a probe every 18 ms, the slowest level) against a slow
  // flood of new forged sources and the old ones.
  const DetectPeerKey real = Client(100, 7100);
  int first_echo_at = -1;
  for (int k = 0; k < 100; ++k) {
    t += 18;
    if (Probe(s, real, static_cast<uint16_t>(k), t) != 0 && first_echo_at < 0) first_echo_at = k;
    if (k % 10 == 0) {
      EXPECT_EQ(Probe(s, Client(200 + k, 7100), 0, t), 0) << "a new slow source stays out";
    }
    if (k % 25 == 0) Probe(s, Client(1 + k / 25, 7100), 1, t);
  }
  EXPECT_GE(first_echo_at, static_cast<int>(kDetectTrialProbes) - 1);
  EXPECT_LE(first_echo_at, static_cast<int>(kDetectTrialProbes) + 1) << "earned within a few probes";
  EXPECT_EQ(s.totals().clients, 4u);
  EXPECT_EQ(s.refused_count().full_at_rate, 0u);

  // Now every place keeps a client's rate: a newcomer at that rate is
  // refused, and said to be.
  DetectServer busy;
  DetectTestAccess::set_run_options(busy, o);
  t = 1000;
  const DetectPeerKey late = Client(50, 7200);
  int late_echoes = 0;
  for (int k = 0; k < 200; ++k, t += 10) {
    for (uint32_t c = 1; c <= 4; ++c) ASSERT_EQ(Probe(busy, Client(c, 7200), static_cast<uint16_t>(k), t), 200);
    late_echoes += Probe(busy, late, static_cast<uint16_t>(k), t) != 0;
  }
  EXPECT_EQ(late_echoes, 0);
  EXPECT_GT(busy.refused_count().full_at_rate, 100u);
  EXPECT_EQ(busy.refused_count().table_full, 200u);
}

TEST(DetectPeerTableTest, SendersOutsideTheAllowListGetNoEchoAndNoPlace) {
  DetectServer s;
  DetectServerOptions o;
  o.max_clients = 2;
  ASSERT_TRUE(detect_parse_allow("127.0.0.1", &o.allow));
  DetectTestAccess::set_run_options(s, o);
  for (uint32_t c = 2; c < 50; ++c) EXPECT_EQ(Probe(s, Client(c, 1), 0, 10), 0);
  EXPECT_EQ(Probe(s, Client(1, 1), 0, 10), 200);
  EXPECT_EQ(Probe(s, Client(1, 2), 0, 10), 200) << "the refused senders took no place";
  DetectRefusedCount r = s.refused_count();
  EXPECT_EQ(r.not_allowed, 48u);
  EXPECT_EQ(r.table_full, 0u);
  // Each refused sender is counted on its own, and a third client is
  // refused for want of a place.
  EXPECT_EQ(Probe(s, Client(2, 1), 1, 20), 0);
  EXPECT_EQ(Probe(s, Client(1, 3), 0, 20), 0);
  uint32_t not_allowed_of_2 = 0, full_of_1_3 = 0, held = 0;
  for (const DetectClientCount& c : s.client_counts()) {
    if (c.key == Client(2, 1)) not_allowed_of_2 = c.not_allowed;
    if (c.key == Client(1, 3)) full_of_1_3 = c.table_full;
    held += c.echoed;
  }
  EXPECT_EQ(not_allowed_of_2, 2u);
  EXPECT_EQ(full_of_1_3, 1u);
  EXPECT_EQ(held, 2u);
}

TEST(DetectPeerTableTest, KeyText) {
  DetectPeerKey v6;
  v6.family = 6;
  v6.port = 20000;
  v6.addr[0] = 0xfe;
  v6.addr[1] = 0x80;
  v6.addr[15] = 1;
  EXPECT_EQ(DetectPeerKey::ipv4(0x7F000001u, 20010).text(), "127.0.0.1:20010");
  EXPECT_EQ(v6.text(), "[fe80::1]:20000");
}

}  // namespace
