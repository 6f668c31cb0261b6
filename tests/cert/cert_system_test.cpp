// The expiry check over the machine's own CA certificates, against what
// OpenSSL itself reads from them.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cert/cert_factory.h"
#include "vex/vex_cert.h"

namespace {

// The first certificate of a file as OpenSSL's own tools read it: PEM, else DER.
X509* ReadWithOpenSsl(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (x == nullptr) {
    std::rewind(f);
    x = d2i_X509_fp(f, nullptr);
  }
  std::fclose(f);
  return x;
}

TEST(CertSystemStoreTest, ExpiryMatchesOpenSslForEveryInstalledCertificate) {
  const std::filesystem::path store = "/etc/ssl/certs";
  std::error_code ec;
  if (!std::filesystem::is_directory(store, ec)) GTEST_SKIP() << "no " << store;
  certtest::ScopedTz tz("UTC0");
  std::set<std::filesystem::path> seen;
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
    if (!entry.is_regular_file(ec)) continue;  // follows links
    std::filesystem::path real = std::filesystem::canonical(entry.path(), ec);
    if (ec || !seen.insert(real).second) continue;
    std::string path = entry.path().string();
    if (path.size() > 255) continue;
    X509* x = ReadWithOpenSsl(path);
    if (x == nullptr) continue;
    struct tm want {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &want), 1) << path;
    X509_free(x);

    expire_time et{};
    ASSERT_EQ(vex_cmpt_check_certificate_overdue(path.c_str(), &et), VEX_CERT_OK) << path;
    EXPECT_EQ(et.uwYear, want.tm_year + 1900) << path;
    EXPECT_EQ(et.ucMonth, want.tm_mon + 1) << path;
    EXPECT_EQ(et.ucDay, want.tm_mday) << path;
    EXPECT_EQ(et.ucHour, want.tm_hour) << path;
    EXPECT_EQ(et.ucMinute, want.tm_min) << path;
    EXPECT_EQ(et.ucSecond, want.tm_sec) << path;
    uint64_t secs = static_cast<uint64_t>(timegm(&want));
    EXPECT_EQ(et.ulDueSec, secs) << path;
    EXPECT_EQ(et.ulUTCSec, et.uwYear > 2037 ? 0u : static_cast<uint32_t>(secs)) << path;
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no certificate under " << store;
}

}  // namespace
