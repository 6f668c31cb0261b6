// Every duty of a port: what the files of one system's folder must define or
// fix (posix/ with linux/ for Linux, posix/ alone for any other POSIX system,
// win/ for Windows), and where each duty is declared. The library's code
// includes the declaring headers directly; this header is the checklist for a
// new port (README.md beside it), and the compiler reads it:
// tests/platform/osad_port_test.cpp takes the address of every function
// listed here and reads every constant, in every port's build, so a port
// that lacks a duty fails to build.
//
// Compile-time facts (osad_traits.h selects the port's traits header):
//   kOsadPathSep               the native path separator
//   kOsadJoinThreadsAtUnload   whether a static destructor may join threads
//   OSAD_TLS_FAST              the fastest TLS model for a hot thread_local
//   OSAD_PTHREAD_RECURSIVE_INITIALIZER  optional: the pthreads' static
//                              initialiser of a recursive mutex, where they
//                              have one (Linux, winpthreads)
//
// Every call that can fail on request reads the test seam
// (osad_fault_state.h) and is listed with vex_seam_sources() in
// CMakeLists.txt, so that what ships is built without it.
//
// Shared by every port, and so no duty: the streams and directories over the
// C library (osad_file.cpp), the whole-record rule of OSAD_FileAppendWhole and
// OSAD_FileTruncate (osad_file_whole.cpp), the socket address records
// (osad_sockaddr.cpp, osad_inet.cpp), the mutexes, joins and thread
// cancellation over pthreads (osad_thread.cpp), the bounded copies
// (osad_string.cpp) and the certificate library (pki_*).
#ifndef VEX_PLATFORM_OSAD_PORT_H_
#define VEX_PLATFORM_OSAD_PORT_H_

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_file_descriptor.h"
#include "platform/osad_file_open.h"
#include "platform/osad_logids.h"
#include "platform/osad_precise_sleep.h"
#include "platform/osad_sysinfo.h"
#include "platform/osad_timezone.h"
#include "platform/osad_traits.h"

// The functions, by family: X(name) for each. In the comments, the header
// that declares them, then the files that define them on Linux (posix/ and
// linux/; a plain POSIX system replaces each linux/ file by the posix/ file
// named *_plain.cpp, or osad_event_posix.cpp) and on Windows (win/).
#define OSAD_PORT_DUTIES(X)                                                        \
  /* Threads and ids. osad.h, osad_logids.h; posix/osad_process.cpp,           */ \
  /* posix/osad_logids.cpp, linux/osad_tid_linux.cpp,                          */ \
  /* linux/osad_thread_name_linux.cpp; win/osad_process_win.cpp. The key       */ \
  /* functions give false / an error where the port runs no routines at        */ \
  /* thread exit.                                                              */ \
  X(OSAD_PthreadCreate) X(OSAD_PthreadSetName) X(OSAD_SleepMs) X(OSAD_GetPid)       \
  X(OSAD_GetTid) X(OSAD_GetPidCached) X(OSAD_GetTidCached)                          \
  X(OSAD_ThreadKeyCreate) X(OSAD_ThreadKeySet)                                      \
  /* Sleep precision. osad_precise_sleep.h; posix/osad_precise_sleep.cpp,      */ \
  /* linux/osad_precise_sleep.cpp; win/osad_process_win.cpp.                   */ \
  X(OSAD_SetPreciseSleep) X(OSAD_PreciseSleepUs)                                    \
  /* Clocks. osad.h, osad_timezone.h, osad_fault_state.h (the seam scales      */ \
  /* RealMonotonicNs); posix/osad_time.cpp, posix/osad_timezone.cpp,           */ \
  /* linux/osad_clock_linux.cpp; win/osad_time_win.cpp.                        */ \
  X(OSAD_GetTime) X(OSAD_MkTime) X(OSAD_GetTimezone) X(OSAD_GetTimezoneAt)          \
  X(OSAD_Time64) X(OSAD_GetLocalTime) X(OSAD_PerfCounter) X(OSAD_PerfFrequency)     \
  X(OSAD_PerfCounterCoarse) X(OSAD_ClockTicksPerSecond)                             \
  X(osad_clock::RealMonotonicNs)                                                    \
  /* Events and condition-variable waits. osad.h; linux/osad_event_linux.cpp,  */ \
  /* posix/osad_cond.cpp; win/osad_event_win.cpp, win/osad_cond_win.cpp.       */ \
  X(OSAD_EventCreate) X(OSAD_EventDestroy) X(OSAD_EventSet) X(OSAD_EventReset)      \
  X(OSAD_EventWait) X(OSAD_CondInit) X(OSAD_CondDestroy) X(OSAD_CondBroadcast)      \
  X(OSAD_DeadlineAfterMs) X(OSAD_CondWaitUntil)                                     \
  /* Sockets. osad.h; posix/osad_socket.cpp, linux/osad_socket_linux.cpp;      */ \
  /* win/osad_socket_win.cpp.                                                  */ \
  X(OSAD_InitSocket) X(OSAD_DInitSocket) X(OSAD_Socket) X(OSAD_SocketDual)          \
  X(OSAD_SockFamily) X(OSAD_Bind) X(OSAD_Connect) X(OSAD_Send) X(OSAD_Sendto)       \
  X(OSAD_Recv) X(OSAD_Recvfrom) X(OSAD_ShutdownSocket) X(OSAD_CloseSocket)          \
  X(OSAD_GetSockPort) X(OSAD_SetReusePort) X(OSAD_SealReusePort) X(OSAD_SetDscp)   \
  X(OSAD_DscpSupported)                                                            \
  X(OSAD_SelectExcept) X(OSAD_SendBatch) X(OSAD_RecvBatch)                          \
  /* Text conversions and error texts. osad.h; posix/osad_text.cpp,            */ \
  /* posix/osad_strerror.cpp; win/osad_text_win.cpp, win/osad_file_win.cpp.    */ \
  X(VEX_Utf8ToLocale) X(OSAD_WideToNarrow) X(OSAD_StrError)                         \
  /* Processor times and memory load. osad_sysinfo.h;                          */ \
  /* linux/osad_sysinfo_linux.cpp with linux/osad_proc_text.cpp;               */ \
  /* win/osad_sysinfo_win.cpp.                                                 */ \
  X(OSAD_GetSystemTimes) X(OSAD_GetMemoryLoad)                                      \
  /* Files. osad.h, osad_file_open.h, osad_file_descriptor.h;                  */ \
  /* posix/osad_file_posix.cpp, posix/osad_file_descriptor.cpp,                */ \
  /* posix/osad_file_links.cpp; win/osad_file_win.cpp,                         */ \
  /* win/osad_file_descriptor_win.cpp, win/osad_file_links_win.cpp.            */ \
  X(OSAD_Fopen) X(osad_file::OpenRegular) X(OSAD_Access) X(OSAD_MkDir)              \
  X(OSAD_GetCwd) X(OSAD_FileLinkCount) X(osad_file::Descriptor)                     \
  X(osad_file::WriteSome) X(osad_file::Position) X(osad_file::SetSize)

#endif  // VEX_PLATFORM_OSAD_PORT_H_
