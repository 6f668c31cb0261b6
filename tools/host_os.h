// What the host needs from the operating system beyond the library's adapter:
// its standard streams, Ctrl-C, input that must not hold up the printing of
// replies, and the files it names on the command line. One implementation per
// platform (host_os_posix.cpp, host_os_win.cpp); nothing else in tools/ calls
// the OS directly.
#ifndef VEX_TOOLS_HOST_OS_H_
#define VEX_TOOLS_HOST_OS_H_

#include <cstdio>
#include <string>

// Name resolution: getaddrinfo and the address texts, from Winsock 2 on
// Windows (started by OSAD_InitSocket) and from the POSIX headers elsewhere.
#include "platform/osad_inet.h"
#if !defined(_WIN32)
#include <netdb.h>
#endif

// Before anything is printed: results appear line by line also through a
// pipe, in the order they were written with the messages on standard error.
void HostSetUpStandardStreams();

// Ctrl-C (and SIGTERM where there is one) call `on_interrupt` with the exit
// code a shell shows for that signal (130, 143) instead of ending the
// process; a blocking read of standard input is interrupted where the
// platform can do so (POSIX), so readers wait with HostWaitForInput.
void HostCatchInterrupts(void (*on_interrupt)(int exit_code));

// Opens FILE for reading without blocking on a FIFO; -1 with errno set, or
// with *is_directory when FILE is a directory.
int HostOpenInput(const char* path, bool* is_directory);
// What FILE names, found without opening it: 0 with *kind and *size set, or
// the errno why it cannot be looked at.
enum class HostFileKind { kRegular, kDirectory, kOther };
int HostFileInfo(const char* path, HostFileKind* kind, long long* size);
// Whether FILE can be opened for reading (0) or the errno why not, without
// blocking on a FIFO.
int HostCheckReadable(const char* path);
// One read; -1 with errno EINTR when an interrupt came first.
long HostRead(int fd, char* buf, unsigned size);
void HostClose(int fd);
// Waits at most `timeout_ms` for input (or its end) on `fd`; true when a
// read will not block.
bool HostWaitForInput(int fd, int timeout_ms);

// Points the process's standard output at its standard error and returns a
// stream on what standard output was (stdout itself when that fails).
FILE* HostDivertStdoutToStderr();
// Whether UDP port `port` of the numeric IPv4 or IPv6 `address` refuses
// datagrams:
// one empty datagram is sent from a connected socket of its own and the
// socket's error awaited for up to `wait_ms`. 1 when the system reports
// "connection refused" (an ICMP port unreachable came back), 0 when it
// reports nothing in that time, -1 when it cannot tell.
int HostUdpPortRefused(const char* address, unsigned port, int wait_ms);
// Whether UDP port `port` of this machine is taken for `family` (4 or 6):
// a socket of its own is bound to the family's wildcard address. 1 taken
// (address in use), 0 free, -1 cannot tell.
int HostUdpPortTaken(int family, unsigned port);
// Which process holds UDP port `port` ("process 1234 (vexcmpt)"), or an
// empty text when the system does not tell (or nobody does).
std::string HostUdpPortHolder(unsigned port);

// Whether standard error is a terminal that takes the "\r\033[K" of a live
// progress line.
bool HostStderrIsLiveTerminal();

#endif  // VEX_TOOLS_HOST_OS_H_
