// Linux: the traits of any POSIX system, and the GNU C library's static
// initialiser of a recursive mutex.
#ifndef VEX_PLATFORM_LINUX_OSAD_TRAITS_LINUX_H_
#define VEX_PLATFORM_LINUX_OSAD_TRAITS_LINUX_H_

#include "platform/posix/osad_traits_posix.h"

#define OSAD_PTHREAD_RECURSIVE_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP

#endif  // VEX_PLATFORM_LINUX_OSAD_TRAITS_LINUX_H_
