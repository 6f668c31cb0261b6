// The operating-system adapter: the one thin layer between the component and
// POSIX. Names and result conventions follow the adapter the component was
// first written against, so callers read the same on every platform.
//
// Every call here may be made from any thread. Files and sockets it opens are
// close-on-exec. Tests can make chosen calls fail through osad_fault.h.
#ifndef VEX_PLATFORM_OSAD_H_
#define VEX_PLATFORM_OSAD_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <atomic>

#include <pthread.h>

#include "platform/osad_traits.h"

struct sockaddr;

// Marks a printf-like function for the compiler's format checks. MinGW's GCC
// takes "printf" for the Microsoft runtime's dialect; the library formats with
// the C99 one on every system.
#if defined(_WIN32)
#define OSAD_PRINTF_LIKE(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define OSAD_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

// ---------------------------------------------------------------- threads
typedef uint64_t OSAD_PthreadId;
typedef void* (*OSAD_ThreadEntry)(void* arg);

// 0 when the thread runs; the id is stored before the thread can observe it.
// `attr` must be null (the adapter takes no attributes).
int OSAD_PthreadCreate(OSAD_PthreadId* id, const void* attr, OSAD_ThreadEntry entry, void* arg);
// Names the calling thread: 0 when named, an error number where the port
// cannot name threads (ENOTSUP: POSIX has no call for it). Linux keeps the
// first 15 characters.
int OSAD_PthreadSetName(const char* name);
int OSAD_PthreadCancel(OSAD_PthreadId id);
// Waits for the thread to end; 0 when joined.
int OSAD_PthreadJoin(OSAD_PthreadId id);
// Lets the thread's resources go when it ends without anyone joining it.
int OSAD_PthreadDetach(OSAD_PthreadId id);
// Sleeps at least `ms` milliseconds (signals do not cut it short).
void OSAD_SleepMs(uint32_t ms);

// A per-thread value whose release routine runs when its thread ends, also
// when the value is first set while the thread is already ending (from
// another thread-exit routine). Create gives false where the port runs no
// such routines (Windows: the DLL's thread runtime crashes at thread exit on
// them); callers then keep nothing per thread.
typedef pthread_key_t OSAD_ThreadKey;
bool OSAD_ThreadKeyCreate(OSAD_ThreadKey* key, void (*release)(void* value));
// Sets the calling thread's value (not null, so that its release runs); 0
// when set.
int OSAD_ThreadKeySet(OSAD_ThreadKey key, void* value);

// ---------------------------------------------------------------- mutexes
#if defined(__clang__)
#define OSAD_LOCK_ATTR(x) __attribute__((x))
#else
#define OSAD_LOCK_ATTR(x)
#endif
// Static initialisers (OSAD_MUTEX_INITIALIZER, OSAD_RECURSIVE_MUTEX_INITIALIZER)
// serve locks that must work before any code runs. A port whose pthreads
// initialise a recursive mutex statically names that initialiser in its traits
// (OSAD_PTHREAD_RECURSIVE_INITIALIZER); POSIX itself has none, so elsewhere a
// lock so initialised starts as a plain mutex and is made recursive (through
// pthread_mutexattr) by the first OSAD_MutexLock.
#if defined(OSAD_PTHREAD_RECURSIVE_INITIALIZER)
typedef struct OSAD_LOCK_ATTR(capability("mutex")) OSAD_Mutex {
  pthread_mutex_t m;
} OSAD_Mutex;
#define OSAD_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER}
#define OSAD_RECURSIVE_MUTEX_INITIALIZER {OSAD_PTHREAD_RECURSIVE_INITIALIZER}
#else
typedef struct OSAD_LOCK_ATTR(capability("mutex")) OSAD_Mutex {
  pthread_mutex_t m;
  // Set by the recursive initialiser until the first lock has made `m`
  // recursive.
  std::atomic<bool> make_recursive;
} OSAD_Mutex;
#define OSAD_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, false}
#define OSAD_RECURSIVE_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, true}
#endif

// 0 when created. `attr` must be 0.
int OSAD_MutexInitRecursive(OSAD_Mutex* mutex, int attr);
int OSAD_MutexLock(OSAD_Mutex* mutex) OSAD_LOCK_ATTR(acquire_capability(mutex));
int OSAD_MutexUnLock(OSAD_Mutex* mutex) OSAD_LOCK_ATTR(release_capability(mutex));
int OSAD_MutexDestroy(OSAD_Mutex* mutex);

// ---------------------------------------------------------------- timed waits
// A condition variable paired with an OSAD_Mutex, for waits that another
// thread must be able to end early (a stop ending a paced sleep).
typedef struct OSAD_Cond {
  pthread_cond_t c;
} OSAD_Cond;
// 0 when created.
int OSAD_CondInit(OSAD_Cond* cond);
int OSAD_CondDestroy(OSAD_Cond* cond);
int OSAD_CondBroadcast(OSAD_Cond* cond);
// An opaque point in time `ms` milliseconds from now, for OSAD_CondWaitUntil.
// Under a test time scale (osad_fault.h) the wait is that much shorter.
uint64_t OSAD_DeadlineAfterMs(uint32_t ms);
// Waits, with `mutex` held, until the condition is signalled (or a spurious
// wake-up) or the deadline has passed: 0 when woken, non-zero at the deadline.
int OSAD_CondWaitUntil(OSAD_Cond* cond, OSAD_Mutex* mutex, uint64_t deadline)
    OSAD_LOCK_ATTR(requires_capability(mutex));

// ---------------------------------------------------------------- sockets
// 1 when sockets can be used.
int OSAD_InitSocket(void);
void OSAD_DInitSocket(void);
// (2, 2, 17) gives an IPv4 UDP socket; -1 on failure.
int OSAD_Socket(int domain, int type, int protocol);
// -1 on failure, 0 otherwise.
int OSAD_Bind(int sock, const struct sockaddr* addr, int addr_len);
int OSAD_Connect(int sock, const struct sockaddr* addr, int addr_len);
// The address in network byte order; 0xFFFFFFFF for a text that is none.
uint32_t OSAD_InetAddr(const char* dotted);
// Byte counts, -1 on error.
int OSAD_Send(int sock, const void* buf, int len, int flags);
int OSAD_Sendto(int sock, const void* buf, int len, int flags, const struct sockaddr* to, int to_len);
// Blocking; byte count, <= 0 on error or once the socket was shut down by
// another thread.
int OSAD_Recv(int sock, void* buf, int len, int flags);
int OSAD_Recvfrom(int sock, void* buf, int len, int flags, struct sockaddr* from, int* from_len);
// Asks the system to hand over each datagram's TTL or hop limit with it
// (both families on a socket of both); 0 on success.
int OSAD_EnableRecvTtl(int sock);
// OSAD_Recvfrom that also gives the datagram's TTL or hop limit in *ttl, or
// -1 where the system does not tell it.
int OSAD_RecvfromTtl(int sock, void* buf, int len, struct sockaddr* from, int* from_len, int* ttl);
// Wakes every thread blocked in a receive on the socket; the descriptor stays
// open, so it cannot be reused under their feet.
int OSAD_ShutdownSocket(int sock);
// Shuts the socket down (waking blocked receives) and closes it.
int OSAD_CloseSocket(int sock);
// The local port the socket is bound to (host order); 0 when it is none or
// not bound.
uint16_t OSAD_GetSockPort(int sock);

// Lets several sockets bind one UDP port, each sender's datagrams going to
// one of them always (set before the bind). 0 when done, -1 where the system
// does not spread a port that way (every system but Linux).
int OSAD_SetReusePort(int sock);
// Closes the group of sockets that share a port, once they are all bound:
// `sock`, one of them, stays in the group and keeps its share, but no other
// socket (of any process) can bind the port any more. 0 when done, -1 where
// the system cannot.
int OSAD_SealReusePort(int sock);
// Reads an IPv4 or IPv6 socket address: 4 or 6, with the address bytes in
// `addr` (4 or 16, network order, the rest zeroed) and the port in host
// order; 0 for any other kind of address. A v4-mapped IPv6 address (an
// IPv4 sender on a socket of both families) reads as the IPv4 one, 4.
int OSAD_SockAddrBytes(const struct sockaddr* addr, int addr_len, uint8_t addr_out[16], uint16_t* port);

// One datagram of a batch. To send: `size` bytes at `buf`, to `addr` (null on
// a connected socket). To receive: room for `size` bytes at `buf`, and for
// `addr_len` bytes of the sender's address at `addr` (may be null); `len`
// (bytes received) and `addr_len` (the address's length) are filled in.
typedef struct OSAD_Datagram {
  void* buf;
  int size;
  int len;
  struct sockaddr* addr;
  int addr_len;
} OSAD_Datagram;
// Reads an IPv4 socket address: the address and port in host byte order.
// 0 when `addr` is an IPv4 address (also one that reached an IPv6 socket
// of both families as a v4-mapped address), -1 otherwise.
int OSAD_SockAddrIPv4(const struct sockaddr* addr, int addr_len, uint32_t* ip, uint16_t* port);
// "a.b.c.d:port" or "[v6 address]:port" (a v4-mapped address in its IPv4
// form) into `out`; 0, or -1 when `addr` is neither family or `cap` too
// small.
int OSAD_SockAddrText(const struct sockaddr* addr, int addr_len, char* out, size_t cap);
// Reads an IPv6 address literal ("::1", "fd00::2", "fe80::1%eth0"): 0 with
// its 16 bytes and the scope id of its zone (0 without one), -1 for a text
// that is none. Names are not resolved.
int OSAD_InetAddr6(const char* text, uint8_t addr[16], uint32_t* scope_id);
// A UDP socket that takes both families: IPv6 with IPv4 as v4-mapped
// addresses, or plain IPv4 where the system has no IPv6. -1 on failure.
int OSAD_SocketDual(void);
// The address family of the socket (AF_INET, AF_INET6), -1 when unknown.
int OSAD_SockFamily(int sock);
// Marks every datagram the socket sends with the DSCP class `dscp` (0 to
// 63): the IPv4 type-of-service byte and the IPv6 traffic class alike. 0,
// or -1 when the system refuses it or would ignore it unsaid (Windows
// applies a class only through a QoS policy, never from the socket).
int OSAD_SetDscp(int sock, int dscp);
// 1 when OSAD_SetDscp can take effect here, 0 when it always fails.
int OSAD_DscpSupported(void);
// Sends the datagrams in their order, as one system call where the system
// has batched sends; runs of equal datagrams to one destination go as one
// segmented send where the system offers that. Either way the receiver gets
// the same datagrams in the same order. A datagram that fails is skipped, as
// a loop of single sends would skip it. The count sent.
int OSAD_SendBatch(int sock, OSAD_Datagram* dgrams, int count);
// Blocks until one datagram has come, then takes whatever else is already
// waiting, up to `count`, in arrival order (one system call where the system
// has batched receives, else just the one datagram). The count received; <= 0
// on error or once the socket was shut down by another thread.
int OSAD_RecvBatch(int sock, OSAD_Datagram* dgrams, int count);
// Waits up to `timeout_us` microseconds for an exceptional condition on the
// socket (-1: none, a plain wait); the count of ready sockets, 0 at the
// time-out, -1 on error.
int OSAD_SelectExcept(int sock, uint32_t timeout_us);

// ---------------------------------------------------------------- files
typedef intptr_t OSAD_FILE;
#define OSAD_INVALID_FILE ((OSAD_FILE)-1)

// Handle, or OSAD_INVALID_FILE. Modes as fopen's; no text translation.
OSAD_FILE OSAD_Fopen(const char* path, const char* mode);
// Opens an existing regular file for reading, as "rb" does: for files whose
// path a caller hands in. Anything else (a FIFO, a device, a directory, a
// socket) is refused at once, before a byte is read and without waiting for
// a writer: OSAD_INVALID_FILE with the error number EISDIR for a directory
// and EINVAL for the other kinds.
OSAD_FILE OSAD_FopenRegular(const char* path);
// The same for a file that a caller names for writing, with an fopen mode
// ("r", "w" or "a", then at most one "+" and one "b"; no text translation):
// "w" and "a" create a missing file (mode 0666 less the umask, as fopen makes
// it), and any other kind is refused as above before a byte is read or
// written and before "w" empties anything. A FIFO opened for writing alone with no
// reader is refused with ENXIO, the system's own error, again without
// waiting. Any other mode: OSAD_INVALID_FILE with EINVAL.
OSAD_FILE OSAD_FopenRegular(const char* path, const char* mode);
// As the form with a mode, for a file in a folder that others may write: a
// link at the path's last component is refused as well (ELOOP; on Windows any
// reparse point), never followed, and "w" empties the file only through the
// handle whose kind was checked.
OSAD_FILE OSAD_FopenRegularNoFollow(const char* path, const char* mode);
// 0 when closed.
int OSAD_Fclose(OSAD_FILE file);
int OSAD_Fflush(OSAD_FILE file);
int OSAD_Fprintf(OSAD_FILE file, const char* format, ...) OSAD_PRINTF_LIKE(2, 3);
// Writes `len` bytes; the count written.
size_t OSAD_Fwrite(OSAD_FILE file, const void* buf, size_t len);
// Reads up to `len` bytes; the count read.
size_t OSAD_Fread(OSAD_FILE file, void* buf, size_t len);
// whence 0 start, 1 current, 2 end; 0 on success.
int OSAD_Fseek(OSAD_FILE file, long offset, int whence);
long OSAD_Ftell(OSAD_FILE file);
// 0 on success, -1 on failure.
int OSAD_Remove(const char* path);
int OSAD_Rename(const char* from, const char* to);

// Appends `len` bytes at the end of the file, straight to the system and past
// the stream's buffer (so a stream used this way takes no OSAD_Fwrite or
// OSAD_Fprintf): 0 when every byte is in the file. -1 when not, with the file
// cut back to where these bytes began, so that it holds them whole or not at
// all; the error number is that of the failed write.
int OSAD_FileAppendWhole(OSAD_FILE file, const void* buf, size_t len);
// Sets the open file's size through its handle; 0 on success.
int OSAD_FileTruncate(OSAD_FILE file, int64_t size);

// ---------------------------------------------------------------- file links
// How many names (hard links) the open file has: 0 once its last name was
// removed (its directory deleted, say), so that nothing written to it can be
// read back; -1 when it cannot be told. 1 where an open file cannot lose its
// name.
int OSAD_FileLinkCount(OSAD_FILE file);

// ---------------------------------------------------------------- directories
// mode 0 exists, 2 writable, 4 readable, 6 both; 0 when granted.
int OSAD_Access(const char* path, int mode);
// -1 on failure.
int OSAD_MkDir(const char* path, int mode);
// The buffer, or null when the directory does not fit.
char* OSAD_GetCwd(char* buf, int size);

typedef void* OSAD_DIR;
typedef struct OSAD_DirEntry {
  char* d_name;  // points into name below
  char name[256];
} OSAD_DirEntry;

OSAD_DIR OSAD_OpenDir(const char* path);
// 0 while an entry was read into `entry` (and *result = entry); non-zero at the
// end or on error (*result = null).
int OSAD_ReadDir_S(OSAD_DIR dir, OSAD_DirEntry* entry, OSAD_DirEntry** result);
int OSAD_CloseDir(OSAD_DIR dir);

// ---------------------------------------------------------------- errors
int OSAD_GetLastErr(void);
// A text for the error number; valid until the calling thread's next call.
const char* OSAD_StrError(int err);

// ---------------------------------------------------------------- time
// The adapter's time record: eleven signed 32-bit members, led by the
// broken-down fields of struct tm.
typedef struct OSAD_TIME {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;   // 0 to 11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
  int32_t tm_reserved1;
  int32_t tm_reserved2;
} OSAD_TIME;

// Now, in UTC. 0 on success.
int OSAD_GetTime(OSAD_TIME* out);
// Reads the record as local time; seconds since 1970, -1 on failure, for a
// local date before 1970 and for any moment before 1970-01-01 00:00:00 UTC
// (the same on every port).
int64_t OSAD_MkTime(const OSAD_TIME* in);
// Minutes west of UTC, now: local time + this = UTC.
int32_t OSAD_GetTimezone(void);
// Seconds since 1970 (the runtime's time()).
int64_t OSAD_Time64(void);
// Microseconds since 1970, UTC, from the same wall clock.
int64_t OSAD_UnixTimeUs(void);
// 1 when the system says its wall clock is kept in step with UTC by an
// outside source (NTP, PTP); 0 when it is not, or the system does not say.
// *error_us: the largest error the system admits (0 when it names none).
int OSAD_WallClockSynced(uint64_t* error_us);

// The local wall clock with milliseconds, the fields a log line shows.
typedef struct OSAD_LocalTime {
  uint16_t year;
  uint16_t month;  // 1 to 12
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} OSAD_LocalTime;
void OSAD_GetLocalTime(OSAD_LocalTime* out);

// A monotonic counter and its ticks per second (never 0).
uint64_t OSAD_PerfCounter(void);
uint64_t OSAD_PerfFrequency(void);
// The same counter read more cheaply, up to a few milliseconds behind: for
// once-a-second checks on paths that run at every call. Compare its readings
// with each other only.
uint64_t OSAD_PerfCounterCoarse(void);

// ---------------------------------------------------------------- events and waits
// A manual-reset event: unsignalled when created, signalled by OSAD_EventSet
// until OSAD_EventReset. Any number of threads may wait on it at once, and a
// wait on it sleeps in the system rather than spinning.
typedef struct OSAD_Event OSAD_Event;
// Null when it cannot be created.
OSAD_Event* OSAD_EventCreate(void);
void OSAD_EventDestroy(OSAD_Event* event);
// 0 on success.
int OSAD_EventSet(OSAD_Event* event);
int OSAD_EventReset(OSAD_Event* event);
#define OSAD_WAIT_FAILED (-1)
#define OSAD_WAIT_TIMEOUT 0
#define OSAD_WAIT_SIGNALLED 1
// Waits until the event is signalled or `ms` milliseconds of the monotonic
// clock have passed; signals do not cut the wait short. One of the three
// results above (a null event fails).
int OSAD_EventWait(OSAD_Event* event, uint32_t ms);
// OSAD_PerfCounter in milliseconds.
int64_t OSAD_MonotonicMs(void);
// The tick rate of the system's processor time counters (/proc/stat); 0 when
// the system has none.
long OSAD_ClockTicksPerSecond(void);

// ---------------------------------------------------------------- process
uint32_t OSAD_GetPid(void);
uint32_t OSAD_GetTid(void);

// ---------------------------------------------------------------- strings
size_t OSAD_StrLen(const char* s);
int OSAD_StrCmp(const char* a, const char* b);
int OSAD_StriCmp(const char* a, const char* b);
char* OSAD_StrStr(const char* haystack, const char* needle);
char* OSAD_StrrChr(const char* s, int c);
// A new text in the local code page, or null; release with OSAD_MemFreeD.
// File names on this platform are bytes in the locale's encoding, which is
// UTF-8 on every supported system, so the text is copied as it is once it has
// been checked to be well-formed UTF-8.
char* VEX_Utf8ToLocale(const char* utf8);
void OSAD_MemFreeD(void* p, int line, const char* file);
// Converts a wide text to the narrow multibyte form; the bytes written
// (without the NUL), or (size_t)-1 when a character cannot be converted. The
// result is always NUL-terminated when cap > 0, cut at a character boundary.
size_t OSAD_WideToNarrow(char* dst, size_t cap, const wchar_t* src);

// ---------------------------------------------------------------- bounded copies
// Destination and its size first. 0 on success; non-zero when an argument is
// null or the destination is too small. A failed string copy leaves an empty
// text (first byte NUL) when the destination has room for one byte; a failed
// memory copy zeroes the destination. Nothing is ever written past dst_size.
int vex_memcpy_s(void* dst, size_t dst_size, const void* src, size_t count);
int vex_memset_s(void* dst, size_t dst_size, int c, size_t count);
int vex_strcpy_s(char* dst, size_t dst_size, const char* src);
int vex_strncpy_s(char* dst, size_t dst_size, const char* src, size_t count);
int vex_strcat_s(char* dst, size_t dst_size, const char* src);
int vex_strncat_s(char* dst, size_t dst_size, const char* src, size_t count);
char* vex_strtok_s(char* str, const char* delim, char** context);
// The characters written (without the NUL), or -1 when the text does not fit
// (the destination is then empty).
int vex_sprintf_s(char* dst, size_t dst_size, const char* format, ...) OSAD_PRINTF_LIKE(3, 4);
int vex_vsprintf_s(char* dst, size_t dst_size, const char* format, va_list args);
// dst_size counts wide characters.
int vex_vswprintf_s(wchar_t* dst, size_t dst_size, const wchar_t* format, va_list args);

#endif  // VEX_PLATFORM_OSAD_H_
