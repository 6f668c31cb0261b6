// The /metrics pieces without a server: the option's address, the format a
// scraper's Accept header picks, the client's and the server's series as
// families, and their OpenMetrics text; the text format as promtool reads
// it, where promtool is installed.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include "metrics_accept.h"
#include "metrics_client.h"
#include "metrics_openmetrics.h"
#include "metrics_server.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

TEST(MetricsBindTest, AddressesAndPorts) {
  const struct {
    const char* text;
    bool ok;
    const char* listen;  // as civetweb takes it, or the error's start
  } kCases[] = {
      {"9464", true, "127.0.0.1:9464"},
      {"0", true, "127.0.0.1:0"},
      {"0.0.0.0:9464", true, "0.0.0.0:9464"},
      {"192.168.1.7:65535", true, "192.168.1.7:65535"},
      {"[::1]:9464", true, "[::1]:9464"},
      {"[::]:80", true, "[::]:80"},
      {"", false, "--metrics takes [ADDR:]PORT with a port"},
      {"65536", false, "--metrics takes [ADDR:]PORT with a port"},
      {"-1", false, "--metrics takes [ADDR:]PORT with a port"},
      {"127.0.0.1:", false, "--metrics takes [ADDR:]PORT with a port"},
      {"localhost:9464", false, "--metrics: 'localhost' is no numeric IPv4 address"},
      {"127.1:9464", false, "--metrics: '127.1' is no numeric IPv4 address"},
      {"256.0.0.1:9464", false, "--metrics: '256.0.0.1' is no numeric IPv4 address"},
      {"1.2.3.4.5:9464", false, "--metrics: '1.2.3.4.5' is no numeric IPv4 address"},
      {"::1:9464", false, "--metrics: write an IPv6 address in brackets"},
      {"[::1]", false, "--metrics takes [ADDR:]PORT, an IPv6 address in brackets"},
      {"[::1]9464", false, "--metrics takes [ADDR:]PORT, an IPv6 address in brackets"},
      {"[fe80::1%eth0]:9464", false, "--metrics: 'fe80::1%eth0' is no IPv6 address"},
      {"[1.2.3.4]:9464", false, "--metrics: '1.2.3.4' is no IPv6 address"},
  };
  for (const auto& c : kCases) {
    MetricsBind b;
    std::string error;
    const bool ok = ParseMetricsBind(c.text, &b, &error);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(b.listen_text(), c.listen) << c.text;
    } else {
      EXPECT_EQ(error.rfind(c.listen, 0), 0u) << c.text << ": " << error;
    }
  }
}

TEST(MetricsAcceptTest, OpenMetricsOnlyWhenAskedFor) {
  const struct {
    const char* accept;
    bool open;
  } kCases[] = {
      // Prometheus 2.x's own header.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true},
      {"application/openmetrics-text", true},
      {"Application/OpenMetrics-Text; Version=1.0.0", true},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.9", true},
      {nullptr, false},
      {"", false},
      {"*/*", false},
      {"text/plain", false},
      {"text/plain, application/openmetrics-text;q=0.5", false},
      {"application/openmetrics-text;q=0", false},
      {"application/openmetrics-text;q=abc", false},
      {"application/openmetrics-text;q=2", false},
      {"application/openmetrics-text;version=2.0.0", false},
      {";;,,;q=", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(AcceptWantsOpenMetrics(c.accept), c.open) << (c.accept ? c.accept : "null");
}

// One family by name, or null.
const MetricFamily* Find(const std::vector<MetricFamily>& families, const std::string& name) {
  for (const MetricFamily& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::map<std::string, std::string> LabelMap(const prometheus::ClientMetric& m) {
  std::map<std::string, std::string> out;
  for (const auto& l : m.label) out[l.name] = l.value;
  return out;
}

MetricsResult SomeResult(uint32_t level, bool quality) {
  MetricsResult r;
  r.target = "server.example:20000";
  r.level = level;
  r.codec = "g711";
  r.probes_sent = 1000;
  r.lost_out = 7;
  r.lost_back = 3;
  r.lost_unknown = 1;
  r.echoes = 989;
  r.rtt_counts.assign(MetricsRttBounds().size() + 1, 0);
  r.rtt_counts[0] = 900;  // up to 50 us
  r.rtt_counts[3] = 88;   // up to 400 us
  r.rtt_counts.back() = 1;  // above every bound
  r.rtt_sum_s = 0.5;
  r.have_jitter = true;
  r.jitter_out_s = 0.0015;
  r.have_quality = quality;
  r.mos = 4.2;
  r.r_factor = 88.5;
  r.outage_s = quality ? 0 : 10;
  return r;
}

class ClientSeriesTest : public ::testing::Test {
 protected:
  ClientMetrics metrics;
};

TEST_F(ClientSeriesTest, CountersAddUpAndGaugesHoldTheLastResult) {
  metrics.Add(SomeResult(6, true));
  metrics.Add(SomeResult(6, true));
  const std::vector<MetricFamily> f = metrics.Collect();
  const MetricFamily* sent = Find(f, "vexcmpt_probes_sent_total");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->type, MetricType::Counter);
  ASSERT_EQ(sent->metric.size(), 1u);
  EXPECT_EQ(sent->metric[0].counter.value, 2000);
  EXPECT_EQ(LabelMap(sent->metric[0]),
            (std::map<std::string, std::string>{{"target", "server.example:20000"}, {"level", "6"}, {"codec", "g711"}}));
  const MetricFamily* lost = Find(f, "vexcmpt_probes_lost_total");
  ASSERT_NE(lost, nullptr);
  std::map<std::string, double> by_direction;
  for (const auto& m : lost->metric) by_direction[LabelMap(m)["direction"]] = m.counter.value;
  EXPECT_EQ(by_direction, (std::map<std::string, double>{{"out", 14}, {"back", 6}, {"unknown", 2}}));
  EXPECT_EQ(Find(f, "vexcmpt_echoes_received_total")->metric[0].counter.value, 1978);
  EXPECT_EQ(Find(f, "vexcmpt_results_total")->metric[0].counter.value, 2);
  EXPECT_EQ(Find(f, "vexcmpt_mos")->metric[0].gauge.value, 4.2);
  EXPECT_EQ(Find(f, "vexcmpt_r_factor")->metric[0].gauge.value, 88.5);
  const MetricFamily* jitter = Find(f, "vexcmpt_jitter_seconds");
  ASSERT_NE(jitter, nullptr);
  EXPECT_EQ(LabelMap(jitter->metric[0])["direction"], "out");
  EXPECT_EQ(jitter->metric[0].gauge.value, 0.0015);

  const MetricFamily* rtt = Find(f, "vexcmpt_rtt_seconds");
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(rtt->type, MetricType::Histogram);
  const auto& h = rtt->metric[0].histogram;
  EXPECT_EQ(h.sample_count, 1978u);
  EXPECT_DOUBLE_EQ(h.sample_sum, 1.0);
  ASSERT_EQ(h.bucket.size(), MetricsRttBounds().size() + 1);
  EXPECT_DOUBLE_EQ(h.bucket[0].upper_bound, 50e-6);
  EXPECT_EQ(h.bucket[0].cumulative_count, 1800u);
  EXPECT_EQ(h.bucket[2].cumulative_count, 1800u);
  EXPECT_EQ(h.bucket[3].cumulative_count, 1976u);
  EXPECT_NEAR(h.bucket[19].upper_bound, 26.2144, 1e-9);
  EXPECT_EQ(h.bucket[19].cumulative_count, 1976u);
  EXPECT_TRUE(std::isinf(h.bucket[20].upper_bound));
  EXPECT_EQ(h.bucket[20].cumulative_count, 1978u);

  // Names and labels as Prometheus takes them, and only the three labels
  // (and the direction).
  for (const MetricFamily& fam : f) {
    EXPECT_TRUE(prometheus::CheckMetricName(fam.name)) << fam.name;
    for (const auto& m : fam.metric) {
      for (const auto& l : m.label) {
        EXPECT_TRUE(prometheus::CheckLabelName(l.name)) << l.name;
        EXPECT_NE(std::string("target level codec direction le").find(l.name), std::string::npos) << l.name;
      }
    }
  }
}

TEST_F(ClientSeriesTest, AResultWithoutEchoesTakesTheMosAwayAndCountsTheOutage) {
  metrics.Add(SomeResult(6, true));
  metrics.Add(SomeResult(6, false));
  const std::vector<MetricFamily> f = metrics.Collect();
  // A stale MOS would hide the outage from an alert on it.
  EXPECT_EQ(Find(f, "vexcmpt_mos"), nullptr);
  EXPECT_EQ(Find(f, "vexcmpt_r_factor"), nullptr);
  EXPECT_EQ(Find(f, "vexcmpt_outage_seconds_total")->metric[0].counter.value, 10);
  metrics.Add(SomeResult(6, true));
  const std::vector<MetricFamily> again = metrics.Collect();
  EXPECT_NE(Find(again, "vexcmpt_mos"), nullptr);
}

TEST_F(ClientSeriesTest, TheFiveLevelRunHasASeriesPerLevel) {
  EXPECT_TRUE(metrics.Collect().empty()) << "no series before the first result";
  for (uint32_t level = 1; level <= 5; ++level) metrics.Add(SomeResult(level, true));
  const std::vector<MetricFamily> f = metrics.Collect();
  const MetricFamily* sent = Find(f, "vexcmpt_probes_sent_total");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->metric.size(), 5u);
}

// Scrapes while results come in: every scrape holds whole results.
TEST_F(ClientSeriesTest, AScrapeSeesWholeResults) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, scrapes{0};
  std::thread scraper([&] {
    while (!done.load()) {
      const std::vector<MetricFamily> f = metrics.Collect();
      ++scrapes;
      const MetricFamily* results = Find(f, "vexcmpt_results_total");
      if (results == nullptr) continue;
      const double n = results->metric[0].counter.value;
      const MetricFamily* sent = Find(f, "vexcmpt_probes_sent_total");
      const MetricFamily* mos = Find(f, "vexcmpt_mos");
      const MetricFamily* rtt = Find(f, "vexcmpt_rtt_seconds");
      if (sent == nullptr || sent->metric[0].counter.value != 1000 * n) ++torn;
      if (mos == nullptr || mos->metric[0].gauge.value != 4.2) ++torn;
      if (rtt == nullptr || rtt->metric[0].histogram.sample_count != 989 * n) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) metrics.Add(SomeResult(6, true));
  // At least a few scrapes after the last result.
  for (int seen = scrapes.load(); scrapes.load() < seen + 3;) std::this_thread::yield();
  done.store(true);
  scraper.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(scrapes.load(), 3);
}

MetricsServerSnapshot SomeServer() {
  MetricsServerSnapshot s;
  s.received = 120;
  s.echoes = 100;
  s.capped = 5;
  s.refused_not_allowed = 10;
  s.refused_table_full = 5;
  s.clients = 2;
  s.threads = 4;
  s.per_client = {{"127.0.0.1:20010", 60, 5}, {"[::1]:20011", 40, 0}};
  return s;
}

TEST(ServerSeriesTest, TotalsAndPerClientOnlyWhenAsked) {
  const std::vector<MetricFamily> plain = ServerFamilies(SomeServer(), false);
  EXPECT_EQ(Find(plain, "vexcmpt_server_received_total")->metric[0].counter.value, 120);
  EXPECT_EQ(Find(plain, "vexcmpt_server_echoes_total")->metric[0].counter.value, 100);
  EXPECT_EQ(Find(plain, "vexcmpt_server_capped_total")->metric[0].counter.value, 5);
  const MetricFamily* refused = Find(plain, "vexcmpt_server_refused_total");
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->metric.size(), 2u);
  EXPECT_EQ(LabelMap(refused->metric[0])["reason"], "not_allowed");
  EXPECT_EQ(refused->metric[0].counter.value, 10);
  EXPECT_EQ(LabelMap(refused->metric[1])["reason"], "table_full");
  EXPECT_EQ(Find(plain, "vexcmpt_server_clients")->metric[0].gauge.value, 2);
  EXPECT_EQ(Find(plain, "vexcmpt_server_threads")->metric[0].gauge.value, 4);
  EXPECT_EQ(Find(plain, "vexcmpt_server_client_echoes_total"), nullptr);

  const std::vector<MetricFamily> per = ServerFamilies(SomeServer(), true);
  const MetricFamily* echoes = Find(per, "vexcmpt_server_client_echoes_total");
  ASSERT_NE(echoes, nullptr);
  ASSERT_EQ(echoes->metric.size(), 2u);
  EXPECT_EQ(LabelMap(echoes->metric[1])["client"], "[::1]:20011");
  EXPECT_EQ(echoes->metric[1].counter.value, 40);
}

TEST(OpenMetricsTest, CountersHistogramsUnitsAndTheEnd) {
  ClientMetrics metrics;
  MetricsResult r = SomeResult(6, true);
  r.target = "a\"b\\c\nd:1";  // every character the format escapes
  metrics.Add(r);
  std::vector<MetricFamily> f = metrics.Collect();
  for (const MetricFamily& s : ServerFamilies(SomeServer(), true)) f.push_back(s);
  const std::string text = SerializeOpenMetrics(f);
  const std::string target = "target=\"a\\\"b\\\\c\\nd:1\"";
  for (const std::string& want : {
           std::string("# TYPE vexcmpt_probes_sent counter\n# HELP vexcmpt_probes_sent "),
           "vexcmpt_probes_sent_total{codec=\"g711\",level=\"6\"," + target + "} 1000\n",
           std::string("# TYPE vexcmpt_rtt_seconds histogram\n# UNIT vexcmpt_rtt_seconds seconds\n"),
           "vexcmpt_rtt_seconds_bucket{codec=\"g711\",level=\"6\"," + target + ",le=\"5e-05\"} 900\n",
           "vexcmpt_rtt_seconds_bucket{codec=\"g711\",level=\"6\"," + target + ",le=\"+Inf\"} 989\n",
           "vexcmpt_rtt_seconds_count{codec=\"g711\",level=\"6\"," + target + "} 989\n",
           "vexcmpt_rtt_seconds_sum{codec=\"g711\",level=\"6\"," + target + "} 0.5\n",
           std::string("# TYPE vexcmpt_outage_seconds counter\n# UNIT vexcmpt_outage_seconds seconds\n"),
           std::string("vexcmpt_server_refused_total{reason=\"table_full\"} 5\n"),
           std::string("vexcmpt_server_clients 2\n"),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("vexcmpt_probes_sent_total counter"), std::string::npos) << text;
  // Exactly one +Inf bucket per histogram, and the end marker once, last.
  EXPECT_EQ(text.find("le=\"+Inf\""), text.rfind("le=\"+Inf\"")) << text;
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  EXPECT_EQ(text.find("# EOF"), text.size() - 6);
}

// The text format of both series as promtool's linter reads it.
TEST(TextFormatTest, PromtoolChecksBothExpositions) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  ClientMetrics metrics;
  metrics.Add(SomeResult(6, true));
  for (const auto& families : {metrics.Collect(), ServerFamilies(SomeServer(), true)}) {
    const std::string text = prometheus::TextSerializer().Serialize(families);
    FILE* p = popen("promtool check metrics 2>&1", "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(text.data(), 1, text.size(), p);
    EXPECT_EQ(pclose(p), 0) << text;
  }
}

}  // namespace
