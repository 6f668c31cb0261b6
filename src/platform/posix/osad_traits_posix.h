// Any POSIX system. It has no static initialiser of a recursive mutex, so
// OSAD_PTHREAD_RECURSIVE_INITIALIZER is left to a port that adds one
// (linux/osad_traits_linux.h).
#ifndef VEX_PLATFORM_POSIX_OSAD_TRAITS_POSIX_H_
#define VEX_PLATFORM_POSIX_OSAD_TRAITS_POSIX_H_

// '/' is the one separator of a path; a backslash is part of a name.
constexpr char kOsadPathSep = '/';

// A static destructor of the library may stop and join its own threads: the
// library's code stays mapped until the destructors have run, and a thread
// still running after them would execute unmapped code.
constexpr bool kOsadJoinThreadsAtUnload = true;

// Marks a small thread_local read on a hot path: initial-exec, so that
// reading it from the shared library needs no call (ELF's static TLS).
#define OSAD_TLS_FAST __attribute__((tls_model("initial-exec")))

#endif  // VEX_PLATFORM_POSIX_OSAD_TRAITS_POSIX_H_
