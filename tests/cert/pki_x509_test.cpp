// The certificate library layer over OpenSSL.
#include "platform/pki_x509.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include "cert/cert_factory.h"
#include "platform/osad.h"

namespace {

using certtest::CertParams;
using certtest::CertTime;
using certtest::TempDir;

struct CertDeleter {
  void operator()(X509_CERT* c) const { X509_freeCert(c); }
};
using CertPtr = std::unique_ptr<X509_CERT, CertDeleter>;

CertPtr FromDer(const std::string& der) {
  uint32_t used = 0;
  return CertPtr(X509_decodeCert(reinterpret_cast<const uint8_t*>(der.data()),
                                 static_cast<uint32_t>(der.size()), &used));
}

TEST(PkiListTest, KeepsOrderAndCountAndFreesElements) {
  SEC_List* list = SEC_LIST_new();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(SEC_LIST_firstNode(list), nullptr);
  for (int i = 0; i < 3; ++i) {
    int* v = static_cast<int*>(malloc(sizeof(int)));
    *v = i;
    ASSERT_EQ(SEC_LIST_addElement(list, v), 0);
  }
  EXPECT_EQ(list->count, 3u);
  std::vector<int> seen;
  for (SEC_ListNode* n = SEC_LIST_firstNode(list); n != nullptr; n = SEC_LIST_getNextNode(list, n)) {
    seen.push_back(*static_cast<int*>(SEC_LIST_getData(n)));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(SEC_LIST_getData(nullptr), nullptr);
  EXPECT_EQ(SEC_LIST_getNextNode(nullptr, list->first), nullptr);
  EXPECT_EQ(SEC_LIST_addElement(nullptr, nullptr), -1);
  SEC_LIST_deleteAll(list, free);  // the sanitizer build catches a leak here
}

struct TimeCase {
  const char* name;
  const char* text;
  int type;
  bool ok;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class PkiTimeParseTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(PkiTimeParseTest, ReadsFieldsAsWrittenOrRefuses) {
  const TimeCase& c = GetParam();
  SEC_DateTime t;
  std::memset(&t, 0xAB, sizeof(t));
  bool ok = SEC_parseAsn1Time(c.text, std::strlen(c.text), c.type, &t);
  ASSERT_EQ(ok, c.ok) << c.text;
  if (!ok) return;
  EXPECT_EQ(t.uwYear, c.year);
  EXPECT_EQ(t.ucMonth, c.month);
  EXPECT_EQ(t.ucDay, c.day);
  EXPECT_EQ(t.ucHour, c.hour);
  EXPECT_EQ(t.ucMinute, c.minute);
  EXPECT_EQ(t.ucSecond, c.second);
}

constexpr int kUtc = V_ASN1_UTCTIME;
constexpr int kGen = V_ASN1_GENERALIZEDTIME;

INSTANTIATE_TEST_SUITE_P(
    Cases, PkiTimeParseTest,
    ::testing::Values(
        TimeCase{"Utc2030", "300601000000Z", kUtc, true, 2030, 6, 1, 0, 0, 0},
        TimeCase{"Utc2049", "491231235959Z", kUtc, true, 2049, 12, 31, 23, 59, 59},
        TimeCase{"Utc1950", "500101000000Z", kUtc, true, 1950, 1, 1, 0, 0, 0},
        TimeCase{"Gen2040", "20400101000000Z", kGen, true, 2040, 1, 1, 0, 0, 0},
        TimeCase{"Gen9999", "99991231235959Z", kGen, true, 9999, 12, 31, 23, 59, 59},
        TimeCase{"GenLeapDay2000", "20000229120000Z", kGen, true, 2000, 2, 29, 12, 0, 0},
        TimeCase{"GenNoLeapDay2100", "21000229000000Z", kGen, false},  // 2100 is no leap year
        TimeCase{"Month13", "301301000000Z", kUtc, false},             // month 13
        TimeCase{"Month0", "300001000000Z", kUtc, false},              // month 0
        TimeCase{"April31", "300431000000Z", kUtc, false},             // 31 April
        TimeCase{"Day0", "300600000000Z", kUtc, false},                // day 0
        TimeCase{"Hour24", "300601240000Z", kUtc, false},
        TimeCase{"Minute60", "300601006000Z", kUtc, false},
        TimeCase{"Second60", "300601000060Z", kUtc, false},
        TimeCase{"NoZone", "300601000000", kUtc, false},    // no zone
        TimeCase{"NoSeconds", "3006010000Z", kUtc, false},  // no seconds
        TimeCase{"Offset", "300601000000+0100", kUtc, false},
        TimeCase{"NonDigit", "3006010000x0Z", kUtc, false},
        TimeCase{"Fraction", "20300601000000.5Z", kGen, false},
        TimeCase{"UtcTypeGenLength", "20300601000000Z", kUtc, false},  // length of the other kind
        TimeCase{"GenTypeUtcLength", "300601000000Z", kGen, false},
        TimeCase{"OtherType", "300601000000Z", V_ASN1_OCTET_STRING, false}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

struct CidCase {
  const char* name;
  int nid;
  uint32_t cid;
};

void PrintTo(const CidCase& c, std::ostream* os) { *os << c.name; }

// The number of an algorithm outside the legacy ones.
constexpr uint32_t Other(int nid) { return CID_OTHER_BASE + static_cast<uint32_t>(nid); }

class PkiSignCidTest : public ::testing::TestWithParam<CidCase> {};

// The legacy algorithms get 52 to 58; every other one the base plus its
// OpenSSL number, so two algorithms never share a number.
TEST_P(PkiSignCidTest, LegacyAlgorithmsAreNumbered52To58) {
  SEC_AlgId alg{GetParam().nid};
  EXPECT_EQ(X509_getCIDFromAlgId(&alg), GetParam().cid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PkiSignCidTest,
    ::testing::Values(CidCase{"Md2Rsa", NID_md2WithRSAEncryption, 52},
                      CidCase{"Md4Rsa", NID_md4WithRSAEncryption, 53},
                      CidCase{"Md5Rsa", NID_md5WithRSAEncryption, 54},
                      CidCase{"Sha1Rsa", NID_sha1WithRSAEncryption, 55},
                      CidCase{"Sha1RsaOiw", NID_sha1WithRSA, 56},
                      CidCase{"DsaSha1", NID_dsaWithSHA1, 57},
                      CidCase{"EcdsaSha1", NID_ecdsa_with_SHA1, 58},
                      CidCase{"Sha256Rsa", NID_sha256WithRSAEncryption, Other(NID_sha256WithRSAEncryption)},
                      CidCase{"Sha512Rsa", NID_sha512WithRSAEncryption, Other(NID_sha512WithRSAEncryption)},
                      CidCase{"RsaPss", NID_rsassaPss, Other(NID_rsassaPss)},
                      CidCase{"EcdsaSha256", NID_ecdsa_with_SHA256, Other(NID_ecdsa_with_SHA256)},
                      CidCase{"DsaSha256", NID_dsa_with_SHA256, Other(NID_dsa_with_SHA256)},
                      CidCase{"Ed25519", NID_ED25519, Other(NID_ED25519)},
                      CidCase{"Undef", NID_undef, Other(NID_undef)},
                      // Small NIDs that would land in 52..58 if numbers were passed through.
                      CidCase{"Nid52", 52, Other(52)},
                      CidCase{"Nid58", 58, Other(58)}),
    [](const ::testing::TestParamInfo<CidCase>& info) { return std::string(info.param.name); });

TEST(PkiSignCidNullTest, NullIdentifierIsTheBaseAlone) {
  EXPECT_EQ(X509_getCIDFromAlgId(nullptr), CID_OTHER_BASE);
}

TEST(PkiFileTest, ReadsWholeFileWithTrailingNul) {
  TempDir dir;
  std::string bytes("ab\0cd", 5);
  std::string path = dir.Write("f.bin", bytes);
  uint8_t* contents = nullptr;
  ASSERT_EQ(SEC_readDERCodeFromFile(&contents, path.c_str()), 5u);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(std::memcmp(contents, bytes.data(), 5), 0);
  EXPECT_EQ(contents[5], 0);
  kryp_free(contents);
}

TEST(PkiFileTest, ReadsFilesLargerThanOneChunk) {
  TempDir dir;
  std::string bytes(200 * 1024 + 7, 'x');
  std::string path = dir.Write("big.bin", bytes);
  uint8_t* contents = nullptr;
  ASSERT_EQ(SEC_readDERCodeFromFile(&contents, path.c_str()), bytes.size());
  EXPECT_EQ(contents[bytes.size() - 1], 'x');
  EXPECT_EQ(contents[bytes.size()], 0);
  kryp_free(contents);
}

TEST(PkiFileTest, FailuresGiveZeroAndNoBuffer) {
  TempDir dir;
  std::string empty = dir.Write("empty", "");
  std::string huge = dir.path() + "/huge";
  ASSERT_EQ(truncate(dir.Write("huge", "").c_str(), SEC_MAX_FILE_SIZE + 1), 0);
  struct Case {
    std::string path;
    int err;  // expected error number, 0: any
  } cases[] = {{dir.path() + "/missing", ENOENT},
               {empty, 0},
               {dir.path(), EISDIR},
               {huge, EFBIG},
               // Refused before reading: read, it would give 16 MiB of zeros.
               {"/dev/zero", EINVAL}};
  for (const Case& c : cases) {
    uint8_t* contents = reinterpret_cast<uint8_t*>(&dir);  // must be overwritten
    EXPECT_EQ(SEC_readDERCodeFromFile(&contents, c.path.c_str()), 0u) << c.path;
    EXPECT_EQ(contents, nullptr) << c.path;
    if (c.err != 0) {
      EXPECT_EQ(OSAD_GetLastErr(), c.err) << c.path;
    }
  }
  EXPECT_EQ(SEC_readDERCodeFromFile(nullptr, empty.c_str()), 0u);
}

TEST(PkiDecodeTest, DerAndPemGiveTheSameCertificate) {
  CertParams params = certtest::ValidNow();
  params.not_after = CertTime::At(1906502400);  // 2030-06-01
  std::string der = certtest::MakeDer(params);
  uint32_t used = 0;
  CertPtr from_der(X509_decodeCert(reinterpret_cast<const uint8_t*>(der.data()),
                                   static_cast<uint32_t>(der.size()), &used));
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(used, der.size());
  std::string pem = certtest::MakePem(params);
  CertPtr from_pem(PEM_decode(pem.c_str(), PEM_OBJ_X509_CERT, nullptr, 0));
  ASSERT_NE(from_pem, nullptr);
  for (X509_CERT* c : {from_der.get(), from_pem.get()}) {
    SEC_DateTime* t = X509_extractNotAfter(c);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->uwYear, 2030);
    EXPECT_EQ(t->ucMonth, 6);
    EXPECT_EQ(t->ucDay, 1);
    kryp_free(t);
  }
  // Each decoder refuses the other's form.
  EXPECT_EQ(PEM_decode(der.c_str(), PEM_OBJ_X509_CERT, nullptr, 0), nullptr);
  EXPECT_EQ(X509_decodeCert(reinterpret_cast<const uint8_t*>(pem.data()),
                            static_cast<uint32_t>(pem.size()), &used),
            nullptr);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(PEM_decode(pem.c_str(), 1, nullptr, 0), nullptr);
  EXPECT_EQ(PEM_decode(nullptr, PEM_OBJ_X509_CERT, nullptr, 0), nullptr);
  EXPECT_EQ(X509_decodeCert(nullptr, 10, nullptr), nullptr);
}

TEST(PkiDecodeTest, PemTakesTheFirstCertificateAfterLeadingText) {
  CertParams first = certtest::ValidNow();
  first.not_after = CertTime::At(1906502400);  // 2030
  CertParams second = certtest::ValidNow();
  second.not_after = CertTime::At(2208988800);  // 2040
  std::string text = "Bag Attributes\nsubject=/CN=x\n" + certtest::MakePem(first) +
                     certtest::MakePem(second);
  CertPtr cert(PEM_decode(text.c_str(), PEM_OBJ_X509_CERT, nullptr, 0));
  ASSERT_NE(cert, nullptr);
  SEC_DateTime* t = X509_extractNotAfter(cert.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->uwYear, 2030);
  kryp_free(t);
}

TEST(PkiDecodeTest, EncryptedPemIsRefusedWithoutAskingForAPassword) {
  std::string pem = certtest::MakePem(certtest::ValidNow());
  size_t body = pem.find('\n') + 1;
  pem.insert(body,
             "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  EXPECT_EQ(PEM_decode(pem.c_str(), PEM_OBJ_X509_CERT, nullptr, 0), nullptr);
}

TEST(PkiDecodeTest, UnparsableValidityTimeGivesNoDate) {
  CertParams params = certtest::ValidNow();
  params.not_after = CertTime::Raw("301301000000Z", V_ASN1_UTCTIME);
  CertPtr cert = FromDer(certtest::MakeDer(params));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_extractNotAfter(cert.get()), nullptr);
  SEC_DateTime* nb = X509_extractNotBefore(cert.get());
  EXPECT_NE(nb, nullptr);
  kryp_free(nb);
  EXPECT_EQ(X509_extractNotAfter(nullptr), nullptr);
}

TEST(PkiNameTest, GroupsAttributesIntoRelativeNamesInOrder) {
  CertParams params = certtest::ValidNow();
  params.issuer = {{{"C", "DE"}}, {{"CN", "bbb2"}, {"CN", "aaa1"}}, {{"O", "Müller AG"}}};
  CertPtr cert = FromDer(certtest::MakeDer(params));
  ASSERT_NE(cert, nullptr);
  const SEC_Name* name = X509_getIssuerName(cert.get());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name, X509_getIssuerName(cert.get()));  // built once, owned by the certificate
  ASSERT_NE(name->pRdnList, nullptr);
  ASSERT_EQ(name->pRdnList->count, 3u);
  std::vector<std::vector<std::string>> texts;
  for (SEC_ListNode* n = SEC_LIST_firstNode(name->pRdnList); n != nullptr;
       n = SEC_LIST_getNextNode(name->pRdnList, n)) {
    auto* rdn = static_cast<SEC_List*>(SEC_LIST_getData(n));
    texts.emplace_back();
    for (SEC_ListNode* a = SEC_LIST_firstNode(rdn); a != nullptr; a = SEC_LIST_getNextNode(rdn, a)) {
      uint32_t len = 0;
      const SEC_NameString* v =
          X509_getDataFromAttr(static_cast<SEC_AttrTypeAndValue*>(SEC_LIST_getData(a)), &len);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(len, std::strlen(v->pcData));
      texts.back().push_back(v->pcData);
    }
  }
  // A set's members are kept in their encoded (sorted) order.
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"DE"}, {"aaa1", "bbb2"}, {"Müller AG"}}));
  EXPECT_EQ(X509_getDataFromAttr(nullptr, nullptr), nullptr);
}

TEST(PkiNameTest, EmptyIssuerHasNoList) {
  CertParams params = certtest::ValidNow();
  params.issuer = {};
  CertPtr cert = FromDer(certtest::MakeDer(params));
  ASSERT_NE(cert, nullptr);
  const SEC_Name* name = X509_getIssuerName(cert.get());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->pRdnList, nullptr);
}

TEST(PkiKeyTest, ReportsKeyBitsAndOuterSignatureAlgorithm) {
  struct Case {
    EVP_PKEY* key;
    uint32_t bits;
  } cases[] = {{certtest::Rsa1024(), 1024}, {certtest::Rsa2048(), 2048}, {certtest::EcP256(), 256}};
  for (const Case& c : cases) {
    CertParams params = certtest::ValidNow();
    params.key = c.key;
    CertPtr cert = FromDer(certtest::MakeDer(params));
    ASSERT_NE(cert, nullptr);
    const SEC_PubKey* key = X509_extractPublicKey(cert.get());
    ASSERT_NE(key, nullptr);
    SEC_PubKeyInfo* info = X509_createPubKeyInfo(key);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->uiKeyLen, c.bits);
    kryp_free(info);
  }
  CertParams params = certtest::ValidNow();
  params.md = EVP_sha1();
  params.outer_sig_nid = NID_sha256WithRSAEncryption;
  CertPtr cert = FromDer(certtest::MakeDer(params));
  ASSERT_NE(cert, nullptr);
  const SEC_AlgId* alg = X509_getSignAlgId(cert.get());
  ASSERT_NE(alg, nullptr);
  EXPECT_EQ(alg->iNid, NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_extractPublicKey(nullptr), nullptr);
  EXPECT_EQ(X509_createPubKeyInfo(nullptr), nullptr);
  EXPECT_EQ(X509_getSignAlgId(nullptr), nullptr);
}

}  // namespace
