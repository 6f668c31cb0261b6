// Address texts, the same on every platform.
#include "platform/osad_inet.h"

#include "platform/osad.h"

uint32_t OSAD_InetAddr(const char* dotted) {
  if (dotted == nullptr) return INADDR_NONE;
  struct in_addr a;
  if (inet_pton(AF_INET, dotted, &a) != 1) return INADDR_NONE;
  return a.s_addr;
}
