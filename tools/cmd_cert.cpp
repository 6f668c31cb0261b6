// vexcmpt cert verify|expiry FILE: the library's certificate checks.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli_args.h"
#include "subcommands.h"
#include "vex/vex_cmpt.h"

namespace {

const char kHelp[] =
    "usage: vexcmpt cert verify FILE [--issuer TEXT] [--min-key-2048] [--refuse-legacy-sig]\n"
    "       vexcmpt cert expiry FILE\n"
    "\n"
    "FILE is an X.509 certificate in PEM or DER form.\n"
    "  verify  checks that the certificate is valid now; with --issuer, that TEXT\n"
    "          occurs (ignoring case) in one attribute of its issuer name; with\n"
    "          --min-key-2048, that its public key has at least 2048 bits; with\n"
    "          --refuse-legacy-sig, that it is not signed with MD2, MD4, MD5 or\n"
    "          SHA-1\n"
    "  expiry  shows when the certificate expires, as a date and as seconds\n"
    "Exit code 0 when the check passed, 1 when it failed, 2 bad usage.\n";

const char* CodeName(int32_t rc) {
  switch (rc) {
    case 0: return "OK";
    case 1: return "BAD_ARGUMENT";
    case 2: return "TIME_CONVERSION";
    case 4: return "UNREADABLE";
    case 5: return "NOT_YET_VALID";
    case 6: return "EXPIRED";
    case 7: return "ISSUER_MISMATCH";
    case 9: return "WEAK_SIGNATURE";
    case 10: return "SHORT_KEY";
    default: return "UNKNOWN";
  }
}

const char* CodeMeaning(int32_t rc) {
  switch (rc) {
    case 0: return "the check passed";
    case 1: return "a required argument is missing, or the path could not be converted";
    case 2: return "the expiry time could not be converted to seconds";
    case 4: return "the file could not be read or decoded, or a needed field is missing";
    case 5: return "the certificate is not valid yet";
    case 6: return "the certificate has expired";
    case 7: return "the issuer name does not contain the expected text";
    case 9: return "the signature algorithm is refused";
    case 10: return "the public key is shorter than 2048 bits";
    default: return "unknown result";
  }
}

void PrintResult(int32_t rc) { std::printf("result: %d %s (%s)\n", rc, CodeName(rc), CodeMeaning(rc)); }

int Verify(ArgList& args) {
  if (args.empty()) return UsageError("cert", "verify needs a FILE", kHelp);
  std::string file = args.next();
  verify_info info;
  std::memset(&info, 0, sizeof(info));
  while (!args.empty()) {
    std::string a = args.next();
    if (a == "--issuer") {
      if (args.empty()) return UsageError("cert", "--issuer needs a TEXT", kHelp);
      std::string text = args.next();
      if (text.size() >= sizeof(info.acCertIssuerName))
        return UsageError("cert", "--issuer TEXT is longer than 255 characters", kHelp);
      std::memcpy(info.acCertIssuerName, text.c_str(), text.size() + 1);
    } else if (a == "--min-key-2048") {
      info.bVerifyPubKeyLen = 1;
    } else if (a == "--refuse-legacy-sig") {
      info.bVerifySignAlg = 1;
    } else {
      return UsageError("cert", "unknown option '" + a + "'", kHelp);
    }
  }
  int32_t rc = vex_cmpt_verify_certificate(file.c_str(), &info);
  PrintResult(rc);
  return rc == 0 ? kExitOk : kExitCheckFailed;
}

int Expiry(ArgList& args) {
  if (args.empty()) return UsageError("cert", "expiry needs a FILE", kHelp);
  std::string file = args.next();
  if (!args.empty()) return UsageError("cert", "unexpected '" + args.peek() + "'", kHelp);
  expire_time et;
  std::memset(&et, 0, sizeof(et));
  int32_t rc = vex_cmpt_check_certificate_overdue(file.c_str(), &et);
  PrintResult(rc);
  if (rc != 0) return kExitCheckFailed;
  std::printf("expires: %04u-%02u-%02u %02u:%02u:%02u UTC\n", et.uwYear, et.ucMonth, et.ucDay, et.ucHour,
              et.ucMinute, et.ucSecond);
  std::printf("seconds since 1970: %llu\n", static_cast<unsigned long long>(et.ulDueSec));
  if (et.ulUTCSec != 0) {
    std::printf("seconds by the system clock: %u\n", et.ulUTCSec);
  } else {
    std::printf("seconds by the system clock: none (the year is after 2037)\n");
  }
  long long left = static_cast<long long>(et.ulDueSec) - static_cast<long long>(std::time(nullptr));
  if (left >= 0) {
    std::printf("remaining: %lld days\n", left / 86400);
  } else {
    std::printf("expired %lld days ago\n", -left / 86400);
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
  if (args.empty()) return UsageError("cert", "say verify or expiry", kHelp);
  std::string what = args.next();
  if (what == "verify") return Verify(args);
  if (what == "expiry") return Expiry(args);
  return UsageError("cert", "unknown action '" + what + "'", kHelp);
}
