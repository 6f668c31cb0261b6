#include "result_names.h"

#include "vex/vex_cmpt.h"

#define VEX_NAME_CASE(code) \
  case code:                \
    return #code;

const char* CertCodeName(int32_t rc) {
  switch (rc) {
    VEX_NAME_CASE(VEX_CERT_OK)
    VEX_NAME_CASE(VEX_CERT_BAD_ARG)
    VEX_NAME_CASE(VEX_CERT_TIME_UNCONVERTIBLE)
    VEX_NAME_CASE(VEX_CERT_UNREADABLE)
    VEX_NAME_CASE(VEX_CERT_NOT_YET_VALID)
    VEX_NAME_CASE(VEX_CERT_EXPIRED)
    VEX_NAME_CASE(VEX_CERT_ISSUER_MISMATCH)
    VEX_NAME_CASE(VEX_CERT_SIGN_ALG_REFUSED)
    VEX_NAME_CASE(VEX_CERT_KEY_TOO_SHORT)
    default: return "UNKNOWN";
  }
}

const char* CertCodeMeaning(int32_t rc) {
  switch (rc) {
    case VEX_CERT_OK: return "the check passed";
    case VEX_CERT_BAD_ARG: return "a required argument is missing, or the path could not be converted";
    case VEX_CERT_TIME_UNCONVERTIBLE: return "the expiry time could not be converted to seconds";
    case VEX_CERT_UNREADABLE: return "the file could not be read or decoded, or a needed field is missing";
    case VEX_CERT_NOT_YET_VALID: return "the certificate is not valid yet";
    case VEX_CERT_EXPIRED: return "the certificate has expired";
    case VEX_CERT_ISSUER_MISMATCH: return "the issuer name does not contain the expected text";
    case VEX_CERT_SIGN_ALG_REFUSED: return "the signature algorithm is refused";
    case VEX_CERT_KEY_TOO_SHORT: return "the public key is shorter than 2048 bits";
    default: return "unknown result";
  }
}

const char* DetectCodeName(int32_t rc) {
  switch (rc) {
    VEX_NAME_CASE(VEX_DETECT_OK)
    VEX_NAME_CASE(VEX_DETECT_NOT_INIT)
    VEX_NAME_CASE(VEX_DETECT_ALREADY_STARTED)
    VEX_NAME_CASE(VEX_DETECT_SOCKET_FAILED)
    VEX_NAME_CASE(VEX_DETECT_BIND_FAILED)
    VEX_NAME_CASE(VEX_DETECT_CONNECT_FAILED)
    VEX_NAME_CASE(VEX_DETECT_THREAD_FAILED)
    VEX_NAME_CASE(VEX_DETECT_INVALID_PARAM)
    default: return "UNKNOWN";
  }
}

const char* DetectCodeMeaning(int32_t rc) {
  switch (rc) {
    case VEX_DETECT_OK: return "done";
    case VEX_DETECT_NOT_INIT: return "not initialised";
    case VEX_DETECT_ALREADY_STARTED: return "already started";
    case VEX_DETECT_SOCKET_FAILED: return "socket creation failed";
    case VEX_DETECT_BIND_FAILED: return "bind failed";
    case VEX_DETECT_CONNECT_FAILED: return "connect failed";
    case VEX_DETECT_THREAD_FAILED: return "thread creation failed";
    case VEX_DETECT_INVALID_PARAM: return "invalid level or probe length";
    default: return "unknown result";
  }
}

const char* DigitMapMatchName(uint32_t rc) {
  switch (rc) {
    VEX_NAME_CASE(DM_COMPLETE)
    VEX_NAME_CASE(DM_COMPLETE_ON_TIMER)
    VEX_NAME_CASE(DM_PARTIAL)
    VEX_NAME_CASE(DM_NO_MATCH)
    VEX_NAME_CASE(DM_UNSET)
    default: return "UNKNOWN";
  }
}

const char* UsageCodeName(int32_t rc) {
  switch (rc) {
    VEX_NAME_CASE(VEX_USAGE_OK)
    VEX_NAME_CASE(VEX_USAGE_FAILED)
    default: return "UNKNOWN";
  }
}

const char* LogCodeName(int32_t rc) {
  switch (rc) {
    VEX_NAME_CASE(VEX_LOG_OK)
    VEX_NAME_CASE(VEX_LOG_BAD_ARG)
    VEX_NAME_CASE(VEX_LOG_ALREADY_CONFIGURED)
    default: return "UNKNOWN";
  }
}

#undef VEX_NAME_CASE
