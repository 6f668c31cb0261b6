#include "detect_server_window.h"

#include "cli_args.h"

uint64_t ServerWindowCounts::Activity() {
  uint64_t n = 0;
  for (const ServerClientCount& c : DetectServerClients()) n += uint64_t{c.echoed} + c.capped + c.not_allowed + c.table_full;
  const ServerRefusedCount r = DetectServerRefused();
  const StampServerCount st = DetectStampServerCount();
  return n + r.not_allowed + r.table_full + r.not_authenticated + st.reflected + st.short_packets + st.bad_hmac +
         st.not_allowed + st.table_full + st.capped;
}

ServerWindow ServerWindowCounts::Take() {
  ServerWindow w;
  std::map<std::string, Seen> now;
  std::string clients;
  for (const ServerClientCount& c : DetectServerClients()) {
    const Seen seen{c.echoed, c.capped, c.not_allowed, c.table_full};
    now[c.client] = seen;
    // A client that lost its place and came back counts from 0 again.
    Seen before = m_seen.count(c.client) ? m_seen[c.client] : Seen();
    if (before.echoed > seen.echoed || before.capped > seen.capped || before.not_allowed > seen.not_allowed ||
        before.table_full > seen.table_full) {
      before = Seen();
    }
    const uint32_t echoed = seen.echoed - before.echoed;
    const uint32_t capped = seen.capped - before.capped;
    const uint32_t not_allowed = seen.not_allowed - before.not_allowed;
    const uint32_t table_full = seen.table_full - before.table_full;
    if (echoed == 0 && capped == 0 && not_allowed == 0 && table_full == 0) continue;
    if (!clients.empty()) clients += ",";
    clients += "{\"client\":" + JsonQuote(c.client) + ",\"echoed\":" + std::to_string(echoed) +
               ",\"capped\":" + std::to_string(capped) + ",\"not_allowed\":" + std::to_string(not_allowed) +
               ",\"table_full\":" + std::to_string(table_full) + "}";
    std::string line = "  " + c.client + ": echoed " + std::to_string(echoed) + ", capped " + std::to_string(capped);
    if (not_allowed > 0) line += ", refused " + std::to_string(not_allowed) + " (not allowed)";
    if (table_full > 0) line += ", refused " + std::to_string(table_full) + " (table full)";
    w.text_lines.push_back(line);
  }
  m_seen.swap(now);
  const ServerRefusedCount r = DetectServerRefused();
  const uint64_t not_allowed = r.not_allowed - m_refused.not_allowed;
  const uint64_t table_full = r.table_full - m_refused.table_full;
  const uint64_t over_total = r.over_total - m_refused.over_total;
  const uint64_t not_authenticated = r.not_authenticated - m_refused.not_authenticated;
  m_refused = r;
  w.json_members = ",\"clients\":[" + clients + "],\"refused_not_allowed\":" + std::to_string(not_allowed) +
                   ",\"refused_table_full\":" + std::to_string(table_full) +
                   ",\"over_total_cap\":" + std::to_string(over_total);
  // Only a server with a key refuses for this; without one nothing changes.
  if (not_authenticated > 0) {
    w.json_members += ",\"refused_not_authenticated\":" + std::to_string(not_authenticated);
    w.text_lines.push_back("  refused: " + std::to_string(not_authenticated) + " without the key's tag");
  }
  if (not_allowed + table_full + over_total > 0) {
    w.text_lines.push_back("  refused: " + std::to_string(not_allowed) + " not allowed, " +
                           std::to_string(table_full) + " with the client table full; " +
                           std::to_string(over_total) + " over the total cap");
  }
  return w;
}
