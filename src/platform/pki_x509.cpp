// The certificate library over OpenSSL 3.
#include "platform/pki_x509.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/osad.h"
#include "platform/osad_calendar.h"

struct SEC_PubKey {
  EVP_PKEY* pkey;  // owned by the X509 object
};

struct X509_CERT {
  X509* x509;
  SEC_Name* issuer;  // built on first use
  SEC_PubKey key;
  SEC_AlgId sign_alg;
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// OpenSSL's default would ask for a password on the terminal when a PEM block
// claims to be encrypted; a library must never do that.
int NoPassword(char*, int, int, void*) { return -1; }

X509_CERT* WrapCert(X509* x509) {
  if (x509 == nullptr) return nullptr;
  auto* cert = static_cast<X509_CERT*>(kryp_calloc(1, sizeof(X509_CERT)));
  if (cert == nullptr) {
    X509_free(x509);
    return nullptr;
  }
  cert->x509 = x509;
  return cert;
}

bool ReadDigits(const char* p, int count, int* out) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

SEC_DateTime* ExtractTime(const ASN1_TIME* t) {
  if (t == nullptr) return nullptr;
  SEC_DateTime parsed;
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
  if (data == nullptr ||
      !SEC_parseAsn1Time(data, static_cast<size_t>(ASN1_STRING_length(t)), ASN1_STRING_type(t),
                         &parsed)) {
    return nullptr;
  }
  auto* out = static_cast<SEC_DateTime*>(kryp_malloc(sizeof(SEC_DateTime)));
  if (out != nullptr) *out = parsed;
  return out;
}

void FreeAttr(void* data) {
  auto* attr = static_cast<SEC_AttrTypeAndValue*>(data);
  if (attr->pValue != nullptr) {
    kryp_free(attr->pValue->pcData);
    kryp_free(attr->pValue);
  }
  kryp_free(attr);
}

void FreeRdn(void* data) { SEC_LIST_deleteAll(static_cast<SEC_List*>(data), FreeAttr); }

void FreeName(SEC_Name* name) {
  if (name == nullptr) return;
  SEC_LIST_deleteAll(name->pRdnList, FreeRdn);
  kryp_free(name);
}

// The value as UTF-8 text, or null when OpenSSL cannot convert it.
SEC_NameString* ValueText(const ASN1_STRING* value) {
  if (value == nullptr) return nullptr;
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return nullptr;
  auto* out = static_cast<SEC_NameString*>(kryp_calloc(1, sizeof(SEC_NameString)));
  char* text = static_cast<char*>(kryp_malloc(static_cast<size_t>(len) + 1));
  if (out == nullptr || text == nullptr) {
    kryp_free(out);
    kryp_free(text);
    OPENSSL_free(utf8);
    return nullptr;
  }
  if (len > 0) std::memcpy(text, utf8, static_cast<size_t>(len));
  text[len] = '\0';
  OPENSSL_free(utf8);
  out->iType = ASN1_STRING_type(value);
  out->pcData = text;
  return out;
}

SEC_Name* BuildName(const X509_NAME* x509_name) {
  auto* name = static_cast<SEC_Name*>(kryp_calloc(1, sizeof(SEC_Name)));
  if (name == nullptr) return nullptr;
  int n = X509_NAME_entry_count(x509_name);
  if (n <= 0) return name;
  name->pRdnList = SEC_LIST_new();
  if (name->pRdnList == nullptr) {
    FreeName(name);
    return nullptr;
  }
  SEC_List* rdn = nullptr;
  int rdn_set = -1;
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(x509_name, i);
    if (entry == nullptr) continue;
    // Entries that share a set number form one relative distinguished name.
    int set = X509_NAME_ENTRY_set(entry);
    if (rdn == nullptr || set != rdn_set) {
      rdn = SEC_LIST_new();
      if (rdn == nullptr || SEC_LIST_addElement(name->pRdnList, rdn) != 0) {
        SEC_LIST_deleteAll(rdn, nullptr);
        FreeName(name);
        return nullptr;
      }
      rdn_set = set;
    }
    auto* attr = static_cast<SEC_AttrTypeAndValue*>(kryp_calloc(1, sizeof(SEC_AttrTypeAndValue)));
    if (attr == nullptr) {
      FreeName(name);
      return nullptr;
    }
    attr->iNid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    attr->pValue = ValueText(X509_NAME_ENTRY_get_data(entry));
    if (SEC_LIST_addElement(rdn, attr) != 0) {
      FreeAttr(attr);
      FreeName(name);
      return nullptr;
    }
  }
  return name;
}

}  // namespace

uint32_t SEC_readDERCodeFromFile(uint8_t** contents, const char* path) {
  if (contents == nullptr) return 0;
  *contents = nullptr;
  if (path == nullptr) return 0;
  errno = 0;
  // Only a regular file is read: a FIFO would block the caller until some
  // writer appears, and a device could feed it without end.
  OSAD_FILE file = OSAD_FopenRegular(path);
  if (file == OSAD_INVALID_FILE) return 0;
  // Read until the end rather than trusting the reported size, which a file
  // growing or shrinking meanwhile (or one under /proc) does not keep.
  uint8_t* buf = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool ok = true;
  for (;;) {
    if (len == cap) {
      // Reading stops once a file is larger than any certificate file can
      // reasonably be. One byte beyond the limit is enough to tell.
      size_t new_cap = cap == 0 ? kReadChunk : cap * 2;
      if (new_cap > SEC_MAX_FILE_SIZE + 1) new_cap = SEC_MAX_FILE_SIZE + 1;
      // One byte more for the terminating NUL.
      auto* grown = static_cast<uint8_t*>(kryp_realloc(buf, new_cap + 1));
      if (grown == nullptr) {
        ok = false;
        break;
      }
      buf = grown;
      cap = new_cap;
    }
    size_t got = OSAD_Fread(file, buf + len, cap - len);
    if (got == 0) break;
    len += got;
    if (len > SEC_MAX_FILE_SIZE) {
      errno = EFBIG;
      ok = false;
      break;
    }
  }
  OSAD_Fclose(file);
  if (!ok || len == 0) {
    kryp_free(buf);
    return 0;
  }
  buf[len] = '\0';
  *contents = buf;
  return static_cast<uint32_t>(len);
}

X509_CERT* PEM_decode(const char* contents, uint32_t obj_type, const char* password,
                      uint32_t password_len) {
  (void)password;
  (void)password_len;
  if (contents == nullptr || obj_type != PEM_OBJ_X509_CERT) return nullptr;
  BIO* bio = BIO_new_mem_buf(contents, -1);
  if (bio == nullptr) return nullptr;
  X509* x509 = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr);
  BIO_free(bio);
  // Failures leave OpenSSL's per-thread error queue filled; nothing reads it.
  ERR_clear_error();
  return WrapCert(x509);
}

X509_CERT* X509_decodeCert(const uint8_t* contents, uint32_t length, uint32_t* used_len) {
  if (used_len != nullptr) *used_len = 0;
  if (contents == nullptr || length == 0) return nullptr;
  const unsigned char* p = contents;
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(length));
  ERR_clear_error();
  if (x509 == nullptr) return nullptr;
  if (used_len != nullptr) *used_len = static_cast<uint32_t>(p - contents);
  return WrapCert(x509);
}

void X509_freeCert(X509_CERT* cert) {
  if (cert == nullptr) return;
  FreeName(cert->issuer);
  X509_free(cert->x509);
  kryp_free(cert);
}

bool SEC_parseAsn1Time(const char* text, size_t len, int asn1_type, SEC_DateTime* out) {
  if (text == nullptr || out == nullptr) return false;
  int year = 0;
  const char* p = text;
  if (asn1_type == V_ASN1_UTCTIME) {
    if (len != 13) return false;
    if (!ReadDigits(p, 2, &year)) return false;
    // Two-digit years: 50 to 99 are the 1900s, 00 to 49 the 2000s.
    year += year >= 50 ? 1900 : 2000;
    p += 2;
  } else if (asn1_type == V_ASN1_GENERALIZEDTIME) {
    if (len != 15) return false;
    if (!ReadDigits(p, 4, &year)) return false;
    p += 4;
  } else {
    return false;
  }
  int month, day, hour, minute, second;
  if (!ReadDigits(p, 2, &month) || !ReadDigits(p + 2, 2, &day) || !ReadDigits(p + 4, 2, &hour) ||
      !ReadDigits(p + 6, 2, &minute) || !ReadDigits(p + 8, 2, &second) || p[10] != 'Z') {
    return false;
  }
  // A month outside 1 to 12 has no days, so no day passes with it.
  if (day < 1 || static_cast<uint32_t>(day) > OSAD_DaysInMonth(static_cast<uint64_t>(year),
                                                               static_cast<uint32_t>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  std::memset(out, 0, sizeof(*out));
  out->uwYear = static_cast<uint16_t>(year);
  out->ucMonth = static_cast<uint8_t>(month);
  out->ucDay = static_cast<uint8_t>(day);
  out->ucHour = static_cast<uint8_t>(hour);
  out->ucMinute = static_cast<uint8_t>(minute);
  out->ucSecond = static_cast<uint8_t>(second);
  return true;
}

SEC_DateTime* X509_extractNotBefore(const X509_CERT* cert) {
  if (cert == nullptr) return nullptr;
  return ExtractTime(X509_get0_notBefore(cert->x509));
}

SEC_DateTime* X509_extractNotAfter(const X509_CERT* cert) {
  if (cert == nullptr) return nullptr;
  return ExtractTime(X509_get0_notAfter(cert->x509));
}

const SEC_Name* X509_getIssuerName(X509_CERT* cert) {
  if (cert == nullptr) return nullptr;
  if (cert->issuer == nullptr) {
    const X509_NAME* issuer = X509_get_issuer_name(cert->x509);
    if (issuer == nullptr) return nullptr;
    cert->issuer = BuildName(issuer);
    ERR_clear_error();
  }
  return cert->issuer;
}

const SEC_NameString* X509_getDataFromAttr(const SEC_AttrTypeAndValue* attr, uint32_t* text_len) {
  if (text_len != nullptr) *text_len = 0;
  if (attr == nullptr || attr->pValue == nullptr) return nullptr;
  if (text_len != nullptr) *text_len = static_cast<uint32_t>(std::strlen(attr->pValue->pcData));
  return attr->pValue;
}

const SEC_PubKey* X509_extractPublicKey(X509_CERT* cert) {
  if (cert == nullptr) return nullptr;
  if (cert->key.pkey == nullptr) {
    cert->key.pkey = X509_get0_pubkey(cert->x509);
    ERR_clear_error();
    if (cert->key.pkey == nullptr) return nullptr;
  }
  return &cert->key;
}

SEC_PubKeyInfo* X509_createPubKeyInfo(const SEC_PubKey* key) {
  if (key == nullptr || key->pkey == nullptr) return nullptr;
  int bits = EVP_PKEY_get_bits(key->pkey);
  if (bits <= 0) return nullptr;
  auto* info = static_cast<SEC_PubKeyInfo*>(kryp_calloc(1, sizeof(SEC_PubKeyInfo)));
  if (info == nullptr) return nullptr;
  info->iKeyType = EVP_PKEY_get_base_id(key->pkey);
  info->uiKeyLen = static_cast<uint32_t>(bits);
  return info;
}

const SEC_AlgId* X509_getSignAlgId(X509_CERT* cert) {
  if (cert == nullptr) return nullptr;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert->x509);
  if (alg == nullptr) return nullptr;
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (obj == nullptr) return nullptr;
  cert->sign_alg.iNid = OBJ_obj2nid(obj);
  return &cert->sign_alg;
}

uint32_t X509_getCIDFromAlgId(const SEC_AlgId* alg) {
  if (alg == nullptr) return CID_OTHER_BASE;
  switch (alg->iNid) {
    case NID_md2WithRSAEncryption:
      return CID_MD2WITHRSA;
    case NID_md4WithRSAEncryption:
      return CID_MD4WITHRSA;
    case NID_md5WithRSAEncryption:
      return CID_MD5WITHRSA;
    case NID_sha1WithRSAEncryption:
      return CID_SHA1WITHRSA;
    case NID_sha1WithRSA:
      return CID_SHA1WITHRSA_OIW;
    case NID_dsaWithSHA1:
      return CID_DSAWITHSHA1;
    case NID_ecdsa_with_SHA1:
      return CID_ECDSAWITHSHA1;
    default:
      return CID_OTHER_BASE + static_cast<uint32_t>(alg->iNid < 0 ? 0 : alg->iNid);
  }
}
