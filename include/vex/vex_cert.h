/* Certificate checks: whether an X.509 certificate file (PEM or DER) is valid
 * now and meets the caller's issuer, key length and signature algorithm
 * demands, and when it expires.
 *
 * Result codes of both functions:
 *   0  done: loaded, valid, or computed
 *   1  a required pointer is null, or the path could not be converted (it is
 *      not well-formed UTF-8, or is 256 bytes or longer once converted)
 *   2  the expiry time could not be converted to seconds
 *   4  the file could not be read or decoded (anything but a regular file,
 *      such as a FIFO, a device or a directory, is refused at once, unread),
 *      or the certificate lacks a field that is needed (or holds one that
 *      does not parse)
 *   5  the certificate is not valid yet
 *   6  the certificate has expired (from the very second of its not-after time)
 *   7  the issuer name check failed
 *   9  the signature algorithm is refused
 *   10 the public key is too short
 */
#ifndef VEX_VEX_CERT_H_
#define VEX_VEX_CERT_H_

#include <stddef.h>
#include <stdint.h>

#include "vex/vex_export.h"

VEX_EXTERN_C_BEGIN

/* Result codes of both functions, as listed above. */
#define VEX_CERT_OK 0                 /* done */
#define VEX_CERT_BAD_ARG 1            /* null pointer or unconvertible path */
#define VEX_CERT_TIME_UNCONVERTIBLE 2 /* expiry not convertible to seconds */
#define VEX_CERT_UNREADABLE 4         /* unreadable or undecodable file or field */
#define VEX_CERT_NOT_YET_VALID 5      /* before the not-before time */
#define VEX_CERT_EXPIRED 6            /* at or after the not-after time */
#define VEX_CERT_ISSUER_MISMATCH 7    /* the expected issuer text was not found */
#define VEX_CERT_SIGN_ALG_REFUSED 9   /* a refused signature algorithm */
#define VEX_CERT_KEY_TOO_SHORT 10     /* public key shorter than 2048 bits */

/* The caller's verification options; all zero means "validity period only". */
typedef struct verify_info {
  /* Expected issuer text, NUL-terminated; empty: no issuer check. It must
   * occur, without regard to the case of ASCII letters, in the first
   * attribute of one of the issuer's relative distinguished names. At most
   * 255 characters are used. */
  char acCertIssuerName[256];
  /* Non-zero: refuse md2/md4/md5/sha1 with RSA, sha1WithRSA (OIW), dsaWithSHA1
   * and ecdsa-with-SHA1 signatures (result 9). */
  uint32_t bVerifySignAlg;
  /* Non-zero: refuse public keys shorter than 2048 bits (result 10). */
  uint32_t bVerifyPubKeyLen;
} verify_info;

/* The expiry (not-after) time of a certificate. */
typedef struct expire_time {
  uint16_t uwYear;
  uint8_t ucMonth; /* 1 to 12 */
  uint8_t ucDay;
  uint8_t ucHour;
  uint8_t ucMinute;
  uint8_t ucSecond;
  uint8_t ucReserved; /* not written */
  /* Seconds since 1970 UTC through the system's time conversion; 0 for a
   * year after 2037. */
  uint32_t ulUTCSec;
  uint32_t ulReserved; /* not written */
  /* Seconds since 1970 UTC by the calendar, for any year up to 9999. */
  uint64_t ulDueSec;
} expire_time;

#ifdef __cplusplus
static_assert(sizeof(verify_info) == 264, "verify_info layout");
static_assert(offsetof(verify_info, acCertIssuerName) == 0, "verify_info layout");
static_assert(offsetof(verify_info, bVerifySignAlg) == 256, "verify_info layout");
static_assert(offsetof(verify_info, bVerifyPubKeyLen) == 260, "verify_info layout");
static_assert(sizeof(expire_time) == 24, "expire_time layout");
static_assert(offsetof(expire_time, uwYear) == 0, "expire_time layout");
static_assert(offsetof(expire_time, ucMonth) == 2, "expire_time layout");
static_assert(offsetof(expire_time, ucDay) == 3, "expire_time layout");
static_assert(offsetof(expire_time, ucHour) == 4, "expire_time layout");
static_assert(offsetof(expire_time, ucMinute) == 5, "expire_time layout");
static_assert(offsetof(expire_time, ucSecond) == 6, "expire_time layout");
static_assert(offsetof(expire_time, ulUTCSec) == 8, "expire_time layout");
static_assert(offsetof(expire_time, ulDueSec) == 16, "expire_time layout");
#else
_Static_assert(sizeof(verify_info) == 264, "verify_info layout");
_Static_assert(offsetof(verify_info, bVerifySignAlg) == 256, "verify_info layout");
_Static_assert(offsetof(verify_info, bVerifyPubKeyLen) == 260, "verify_info layout");
_Static_assert(sizeof(expire_time) == 24, "expire_time layout");
_Static_assert(offsetof(expire_time, ucSecond) == 6, "expire_time layout");
_Static_assert(offsetof(expire_time, ulUTCSec) == 8, "expire_time layout");
_Static_assert(offsetof(expire_time, ulDueSec) == 16, "expire_time layout");
#endif

/* Checks the certificate file at `certfile_path` (UTF-8, stays the caller's):
 * the current time (UTC) must lie within its validity period, then, as
 * `info` asks, its issuer, key length and signature algorithm are checked in
 * that order; the first failure decides. `info` may be null (validity period
 * only) and is only read. Result: 0, 1, 4, 5, 6, 7, 9 or 10 (see above).
 * Any thread; calls on different threads may run at once. Every step is
 * traced into the component log while it runs. */
VEX_API int32_t VEX_CALL vex_cmpt_verify_certificate(const char* certfile_path,
                                                     const verify_info* info);

/* Reads the expiry time of the certificate file at `certfile_path` (UTF-8,
 * stays the caller's) into the caller's `out`, which is written only when
 * the result is 0 (its reserved bytes never). Result: 0, 1 (null argument or
 * path not convertible), 2 (the system's time conversion failed) or 4 (see
 * above). A year after 2037 is no failure: `ulUTCSec` is then 0. Any thread. */
VEX_API int32_t VEX_CALL vex_cmpt_check_certificate_overdue(const char* certfile_path,
                                                            expire_time* out);

VEX_EXTERN_C_END

#endif /* VEX_VEX_CERT_H_ */
