#include "platform/osad_hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

OsadHmacSha256::~OsadHmacSha256() { release(); }

void OsadHmacSha256::release() {
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(m_ctx));
  EVP_MAC_free(static_cast<EVP_MAC*>(m_mac));
  m_ctx = nullptr;
  m_mac = nullptr;
}

bool OsadHmacSha256::set_key(const uint8_t* key, size_t len) {
  release();
  if (key == nullptr || len == 0) return false;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key, len, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return false;
  }
  m_mac = mac;
  m_ctx = ctx;
  return true;
}

bool OsadHmacSha256::mac(const OsadBytes* pieces, size_t count, uint8_t out[kOsadHmacSha256Len]) {
  EVP_MAC_CTX* ctx = static_cast<EVP_MAC_CTX*>(m_ctx);
  if (ctx == nullptr) return false;
  // A fresh start with the key already taken: no key schedule per message.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return false;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].len != 0 && EVP_MAC_update(ctx, pieces[i].data, pieces[i].len) != 1) return false;
  }
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t got = 0;
  if (EVP_MAC_final(ctx, full, &got, sizeof(full)) != 1 || got != kOsadHmacSha256Len) return false;
  for (size_t i = 0; i < kOsadHmacSha256Len; ++i) out[i] = full[i];
  return true;
}

bool OsadEqualConstTime(const uint8_t* a, const uint8_t* b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }
