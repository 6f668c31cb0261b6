// Arbitrary bytes as a certificate file: the loader, and when it loads, both
// checks with every option set, must neither crash nor leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "cert/cert_common.h"
#include "platform/osad.h"
#include "platform/osad_fault.h"
#include "vex/vex_cert.h"

namespace {

// One file per fuzzing process, rewritten for every input. It lives in a
// folder of its own so the CA listing beside it stays small. Plain arrays, so
// nothing is destroyed before the exit handler removes them.
char g_dir[] = "/tmp/vex_cert_fuzz_XXXXXX";
char g_path[sizeof(g_dir) + 16];

void RemoveFiles() {
  std::remove(g_path);
  rmdir(g_dir);
}

const char* FilePath() {
  static const bool ready = [] {
    if (mkdtemp(g_dir) == nullptr) std::abort();
    std::snprintf(g_path, sizeof(g_path), "%s/input.pem", g_dir);
    std::atexit(RemoveFiles);
    return true;
  }();
  (void)ready;
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FilePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) {
    std::fclose(f);
    return 0;
  }
  std::fclose(f);

  X509_CERT* loaded = nullptr;
  if (CmptCertGetCertFile(path.c_str(), &loaded) != VEX_CERT_OK) return 0;
  X509CertPtr cert(loaded);
  // Most inputs are not valid today; moving the clock to the start of the
  // validity period lets the issuer, key and algorithm checks run as well.
  int64_t start = -1;
  if (KrypPtr<SEC_DateTime> nb{X509_extractNotBefore(cert.get())}) {
    expire_time t{};
    t.uwYear = nb->uwYear;
    t.ucMonth = nb->ucMonth;
    t.ucDay = nb->ucDay;
    t.ucHour = nb->ucHour;
    t.ucMinute = nb->ucMinute;
    t.ucSecond = nb->ucSecond;
    start = static_cast<int64_t>(CmptCertDateToSec64(&t));
  }
  cert.reset();

  verify_info info;
  std::memset(&info, 0, sizeof(info));
  std::strcpy(info.acCertIssuerName, "Authority");
  info.bVerifySignAlg = 1;
  info.bVerifyPubKeyLen = 1;
  vex_cmpt_verify_certificate(path.c_str(), &info);
  vex_cmpt_verify_certificate(path.c_str(), nullptr);
  if (start >= 0) {
    osad_fault::SetWallClockOffsetSec(start - OSAD_Time64());
    vex_cmpt_verify_certificate(path.c_str(), &info);
    osad_fault::Reset();
  }
  expire_time et;
  vex_cmpt_check_certificate_overdue(path.c_str(), &et);
  return 0;
}
