// Keyed probes: the key file, the tag, and a keyed server and client on
// 127.0.0.1 against keyed and keyless peers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "detect/detect_auth.h"
#include "detect/detect_client.h"
#include "detect/detect_server.h"
#include "detect_test_util.h"

namespace {

using detect_test::MakeProbe;
using detect_test::ServerEntry;
using detect_test::UdpSocket;

const std::string kKey = "a deployment's key, 32 bytes ok";

std::string TmpDir() {
  const char* t = std::getenv("VEX_TEST_TMP");
  std::string dir = std::string(t != nullptr ? t : "/tmp") + "/stamp_auth";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = TmpDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(DetectKeyFileTest, WhatAFileGivesAsKey) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string key;
  };
  const std::string k16(16, 'k');
  const Case cases[] = {
      {"plain", kKey, true, kKey},
      {"lf", kKey + "\n", true, kKey},
      {"crlf", kKey + "\r\n", true, kKey},
      {"two_lf", kKey + "\n\n", true, kKey + "\n"},
      {"just_16", k16, true, k16},
      {"15", std::string(15, 'k') + "\n", false, ""},
      {"empty", "", false, ""},
      {"1024", std::string(1024, 'x'), true, std::string(1024, 'x')},
      {"1025", std::string(1025, 'x'), false, ""},
      {"binary", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16), true,
       std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)},
  };
  for (const Case& c : cases) {
    std::string key, why;
    EXPECT_EQ(detect_read_key_file(WriteFile(c.name, c.bytes).c_str(), &key, &why), c.ok) << c.name << ": " << why;
    EXPECT_EQ(key, c.key) << c.name;
  }
  std::string key, why;
  EXPECT_FALSE(detect_read_key_file((TmpDir() + "/missing").c_str(), &key, &why));
  EXPECT_EQ(why, "cannot be read");
  EXPECT_FALSE(detect_read_key_file(TmpDir().c_str(), &key, &why));
  EXPECT_EQ(why, "not a regular file");
  EXPECT_EQ(why.find(kKey), std::string::npos);
}

TEST(DetectAuthTest, TagCoversEveryByteButItself) {
  DetectAuth a;
  ASSERT_TRUE(a.set_key(kKey));
  std::vector<uint8_t> p = MakeProbe(5, 1, 77, 200);
  a.sign(p.data(), p.size());
  EXPECT_TRUE(a.verify(p.data(), p.size()));
  for (size_t i = 0; i < p.size(); ++i) {
    if (i >= kDetectAuthTagOffset && i < kDetectAuthTagOffset + kDetectAuthTagLen) continue;
    std::vector<uint8_t> q = p;
    q[i] ^= 0x01;
    EXPECT_FALSE(a.verify(q.data(), q.size())) << "byte " << i;
  }
  EXPECT_FALSE(a.verify(p.data(), p.size() - 1)) << "a shorter datagram";
  DetectAuth other;
  ASSERT_TRUE(other.set_key(kKey + "!"));
  EXPECT_FALSE(other.verify(p.data(), p.size()));
  DetectAuth none;
  EXPECT_TRUE(none.verify(p.data(), p.size())) << "without a key everything is admitted";
  std::vector<uint8_t> short_probe = MakeProbe(5, 1, 77, kDetectAuthMinPktLen - 1);
  EXPECT_FALSE(a.verify(short_probe.data(), short_probe.size()));
}

class DetectKeyedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DetectServerOptions o;
    o.key = kKey;
    ASSERT_EQ(server_.start_server(0, ServerEntry, o), VEX_DETECT_OK);
    port_ = server_.bound_port();
    ASSERT_TRUE(auth_.set_key(kKey));
  }
  void TearDown() override { server_.stop_server(); }
  std::vector<uint8_t> RoundTrip(std::vector<uint8_t> p, int timeout_ms = 1000) {
    EXPECT_TRUE(peer_.SendTo(port_, p.data(), p.size()));
    std::vector<uint8_t> e(2048);
    int n = peer_.Recv(e.data(), e.size(), timeout_ms);
    e.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return e;
  }

  DetectServer server_;
  uint16_t port_ = 0;
  UdpSocket peer_;
  DetectAuth auth_;
};

TEST_F(DetectKeyedServerTest, AnswersAndCountsOnlyAuthenticatedProbes) {
  std::vector<uint8_t> unsigned_probe = MakeProbe(1, 0, 10, 200);
  EXPECT_TRUE(RoundTrip(unsigned_probe, 300).empty());
  std::vector<uint8_t> other = MakeProbe(2, 0, 10, 200);
  DetectAuth wrong;
  ASSERT_TRUE(wrong.set_key(kKey + "x"));
  wrong.sign(other.data(), other.size());
  EXPECT_TRUE(RoundTrip(other, 300).empty());
  EXPECT_EQ(server_.refused_count().not_authenticated, 2u);
  EXPECT_TRUE(server_.client_counts().empty()) << "a refused probe takes no place";

  std::vector<uint8_t> p = MakeProbe(3, 0, 10, 200);
  auth_.sign(p.data(), p.size());
  std::vector<uint8_t> e = RoundTrip(p);
  ASSERT_EQ(e.size(), 200u);
  EXPECT_TRUE(auth_.verify(e.data(), e.size())) << "the echo carries its own tag";
  EXPECT_TRUE(DetectPkt::pkt_flag_is_set(e.data(), PKT_FLAG_ECHO));
  EXPECT_EQ(server_.echo_count(), 1u);
  // Bytes outside the tag are those a keyless server would send.
  for (size_t i = kDetectAuthTagOffset + kDetectAuthTagLen; i < e.size(); ++i) ASSERT_EQ(e[i], 0xFF) << i;
}

// A keyed client's run, one cycle of level 1 at ten times the real rate.
struct RunFigures {
  int32_t start = -1;
  uint32_t echoes = 0;
  uint32_t refused = 0;
};
std::atomic<int> g_results{0};
int32_t CountResult(int32_t, int32_t, int32_t, const QosStat*) {
  g_results.fetch_add(1);
  return 0;
}

RunFigures RunClient(uint16_t port, const std::string& key, uint32_t len = 200) {
  detect_test::ScopedTimeScale fast(10);
  g_results.store(0);
  // On the heap: the client's tables are some 3 MB.
  auto owned = std::make_unique<DetectClient>(CountResult);
  DetectClient& client = *owned;
  RunFigures f;
  f.start = client.start_client("127.0.0.1", port, 0, detect_test::ClientSendContinueEntry,
                                detect_test::ClientRecvEntry, 0, len, DETECT_NO_DSCP, &key);
  if (f.start != VEX_DETECT_OK) return f;
  EXPECT_TRUE(detect_test::WaitFor([] { return g_results.load() >= 1; }, 10000));
  f.echoes = client.progress().echoes_received;
  f.refused = client.unauthenticated_echoes();
  client.stop_client();
  return f;
}

TEST(DetectKeyedClientTest, AgainstKeyedAndKeylessServers) {
  DetectServerOptions keyed;
  keyed.key = kKey;
  auto with_key_owned = std::make_unique<DetectServer>();
  auto without_key_owned = std::make_unique<DetectServer>();
  DetectServer& with_key = *with_key_owned;
  DetectServer& without_key = *without_key_owned;
  ASSERT_EQ(with_key.start_server(0, ServerEntry, keyed), VEX_DETECT_OK);
  ASSERT_EQ(without_key.start_server(0, ServerEntry), VEX_DETECT_OK);

  RunFigures both = RunClient(with_key.bound_port(), kKey);
  EXPECT_EQ(both.start, VEX_DETECT_OK);
  EXPECT_GT(both.echoes, 500u);
  EXPECT_EQ(both.refused, 0u);

  // A keyless server echoes the probe's tag with its own changes: no echo
  // passes, and each is counted.
  RunFigures keyless_server = RunClient(without_key.bound_port(), kKey);
  EXPECT_EQ(keyless_server.echoes, 0u);
  EXPECT_GT(keyless_server.refused, 500u);

  // A keyless client gets nothing from the keyed server.
  RunFigures keyless_client = RunClient(with_key.bound_port(), "");
  EXPECT_EQ(keyless_client.echoes, 0u);
  EXPECT_GT(with_key.refused_count().not_authenticated, 500u);

  with_key.stop_server();
  without_key.stop_server();
}

TEST(DetectKeyedClientTest, RefusesProbesTooShortForTheTag) {
  auto owned = std::make_unique<DetectServer>();
  DetectServer& server = *owned;
  ASSERT_EQ(server.start_server(0, ServerEntry), VEX_DETECT_OK);
  RunFigures f = RunClient(server.bound_port(), kKey, kDetectAuthMinPktLen - 1);
  EXPECT_EQ(f.start, VEX_DETECT_INVALID_PARAM);
  server.stop_server();
}

}  // namespace
