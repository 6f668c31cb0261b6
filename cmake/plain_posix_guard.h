// Read ahead of every library source of the plain POSIX build
// (VEX_PORT_PLAIN_POSIX). The GNU C library declares its Linux-only calls to
// every C++ program (g++ defines _GNU_SOURCE), so one that slipped into
// posix/ or the shared top of the adapter would still build on Linux and
// fail only on another system. Poisoned here, any use of one is an error.
// The headers that declare them, and the C++ headers whose macros name one,
// are read first, so that only a use by the library's own code is refused.
#pragma GCC system_header

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#pragma GCC poison sendmmsg recvmmsg mmsghdr MSG_WAITFORONE UDP_SEGMENT SO_REUSEPORT
#pragma GCC poison CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE CLOCK_BOOTTIME
#pragma GCC poison pthread_setname_np pthread_getname_np PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#pragma GCC poison PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#pragma GCC poison gettid SYS_gettid eventfd prctl PR_SET_TIMERSLACK pipe2 accept4 dup3
