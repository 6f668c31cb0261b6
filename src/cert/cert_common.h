// What the two certificate functions share: preparing the caller's path,
// loading the certificate file, listing the CA files beside it, and the date
// helpers of the validity and expiry checks.
#ifndef VEX_CERT_CERT_COMMON_H_
#define VEX_CERT_CERT_COMMON_H_

#include <cstddef>
#include <cstdint>

#include "platform/pki_x509.h"
#include "vex/vex_cert.h"

// A certificate path holds at most 255 characters once converted.
constexpr size_t CMPT_CERT_PATH_LEN = 256;
// Keys shorter than this many bits are refused when the caller asks.
constexpr uint32_t CMPT_CERT_MIN_KEY_BITS = 2048;

constexpr uint32_t CA_CERT_MAX = 5;
struct CaCertEntry {
  char path[CMPT_CERT_PATH_LEN];
  uint32_t used;  // 1 for a filled entry
};

// Converts the caller's UTF-8 path into `out` in the local code page.
// VEX_CERT_OK, or VEX_CERT_BAD_ARG when the text does not convert or does not
// fit `out`. `function` names the exported function in the traces.
int32_t CmptCertPreparePath(const char* function, const char* utf8_path,
                            char (&out)[CMPT_CERT_PATH_LEN]);

// Loads the PEM or DER certificate at `path` (local code page). VEX_CERT_OK
// with *cert set (the caller owns it: X509CertPtr, or X509_freeCert), or
// VEX_CERT_UNREADABLE with *cert null.
int32_t CmptCertGetCertFile(const char* path, X509_CERT** cert);

// Lists up to CA_CERT_MAX files of `dir` whose names end in "pem" (any case)
// into `list` (CA_CERT_MAX entries) and their number into *count. 0, or 1 for
// a null argument or a directory that cannot be opened.
int32_t CmptGetCaCertList(const char* dir, uint32_t* count, CaCertEntry* list);

// 1 when `a` is later than `b`, -1 when earlier, 0 when equal; 1 when either
// is null.
int32_t CmptCertDateCompare(const SEC_DateTime* a, const SEC_DateTime* b);

// Seconds of the date-time read as local time by the system's conversion.
// VEX_CERT_OK, VEX_CERT_BAD_ARG for a null pointer, VEX_CERT_TIME_UNCONVERTIBLE
// when the conversion fails.
int32_t CmptCertDateTimeToOsadTime(const SEC_DateTime* date_time, uint32_t* seconds);

// Seconds since 1970 UTC of the record's calendar fields; 0 for null.
uint64_t CmptCertDateToSec64(const expire_time* t);

#endif  // VEX_CERT_CERT_COMMON_H_
