// Makes test certificates at run time with OpenSSL, and the folders they are
// written to.
#ifndef VEX_TESTS_CERT_CERT_FACTORY_H_
#define VEX_TESTS_CERT_CERT_FACTORY_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace certtest {

// Keys are slow to make; each kind is made once per process and kept.
EVP_PKEY* Rsa1024();
EVP_PKEY* Rsa2048();
EVP_PKEY* EcP256();

// A validity time: seconds since 1970 (UTCTime up to 2049, GeneralizedTime
// after, as certificates write them), or a raw text of a given ASN.1 type.
struct CertTime {
  int64_t epoch = 0;
  std::string raw;  // when set, written as it stands
  int raw_type = 0; // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
  static CertTime At(int64_t e) { return CertTime{e, "", 0}; }
  static CertTime Raw(const std::string& text, int type) { return CertTime{0, text, type}; }
};

// One relative distinguished name: its attributes as (short name, UTF-8
// value), all in one set.
using Rdn = std::vector<std::pair<std::string, std::string>>;

struct CertParams {
  EVP_PKEY* key = nullptr;   // null: Rsa2048()
  const EVP_MD* md = nullptr;  // null: SHA-256
  CertTime not_before;
  CertTime not_after;
  std::vector<Rdn> issuer = {{{"CN", "Example Issuing Authority"}}, {{"O", "Vex Test"}}};
  // When non-zero, the outer signatureAlgorithm is replaced by this one after
  // signing (the inner one stays what was signed with).
  int outer_sig_nid = 0;
};

// The DER bytes of a self-signed-style certificate (issuer as given, subject
// a fixed name), or the same in PEM text.
std::string MakeDer(const CertParams& params);
std::string MakePem(const CertParams& params);

// Now on the real clock, and the parameters most tests start from: valid from
// yesterday to next year.
int64_t Now();
CertParams ValidNow();

// A fresh folder under VEX_TEST_TMP (or the system's temp folder) for one
// test, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `bytes` to path()/name and gives the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Sets TZ for the life of the object and restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace certtest

#endif  // VEX_TESTS_CERT_CERT_FACTORY_H_
