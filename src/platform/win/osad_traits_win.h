// Windows.
#ifndef VEX_PLATFORM_WIN_OSAD_TRAITS_WIN_H_
#define VEX_PLATFORM_WIN_OSAD_TRAITS_WIN_H_

// '\' is the native separator of a path (the system takes '/' as well;
// callers that accept both say so).
constexpr char kOsadPathSep = '\\';

// A static destructor runs under the loader lock, where joining a thread
// deadlocks; nor is it needed: every thread of the library holds a reference
// to the DLL until its last instruction (the adapter's thread creation), so
// the DLL cannot be unloaded while one runs.
constexpr bool kOsadJoinThreadsAtUnload = false;

// The toolchain has no TLS models to choose from.
#define OSAD_TLS_FAST

// winpthreads initialises a recursive mutex statically.
#define OSAD_PTHREAD_RECURSIVE_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER

#endif  // VEX_PLATFORM_WIN_OSAD_TRAITS_WIN_H_
