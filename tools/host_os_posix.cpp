// host_os.h on POSIX systems.
#include "host_os.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

namespace {

void (*g_on_interrupt)(int) = nullptr;

void OnSignal(int sig) {
  if (g_on_interrupt != nullptr) g_on_interrupt(128 + sig);
}

}  // namespace

void HostSetUpStandardStreams() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void HostCatchInterrupts(void (*on_interrupt)(int)) {
  g_on_interrupt = on_interrupt;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking read returns EINTR.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int HostOpenInput(const char* path, bool* is_directory) {
  *is_directory = false;
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *is_directory = true;
    close(fd);
    return -1;
  }
  // Reads block from here on; poll tells when a pipe has more.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int HostFileInfo(const char* path, HostFileKind* kind, long long* size) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  *kind = S_ISREG(st.st_mode) ? HostFileKind::kRegular
          : S_ISDIR(st.st_mode) ? HostFileKind::kDirectory
                                : HostFileKind::kOther;
  *size = static_cast<long long>(st.st_size);
  return 0;
}

int HostCheckReadable(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

long HostRead(int fd, char* buf, unsigned size) { return static_cast<long>(read(fd, buf, size)); }

void HostClose(int fd) { close(fd); }

bool HostWaitForInput(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

FILE* HostDivertStdoutToStderr() {
  std::fflush(stdout);
  int keep = dup(STDOUT_FILENO);
  if (keep < 0) return stdout;
  FILE* out = fdopen(keep, "w");
  if (out == nullptr) {
    close(keep);
    return stdout;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return stdout;
  }
  setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

bool HostStderrIsLiveTerminal() { return isatty(STDERR_FILENO) != 0; }

int HostUdpPortRefused(const char* address, unsigned port, int wait_ms) {
  // Either family, by the numeric text alone (no name is looked up).
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* to = nullptr;
  if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &to) != 0 || to == nullptr) return -1;
  int fd = socket(to->ai_family, SOCK_DGRAM, 0);
  int verdict = -1;
  if (fd >= 0 && connect(fd, to->ai_addr, to->ai_addrlen) == 0 && send(fd, "", 0, 0) == 0) {
    // The refusal arrives as the socket's pending error; an answer to an
    // empty datagram, which no echo server gives, would mean "not refused".
    pollfd p{fd, POLLIN, 0};
    verdict = 0;
    if (poll(&p, 1, wait_ms) > 0) {
      char byte;
      if (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) verdict = 1;
    }
  }
  freeaddrinfo(to);
  if (fd >= 0) close(fd);
  return verdict;
}

int HostUdpPortTaken(int family, unsigned port) {
  int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(static_cast<uint16_t>(port));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(static_cast<uint16_t>(port));
  const int rc = family == 6 ? bind(fd, reinterpret_cast<sockaddr*>(&any6), sizeof(any6))
                             : bind(fd, reinterpret_cast<sockaddr*>(&any4), sizeof(any4));
  const int err = errno;
  close(fd);
  if (rc == 0) return 0;
  return err == EADDRINUSE ? 1 : -1;
}

namespace {

// The inode of the socket bound to local UDP port `port` in a table of
// /proc/net ("udp", "udp6"); 0 when none.
unsigned long SocketInodeOfPort(const char* table, unsigned port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0) return inode;
  }
  return 0;
}

}  // namespace

std::string HostUdpPortHolder(unsigned port) {
  unsigned long inode = SocketInodeOfPort("/proc/net/udp6", port);
  if (inode == 0) inode = SocketInodeOfPort("/proc/net/udp", port);
  if (inode == 0) return std::string();
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return std::string();
  std::string found;
  // Only the processes whose descriptors this one may read are looked at.
  while (found.empty()) {
    struct dirent* p = readdir(procs);
    if (p == nullptr) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (struct dirent* d = readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + d->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (want != target) continue;
      std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found = std::string("process ") + p->d_name + (name.empty() ? "" : " (" + name + ")");
      break;
    }
    closedir(fds);
  }
  closedir(procs);
  return found;
}
