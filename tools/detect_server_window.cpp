#include "detect_server_window.h"

#include <algorithm>

#include "cli_args.h"

uint64_t ServerWindowCounts::Activity() {
  const ServerTotals t = DetectServerTotalsNow();
  const StampServerCount st = DetectStampServerCount();
  return t.echoed + t.capped + t.refused.not_allowed + t.refused.table_full + t.refused.not_authenticated +
         st.reflected + st.short_packets + st.bad_hmac;
}

std::vector<ServerWindowCounts::Row> ServerWindowCounts::WindowRows() {
  std::vector<Row> rows;
  std::map<std::string, Seen> now;
  for (const ServerClientCount& c : DetectServerClients()) {
    const Seen seen{c.echoed, c.capped, c.not_allowed, c.table_full};
    now[c.client] = seen;
    // A client that lost its place and came back counts from 0 again.
    auto it = m_seen.find(c.client);
    Seen before = it != m_seen.end() ? it->second : Seen();
    if (before.echoed > seen.echoed || before.capped > seen.capped || before.not_allowed > seen.not_allowed ||
        before.table_full > seen.table_full) {
      before = Seen();
    }
    const Seen w{seen.echoed - before.echoed, seen.capped - before.capped, seen.not_allowed - before.not_allowed,
                 seen.table_full - before.table_full};
    if (w.echoed == 0 && w.capped == 0 && w.not_allowed == 0 && w.table_full == 0) continue;
    rows.push_back({c.client, w});
  }
  m_seen.swap(now);
  auto busier = [](const Row& a, const Row& b) {
    const uint64_t x = uint64_t{a.window.echoed} + a.window.capped + a.window.not_allowed + a.window.table_full;
    const uint64_t y = uint64_t{b.window.echoed} + b.window.capped + b.window.not_allowed + b.window.table_full;
    return x != y ? x > y : a.client < b.client;
  };
  const size_t top = std::min(rows.size(), kServerWindowTopClients);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top), rows.end(), busier);
  return rows;
}

ServerWindow ServerWindowCounts::Take() {
  ServerWindow w;
  const std::vector<Row> rows = WindowRows();
  std::string clients;
  uint64_t rest_echoed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Seen& s = rows[i].window;
    if (i >= kServerWindowTopClients) {
      rest_echoed += s.echoed;
      continue;
    }
    if (!clients.empty()) clients += ",";
    clients += "{\"client\":" + JsonQuote(rows[i].client) + ",\"echoed\":" + std::to_string(s.echoed) +
               ",\"capped\":" + std::to_string(s.capped) + ",\"not_allowed\":" + std::to_string(s.not_allowed) +
               ",\"table_full\":" + std::to_string(s.table_full) + "}";
    std::string line = "  " + rows[i].client + ": echoed " + std::to_string(s.echoed) + ", capped " +
                       std::to_string(s.capped);
    if (s.not_allowed > 0) line += ", refused " + std::to_string(s.not_allowed) + " (not allowed)";
    if (s.table_full > 0) line += ", refused " + std::to_string(s.table_full) + " (table full)";
    w.text_lines.push_back(line);
  }
  if (rows.size() > kServerWindowTopClients) {
    w.text_lines.push_back("  and " + std::to_string(rows.size() - kServerWindowTopClients) +
                           " more senders, echoed " + std::to_string(rest_echoed));
  }
  const ServerTotals t = DetectServerTotalsNow();
  const ServerRefusedCount& r = t.refused;
  const uint64_t not_allowed = r.not_allowed - m_refused.not_allowed;
  const uint64_t table_full = r.table_full - m_refused.table_full;
  const uint64_t over_total = r.over_total - m_refused.over_total;
  const uint64_t not_authenticated = r.not_authenticated - m_refused.not_authenticated;
  w.full_at_rate = r.full_at_rate - m_refused.full_at_rate;
  m_refused = r;
  w.json_members = ",\"clients\":[" + clients + "],\"clients_in_window\":" + std::to_string(rows.size()) +
                   ",\"clients_held\":" + std::to_string(t.clients) +
                   ",\"refused_not_allowed\":" + std::to_string(not_allowed) +
                   ",\"refused_table_full\":" + std::to_string(table_full) +
                   ",\"refused_full_at_rate\":" + std::to_string(w.full_at_rate) +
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
