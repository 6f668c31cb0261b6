// vexcmpt cert verify|expiry FILE: the library's certificate checks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_args.h"
#include "host_os.h"
#include "json_schema_version.h"
#include "platform/osad.h"
#include "result_names.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt cert verify FILE [--issuer TEXT] [--min-key-2048]\n"
    "                           [--refuse-legacy-sig] [--json]\n"
    "       vexcmpt cert expiry FILE [--warn-days N] [--json]\n"
    "\n"
    "FILE is one X.509 certificate in PEM or DER form.\n"
    "  verify  checks that the certificate is valid now (between its not-before\n"
    "          and not-after times); with --issuer, that TEXT occurs (ignoring\n"
    "          case) in one attribute of its issuer name; with\n"
    "          --refuse-legacy-sig, that it is not signed with MD2, MD4, MD5 or\n"
    "          SHA-1; with --min-key-2048, that its public key has at least 2048\n"
    "          bits. The bits are compared as they are, across key types: an\n"
    "          RSA key of 2048 bits passes, while a P-256 (256 bits) or Ed25519\n"
    "          key fails though it is as strong as RSA-3072. It does not check\n"
    "          a chain of trust, nor the signature itself, nor revocation.\n"
    "  expiry  shows when the certificate expires, as a date and as seconds, and\n"
    "          how long is left; fails when it has expired or expires within N\n"
    "          days (default 30), as 'openssl x509 -checkend' does\n"
    "Results: 0 VEX_CERT_OK, 1 VEX_CERT_BAD_ARG, 2 VEX_CERT_TIME_UNCONVERTIBLE,\n"
    "4 VEX_CERT_UNREADABLE, 5 VEX_CERT_NOT_YET_VALID, 6 VEX_CERT_EXPIRED,\n"
    "7 VEX_CERT_ISSUER_MISMATCH, 9 VEX_CERT_SIGN_ALG_REFUSED,\n"
    "10 VEX_CERT_KEY_TOO_SHORT.\n"
    "Exit code 0 when the check passed, 1 when the certificate failed it (codes\n"
    "2, 5, 6, 7, 9, 10, or an expiry within N days), 2 bad usage or a FILE that\n"
    "is no certificate (codes 1 and 4: missing, unreadable, not PEM or DER).\n"
    "The 'seconds by the system clock' line shows the library's 32-bit ulUTCSec\n"
    "field, which the library leaves 0 for an expiry after 2037 on every\n"
    "system; the 64-bit seconds since 1970 are on the line above it.\n";

// The exit code for a library result: a file that is no certificate is
// the invocation's fault, the other failures the certificate's.
int ExitCodeOf(int32_t rc) {
  if (rc == VEX_CERT_OK) return kExitOk;
  if (rc == VEX_CERT_UNREADABLE || rc == VEX_CERT_BAD_ARG) return kExitUsage;
  return kExitCheckFailed;
}

// Why a file cannot be a certificate, found before the library reads it;
// empty when the file can be read. The library answers all of these with
// VEX_CERT_UNREADABLE, and a FIFO would block its read.
std::string FileProblem(const std::string& path) {
  HostFileKind kind = HostFileKind::kOther;
  long long size = 0;
  if (int err = HostFileInfo(path.c_str(), &kind, &size)) {
    if (err == ENOENT || err == ENOTDIR) return "no such file";
    if (err == EACCES) return "permission denied";
    return std::strerror(err);
  }
  if (kind == HostFileKind::kDirectory) return "not a regular file: a directory";
  if (kind != HostFileKind::kRegular) return "not a regular file";
  if (int err = HostCheckReadable(path.c_str())) return err == EACCES ? "permission denied" : std::strerror(err);
  if (size == 0) return "not a certificate: the file is empty";
  return "";
}

std::string Detail(int32_t rc) {
  if (rc == VEX_CERT_UNREADABLE) return "not a certificate: neither PEM nor DER X.509, or a field it needs is missing";
  if (rc == VEX_CERT_KEY_TOO_SHORT)
    return "the public key has fewer than 2048 bits; bits are compared across key types, so an EC or Ed25519 "
           "key fails however strong it is";
  return CertCodeMeaning(rc);
}

// One --json result; `extra` (",\"name\":value...") follows "passed".
void PrintJsonResult(const char* command, const std::string& file, int32_t rc, const std::string& detail, bool passed,
                     const std::string& extra = "") {
  PrintJsonLine("{\"command\":" + JsonQuote(command) + ",\"file\":" + JsonQuote(file) +
                ",\"result\":" + std::to_string(rc) + ",\"result_name\":\"" + CertCodeName(rc) +
                "\",\"detail\":" + JsonQuote(detail) + ",\"passed\":" + (passed ? "true" : "false") + extra + "}");
}

void PrintResult(bool json, const char* command, const std::string& file, int32_t rc, const std::string& detail) {
  if (json) {
    PrintJsonResult(command, file, rc, detail, rc == VEX_CERT_OK);
  } else {
    std::printf("result: %d %s (%s)\n", rc, CertCodeName(rc), detail.c_str());
  }
}

// Prints the result of a FILE the library would refuse unread; true then.
bool ReportedUnreadable(bool json, const char* command, const std::string& file) {
  const std::string problem = FileProblem(file);
  if (problem.empty()) return false;
  PrintResult(json, command, file, VEX_CERT_UNREADABLE, problem);
  return true;
}

// "5 days", "7 hours", "12 minutes" or "40 seconds".
std::string Span(long long seconds) {
  if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
  if (seconds >= 120) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

int Verify(ArgList& args, bool json) {
  std::string file;
  verify_info info;
  std::memset(&info, 0, sizeof(info));
  while (!args.empty()) {
    std::string a = args.next();
    if (args.TookOperand()) {
      if (!file.empty()) return UsageError("cert", "one file expected, not also '" + a + "'");
      file = a;
    } else if (a == "--issuer") {
      if (args.empty()) return UsageError("cert", "--issuer needs a TEXT");
      std::string text = args.next();
      if (text.size() >= sizeof(info.acCertIssuerName))
        return UsageError("cert", "--issuer TEXT is longer than 255 characters");
      std::memcpy(info.acCertIssuerName, text.c_str(), text.size() + 1);
    } else if (a == "--min-key-2048") {
      info.bVerifyPubKeyLen = 1;
    } else if (a == "--refuse-legacy-sig") {
      info.bVerifySignAlg = 1;
    } else {
      return UsageError("cert", args.Unexpected());
    }
  }
  if (file.empty()) return UsageError("cert", "verify needs a FILE");
  if (ReportedUnreadable(json, "verify", file)) return kExitUsage;
  int32_t rc = vex_cmpt_verify_certificate(file.c_str(), &info);
  PrintResult(json, "verify", file, rc, Detail(rc));
  return ExitCodeOf(rc);
}

int Expiry(ArgList& args, bool json) {
  std::string file;
  uint64_t warn_days = 30;
  while (!args.empty()) {
    std::string a = args.next();
    if (args.TookOperand()) {
      if (!file.empty()) return UsageError("cert", "one file expected, not also '" + a + "'");
      file = a;
    } else if (a == "--warn-days") {
      if (args.empty() || !ParseUnsigned(args.next(), 0, 36500, &warn_days))
        return UsageError("cert", "--warn-days takes 0 to 36500");
    } else {
      return UsageError("cert", args.Unexpected());
    }
  }
  if (file.empty()) return UsageError("cert", "expiry needs a FILE");
  if (ReportedUnreadable(json, "expiry", file)) return kExitUsage;
  expire_time et;
  std::memset(&et, 0, sizeof(et));
  int32_t rc = vex_cmpt_check_certificate_overdue(file.c_str(), &et);
  if (rc != VEX_CERT_OK) {
    PrintResult(json, "expiry", file, rc, Detail(rc));
    return ExitCodeOf(rc);
  }
  const long long left = static_cast<long long>(et.ulDueSec) - OSAD_Time64();
  const bool expired = left <= 0;
  const bool soon = !expired && left < static_cast<long long>(warn_days) * 86400;
  char date[32];
  std::snprintf(date, sizeof(date), "%04u-%02u-%02u %02u:%02u:%02u", et.uwYear, et.ucMonth, et.ucDay, et.ucHour,
                et.ucMinute, et.ucSecond);
  std::string when = expired ? "expired " + Span(-left) + " ago" : "expires in " + Span(left);
  if (json) {
    std::string iso = date;
    iso[10] = 'T';
    std::string extra = ",\"expires_utc\":\"" + iso + "Z\",\"expires_epoch_s\":" + std::to_string(et.ulDueSec) +
                        ",\"system_clock_s\":" + (et.ulUTCSec != 0 ? std::to_string(et.ulUTCSec) : "null") +
                        ",\"remaining_s\":" + std::to_string(left) + ",\"expired\":" + (expired ? "true" : "false") +
                        ",\"warn_days\":" + std::to_string(warn_days) + ",\"expires_soon\":" + (soon ? "true" : "false");
    // "passed" as for every other result: whether the check passed (exit 0).
    PrintJsonResult("expiry", file, rc, when, !expired && !soon, extra);
  } else {
    std::printf("result: %d %s (the expiry time was read)\n", rc, CertCodeName(rc));
    std::printf("expires: %s UTC\n", date);
    std::printf("seconds since 1970: %llu\n", static_cast<unsigned long long>(et.ulDueSec));
    if (et.ulUTCSec != 0) {
      std::printf("seconds by the system clock: %u\n", et.ulUTCSec);
    } else {
      // The library's ulUTCSec is a 32-bit field it fills only up to 2037,
      // on 64-bit systems too; the line above has the full seconds.
      std::printf("seconds by the system clock: not given: the library's 32-bit ulUTCSec field stops at 2037 "
                  "(the seconds since 1970 above are complete)\n");
    }
    std::printf("%s\n", when.c_str());
  }
  if (expired) {
    std::fprintf(stderr, "vexcmpt cert: %s has expired\n", file.c_str());
    return kExitCheckFailed;
  }
  if (soon) {
    std::fprintf(stderr, "vexcmpt cert: warning: %s %s, within %llu days\n", file.c_str(), when.c_str(),
                 static_cast<unsigned long long>(warn_days));
    return kExitCheckFailed;
  }
  return kExitOk;
}

}  // namespace

int RunCert(int argc, char** argv) {
  ArgList args(argc, argv);
  if (args.WantsHelp()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const bool json = args.TakeFlag("--json");
  if (args.empty()) return UsageError("cert", "say verify or expiry");
  std::string what = args.next();
  if (what == "verify") return Verify(args, json);
  if (what == "expiry") return Expiry(args, json);
  return UsageError("cert", "unknown action '" + what + "'");
}
