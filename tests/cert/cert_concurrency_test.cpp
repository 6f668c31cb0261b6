// The certificate functions keep no shared state: several threads may check
// certificates at once, while the component log runs.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cert/cert_factory.h"
#include "vex/vex_cert.h"
#include "vex/vex_log.h"

namespace {

TEST(CertConcurrencyTest, ThreadsVerifyAndReadExpiryAtOnce) {
  certtest::TempDir log_dir;
  certtest::TempDir cert_dir;
  certtest::CertParams params = certtest::ValidNow();
  params.not_after = certtest::CertTime::At(1906502400);
  std::string pem = cert_dir.Write("c.pem", certtest::MakePem(params));
  std::string der = cert_dir.Write("c.der", certtest::MakeDer(params));
  ASSERT_EQ(vex_cmpt_log_start(2, 1024, 1, log_dir.path().c_str()), 0);
  // With TZ unset, glibc's mktime re-reads the zone name on every call under a
  // lock of its own that ThreadSanitizer cannot see; with TZ set it only
  // compares the name, so the report would be about glibc, not about us.
  certtest::ScopedTz tz("UTC0");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string& path = (t % 2 == 0) ? pem : der;
      verify_info info{};
      info.acCertIssuerName[0] = 'i';
      info.bVerifySignAlg = 1;
      info.bVerifyPubKeyLen = 1;
      for (int i = 0; i < 20; ++i) {
        if (vex_cmpt_verify_certificate(path.c_str(), &info) != VEX_CERT_OK) failures++;
        expire_time et{};
        if (vex_cmpt_check_certificate_overdue(path.c_str(), &et) != VEX_CERT_OK ||
            et.ulDueSec != 1906502400u) {
          failures++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  vex_cmpt_log_stop();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
