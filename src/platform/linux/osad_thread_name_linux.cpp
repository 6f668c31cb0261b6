// Thread names on Linux (the GNU call), as ps and debuggers show them.
#include <cerrno>
#include <cstring>

#include <pthread.h>

#include "platform/osad.h"

int OSAD_PthreadSetName(const char* name) {
  if (name == nullptr) return EINVAL;
  // The kernel keeps 15 characters and refuses a longer name outright.
  char cut[16];
  std::strncpy(cut, name, sizeof(cut) - 1);
  cut[sizeof(cut) - 1] = '\0';
  return pthread_setname_np(pthread_self(), cut);
}
