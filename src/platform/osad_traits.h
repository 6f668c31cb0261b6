// What a port fixes at compile time: how its paths are written, what its
// loader allows at unload, how a hot thread_local is read, and whether its
// pthreads have a static recursive mutex. Code above the adapter reads these
// constants instead of asking which system it is built for. Each port's
// traits live in its folder: win/osad_traits_win.h, linux/osad_traits_linux.h
// (which adds Linux's to those of posix/osad_traits_posix.h), and
// posix/osad_traits_posix.h alone for any other POSIX system, or for Linux
// built as one (VEX_PORT_PLAIN_POSIX).
#ifndef VEX_PLATFORM_OSAD_TRAITS_H_
#define VEX_PLATFORM_OSAD_TRAITS_H_

#if defined(_WIN32)
#include "platform/win/osad_traits_win.h"
#elif defined(__linux__) && !defined(VEX_PORT_PLAIN_POSIX)
#include "platform/linux/osad_traits_linux.h"
#else
#include "platform/posix/osad_traits_posix.h"
#endif

#endif  // VEX_PLATFORM_OSAD_TRAITS_H_
