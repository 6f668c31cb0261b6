/* Matches dialled numbers against a dial plan, rewrites one with a type 1
 * map, and checks a certificate file when one is given:
 *   dialplan_and_cert [CERTFILE] */
#include <stdio.h>
#include <string.h>

#include <vex/vex_cmpt.h>

static const char* code_name(uint32_t rc) {
  switch (rc) {
    case 0: return "complete";
    case 1: return "complete on timer";
    case 2: return "partial";
    case 3: return "no match";
    default: return "not matched";
  }
}

int main(int argc, char** argv) {
  const char* plan = "[2-9]xxxxxxx|011x.T|911";
  const char* numbers[] = {"9", "911", "2345678", "0114", "5"};
  int32_t handle = -1;
  size_t i;

  /* vex/vex_version.h, which vex_cmpt.h includes. */
  printf("vexcmpt %s\n", VEX_VERSION_STRING);
  if (vex_digitmap_create_handle(0, plan, &handle) != 0) {
    fprintf(stderr, "the dial plan was refused\n");
    return 1;
  }
  printf("plan %s -> handle %d\n", plan, (int)handle);
  for (i = 0; i < sizeof(numbers) / sizeof(numbers[0]); ++i) {
    DigitMapResult r;
    uint32_t rc;
    memset(&r, 0, sizeof(r));
    rc = vex_digitmap_match(handle, numbers[i], &r);
    printf("  %-8s %u %s, %u digits\n", numbers[i], rc, code_name(rc), r.length);
  }
  vex_digitmap_destroy_handle(handle);

  /* Type 1: a seven-digit number is dialled out with a 0 in front. */
  if (vex_digitmap_create_handle(1, "<:0>[2-9]xxxxxx", &handle) == 0) {
    DigitMapResult r;
    uint32_t rc;
    memset(&r, 0, sizeof(r));
    rc = vex_digitmap_match(handle, "2345678", &r);
    printf("rewrite 2345678: %u %s -> '%s'\n", rc, code_name(rc), r.pszNum);
    vex_digitmap_destroy_handle(handle);
  }

  if (argc > 1) {
    expire_time et;
    verify_info info;
    int32_t rc;
    memset(&et, 0, sizeof(et));
    memset(&info, 0, sizeof(info));
    info.bVerifySignAlg = 1;
    rc = vex_cmpt_verify_certificate(argv[1], &info);
    printf("verify %s: %d\n", argv[1], (int)rc);
    rc = vex_cmpt_check_certificate_overdue(argv[1], &et);
    printf("expiry: %d, %04u-%02u-%02u %02u:%02u:%02u UTC, %llu s\n", (int)rc, et.uwYear, et.ucMonth,
           et.ucDay, et.ucHour, et.ucMinute, et.ucSecond, (unsigned long long)et.ulDueSec);
  }
  return 0;
}
