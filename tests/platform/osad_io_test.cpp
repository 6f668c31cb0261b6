#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/osad.h"
#include "platform/osad_lock.h"
#include "platform/osad_test_util.h"
#include "platform/osad_fault.h"
#include "test_loopback.h"

namespace {

// Child processes of the host must not inherit what the adapter opens.
#if defined(_WIN32)
bool HandleNotInherited(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
}
bool FileNotInherited(int fd) { return HandleNotInherited(reinterpret_cast<HANDLE>(_get_osfhandle(fd))); }
bool SocketNotInherited(int s) {
  return HandleNotInherited(reinterpret_cast<HANDLE>(static_cast<intptr_t>(s)));
}
#else
bool FileNotInherited(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool SocketNotInherited(int s) { return FileNotInherited(s); }
#endif

using namespace std::chrono_literals;

using OsadIoTest = osadtest::TempDirTest;

TEST_F(OsadIoTest, FileRoundTripAndSize) {
  std::string p = Path("a.txt");
  OSAD_FILE f = OSAD_Fopen(p.c_str(), "ab");
  ASSERT_NE(f, OSAD_INVALID_FILE);
  EXPECT_GT(OSAD_Fprintf(f, "%s", "line\r\n"), 0);
  EXPECT_EQ(OSAD_Fflush(f), 0);
  EXPECT_EQ(OSAD_Fseek(f, 0, 2), 0);
  EXPECT_EQ(OSAD_Ftell(f), 6);
  // Close-on-exec, so a host's child processes do not inherit the log.
  int fd = fileno(reinterpret_cast<FILE*>(f));
  EXPECT_TRUE(FileNotInherited(fd));
  EXPECT_EQ(OSAD_Fclose(f), 0);
  EXPECT_EQ(OSAD_Access(p.c_str(), 6), 0);
  EXPECT_EQ(OSAD_Rename(p.c_str(), Path("b.txt").c_str()), 0);
  EXPECT_NE(OSAD_Access(p.c_str(), 0), 0);
  EXPECT_EQ(OSAD_Remove(Path("b.txt").c_str()), 0);
}

TEST_F(OsadIoTest, FaultSeamFailsChosenCallsOnly) {
  std::string p = Path("c.txt");
  osad_fault::FailNext(osad_fault::kOpen, 1, ENOSPC, 1);
  OSAD_FILE ok = OSAD_Fopen(p.c_str(), "w");  // the skipped one
  ASSERT_NE(ok, OSAD_INVALID_FILE);
  OSAD_Fclose(ok);
  EXPECT_EQ(OSAD_Fopen(p.c_str(), "w"), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), ENOSPC);
  OSAD_FILE again = OSAD_Fopen(p.c_str(), "w");
  ASSERT_NE(again, OSAD_INVALID_FILE);
  OSAD_Fclose(again);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpen), 1);

  osad_fault::FailNext(osad_fault::kRename);
  EXPECT_EQ(OSAD_Rename(p.c_str(), Path("d.txt").c_str()), -1);
  EXPECT_EQ(OSAD_Access(p.c_str(), 0), 0);  // nothing moved
  osad_fault::FailNext(osad_fault::kMkDir);
  EXPECT_EQ(OSAD_MkDir(Path("sub").c_str(), 0755), -1);
  EXPECT_EQ(OSAD_MkDir(Path("sub").c_str(), 0755), 0);
  osad_fault::FailNext(osad_fault::kRemove);
  EXPECT_EQ(OSAD_Remove(p.c_str()), -1);
  EXPECT_EQ(OSAD_Access(p.c_str(), 0), 0);
}

// ---------------------------------------------------------------- files a caller names

enum class Kind {
  kRegular,
  kLinkToRegular,
  kDirectory,
  kFifo,
  kLinkToFifo,
  kSocket,
  kDevNull,
  kDevZero,
  kMissing
};

struct RegularCase {
  const char* name;
  Kind kind;
  int err;  // 0: opens and reads
};

// ctest shows the case by its name rather than by its bytes.
void PrintTo(const RegularCase& c, std::ostream* os) { *os << c.name; }

// Puts each kind of file in the test's folder.
class FileKindsTest : public OsadIoTest {
 protected:
  // Puts the kind of file the case names in place; its path.
  std::string Make(Kind kind) {
    switch (kind) {
      case Kind::kRegular:
      case Kind::kLinkToRegular: {
        std::string p = Path("regular");
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fputs("cert", f);
        std::fclose(f);
        if (kind == Kind::kRegular) return p;
        EXPECT_EQ(symlink(p.c_str(), Path("link").c_str()), 0);
        return Path("link");
      }
      case Kind::kDirectory:
        EXPECT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
        return Path("dir");
      case Kind::kFifo:
      case Kind::kLinkToFifo:
        EXPECT_TRUE(osadtest::MakeFifo(Path("fifo")));
        if (kind == Kind::kFifo) return Path("fifo");
        EXPECT_EQ(symlink(Path("fifo").c_str(), Path("link").c_str()), 0);
        return Path("link");
#if defined(_WIN32)
      case Kind::kSocket:
        ADD_FAILURE() << "no such kind on Windows";
        return "";
      case Kind::kDevNull:
        return "NUL";
      case Kind::kDevZero:
        ADD_FAILURE() << "no such kind on Windows";
        return "";
#else
      case Kind::kSocket: {
        std::string p = Path("sock");
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        close(s);  // the socket file stays
        return p;
      }
      case Kind::kDevNull:
        return "/dev/null";
      case Kind::kDevZero:
        return "/dev/zero";
#endif
      case Kind::kMissing:
        return Path("missing");
    }
    return "";
  }
};

class OsadFopenRegularTest : public FileKindsTest,
                             public ::testing::WithParamInterface<RegularCase> {};

TEST_P(OsadFopenRegularTest, OpensRegularFilesOnlyAndNeverWaits) {
  const RegularCase& c = GetParam();
  std::string path = Make(c.kind);
  OSAD_FILE f = OSAD_INVALID_FILE;
  int err = 0;
  bool in_time = osadtest::ReturnsWithin(2000ms, path, [&] {
    f = OSAD_FopenRegular(path.c_str());
    err = OSAD_GetLastErr();
  });
  EXPECT_TRUE(in_time) << "the open waited on " << path;
  if (c.err != 0) {
    EXPECT_EQ(f, OSAD_INVALID_FILE);
    EXPECT_EQ(err, c.err);
    if (f != OSAD_INVALID_FILE) OSAD_Fclose(f);
    return;
  }
  ASSERT_NE(f, OSAD_INVALID_FILE);
  int fd = fileno(reinterpret_cast<FILE*>(f));
  EXPECT_TRUE(FileNotInherited(fd));
#if !defined(_WIN32)
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "reads block again once the kind is known";
#endif
  char buf[8];
  EXPECT_EQ(OSAD_Fread(f, buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(buf, 4), "cert");
  EXPECT_EQ(OSAD_Fclose(f), 0);
}

#if defined(_WIN32)
// Windows' kinds: files, directories and the devices behind reserved names
// (no FIFOs or sockets in the file system; links need privileges).
INSTANTIATE_TEST_SUITE_P(
    Kinds, OsadFopenRegularTest,
    ::testing::Values(RegularCase{"RegularFile", Kind::kRegular, 0},
                      RegularCase{"Directory", Kind::kDirectory, EISDIR},
                      RegularCase{"NulDevice", Kind::kDevNull, EINVAL},
                      RegularCase{"Missing", Kind::kMissing, ENOENT}),
    [](const ::testing::TestParamInfo<RegularCase>& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Kinds, OsadFopenRegularTest,
    ::testing::Values(RegularCase{"RegularFile", Kind::kRegular, 0},
                      RegularCase{"LinkToRegularFile", Kind::kLinkToRegular, 0},
                      RegularCase{"Directory", Kind::kDirectory, EISDIR},
                      RegularCase{"Fifo", Kind::kFifo, EINVAL},
                      RegularCase{"LinkToFifo", Kind::kLinkToFifo, EINVAL},
                      RegularCase{"UnixSocket", Kind::kSocket, ENXIO},
                      RegularCase{"DevNull", Kind::kDevNull, EINVAL},
                      RegularCase{"DevZero", Kind::kDevZero, EINVAL},
                      RegularCase{"Missing", Kind::kMissing, ENOENT}),
    [](const ::testing::TestParamInfo<RegularCase>& info) { return std::string(info.param.name); });
#endif

TEST_F(OsadIoTest, FopenRegularFailsOnRequestAndForNull) {
  std::string p = Path("r");
  FILE* w = std::fopen(p.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  std::fclose(w);
  osad_fault::FailNext(osad_fault::kOpen, 1, EMFILE);
  EXPECT_EQ(OSAD_FopenRegular(p.c_str()), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), EMFILE);
  OSAD_FILE f = OSAD_FopenRegular(p.c_str());
  ASSERT_NE(f, OSAD_INVALID_FILE);
  OSAD_Fclose(f);
  EXPECT_EQ(OSAD_FopenRegular(nullptr), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), EINVAL);
}

// The same open for the modes a writer uses. A FIFO must neither hold the
// open (for writing alone it waits for a reader) nor be written to, and "w"
// must empty nothing but a regular file.
struct ModeCase {
  const char* name;
  Kind kind;
  const char* mode;
  bool fifo_reader;   // a reader holds the FIFO open, so a writer's open succeeds
  int err;            // 0: opens; "new" is then written
  const char* after;  // the regular file's text after that (null: no file)
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class OsadFopenRegularModeTest : public FileKindsTest,
                                 public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OsadFopenRegularModeTest, WritesRegularFilesOnlyAndNeverWaits) {
  const ModeCase& c = GetParam();
  std::string path = Make(c.kind);
#if defined(_WIN32)
  ASSERT_FALSE(c.fifo_reader) << "no FIFOs on Windows";
#else
  int reader = c.fifo_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (c.fifo_reader) {
    ASSERT_GE(reader, 0);
  }
#endif
  OSAD_FILE f = OSAD_INVALID_FILE;
  int err = 0;
  bool in_time = osadtest::ReturnsWithinUnblocking(
      2000ms, path,
      [&path] {
        osadtest::ReleaseFifoReaders(path);
        osadtest::DrainFifo(path);
      },
      [&] {
        f = OSAD_FopenRegular(path.c_str(), c.mode);
        err = OSAD_GetLastErr();
      });
  EXPECT_TRUE(in_time) << "the open waited on " << path;
#if !defined(_WIN32)
  if (c.fifo_reader) {
    char buf[8];
    EXPECT_LE(read(reader, buf, sizeof(buf)), 0) << "nothing reached the FIFO";
    close(reader);
  }
#endif
  if (c.err != 0) {
    EXPECT_EQ(f, OSAD_INVALID_FILE);
    EXPECT_EQ(err, c.err);
    if (f != OSAD_INVALID_FILE) OSAD_Fclose(f);
  } else {
    ASSERT_NE(f, OSAD_INVALID_FILE);
    int fd = fileno(reinterpret_cast<FILE*>(f));
#if defined(_WIN32)
    EXPECT_TRUE(FileNotInherited(fd));  // appending shows in the text below
#else
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int fl = fcntl(fd, F_GETFL);
    EXPECT_FALSE(fl & O_NONBLOCK) << "writes block again once the kind is known";
    EXPECT_EQ((fl & O_APPEND) != 0, c.mode[0] == 'a');
#endif
    EXPECT_EQ(OSAD_Fwrite(f, "new", 3), 3u);
    EXPECT_EQ(OSAD_Fclose(f), 0);
  }
  std::string file = c.kind == Kind::kMissing ? Path("missing") : Path("regular");
  struct stat st;
  if (c.after == nullptr) {
    EXPECT_NE(stat(file.c_str(), &st), 0) << "no file was made";
    return;
  }
  FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  char buf[16] = {};
  size_t n = std::fread(buf, 1, sizeof(buf), in);
  std::fclose(in);
  EXPECT_EQ(std::string(buf, n), c.after);
#if !defined(_WIN32)  // Windows files have no mode bits of this kind
  if (c.kind == Kind::kMissing) {
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "made as fopen makes it";
  }
#endif
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    Kinds, OsadFopenRegularModeTest,
    ::testing::Values(
        ModeCase{"AppendRegular", Kind::kRegular, "ab+", false, 0, "certnew"},
        ModeCase{"AppendMissing", Kind::kMissing, "ab+", false, 0, "new"},
        ModeCase{"WriteRegular", Kind::kRegular, "w", false, 0, "new"},
        ModeCase{"WriteMissing", Kind::kMissing, "w", false, 0, "new"},
        ModeCase{"UpdateRegular", Kind::kRegular, "r+b", false, 0, "newt"},
        ModeCase{"UpdateMissing", Kind::kMissing, "r+", false, ENOENT, nullptr},
        ModeCase{"WriteDirectory", Kind::kDirectory, "w", false, EISDIR, nullptr},
        ModeCase{"AppendDirectory", Kind::kDirectory, "ab+", false, EISDIR, nullptr},
        ModeCase{"WriteNulDevice", Kind::kDevNull, "w", false, EINVAL, nullptr}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Kinds, OsadFopenRegularModeTest,
    ::testing::Values(
        ModeCase{"AppendRegular", Kind::kRegular, "ab+", false, 0, "certnew"},
        ModeCase{"AppendLinkToRegular", Kind::kLinkToRegular, "a", false, 0, "certnew"},
        ModeCase{"AppendMissing", Kind::kMissing, "ab+", false, 0, "new"},
        ModeCase{"WriteRegular", Kind::kRegular, "w", false, 0, "new"},
        ModeCase{"WriteLinkToRegular", Kind::kLinkToRegular, "wb+", false, 0, "new"},
        ModeCase{"WriteMissing", Kind::kMissing, "w", false, 0, "new"},
        ModeCase{"UpdateRegular", Kind::kRegular, "r+b", false, 0, "newt"},
        ModeCase{"UpdateMissing", Kind::kMissing, "r+", false, ENOENT, nullptr},
        ModeCase{"AppendFifo", Kind::kFifo, "ab+", false, EINVAL, nullptr},
        ModeCase{"AppendLinkToFifo", Kind::kLinkToFifo, "ab+", false, EINVAL, nullptr},
        ModeCase{"WriteFifoWithoutReader", Kind::kFifo, "w", false, ENXIO, nullptr},
        ModeCase{"WriteFifoWithReader", Kind::kFifo, "w", true, EINVAL, nullptr},
        ModeCase{"AppendFifoWithReader", Kind::kFifo, "a", true, EINVAL, nullptr},
        ModeCase{"WriteDirectory", Kind::kDirectory, "w", false, EISDIR, nullptr},
        ModeCase{"AppendDirectory", Kind::kDirectory, "ab+", false, EISDIR, nullptr},
        ModeCase{"AppendUnixSocket", Kind::kSocket, "ab+", false, ENXIO, nullptr},
        ModeCase{"WriteDevNull", Kind::kDevNull, "w", false, EINVAL, nullptr},
        ModeCase{"AppendDevZero", Kind::kDevZero, "ab+", false, EINVAL, nullptr}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });
#endif

TEST_F(OsadIoTest, FopenRegularWithModeRefusesOddModesAndFailsOnRequest) {
  std::string p = Path("w");
  for (const char* mode : {"", "x", "rw", "r++", "abb", "wx", "ae", "w+e", "+"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(OSAD_FopenRegular(p.c_str(), mode), OSAD_INVALID_FILE);
    EXPECT_EQ(OSAD_GetLastErr(), EINVAL);
  }
  EXPECT_EQ(OSAD_FopenRegular(p.c_str(), nullptr), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), EINVAL);
  EXPECT_EQ(OSAD_FopenRegular(nullptr, "w"), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), EINVAL);
  EXPECT_NE(OSAD_Access(p.c_str(), 0), 0);

  osad_fault::FailNext(osad_fault::kOpen, 1, ENOSPC);
  EXPECT_EQ(OSAD_FopenRegular(p.c_str(), "ab+"), OSAD_INVALID_FILE);
  EXPECT_EQ(OSAD_GetLastErr(), ENOSPC);
  EXPECT_NE(OSAD_Access(p.c_str(), 0), 0) << "a failed open makes no file";
  OSAD_FILE f = OSAD_FopenRegular(p.c_str(), "ab+");
  ASSERT_NE(f, OSAD_INVALID_FILE);
  OSAD_Fclose(f);
  EXPECT_EQ(osad_fault::FailedCount(osad_fault::kOpen), 1);
}

TEST_F(OsadIoTest, DirectoryListing) {
  for (const char* n : {"x.pem", "y.crt"}) {
    OSAD_FILE f = OSAD_Fopen(Path(n).c_str(), "w");
    ASSERT_NE(f, OSAD_INVALID_FILE);
    OSAD_Fclose(f);
  }
  OSAD_DIR d = OSAD_OpenDir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  OSAD_DirEntry entry;
  OSAD_DirEntry* result = nullptr;
  std::string names;
  while (OSAD_ReadDir_S(d, &entry, &result) == 0) {
    ASSERT_EQ(result, &entry);
    names += std::string(result->d_name) + ";";
  }
  EXPECT_EQ(result, nullptr);
  EXPECT_NE(names.find("x.pem;"), std::string::npos);
  EXPECT_NE(names.find("y.crt;"), std::string::npos);
  EXPECT_EQ(OSAD_CloseDir(d), 0);
  EXPECT_EQ(OSAD_OpenDir(Path("none").c_str()), nullptr);
}

TEST_F(OsadIoTest, GetCwdRespectsBufferSize) {
  char buf[260];
  ASSERT_NE(OSAD_GetCwd(buf, sizeof(buf)), nullptr);
  char tiny[2];
  EXPECT_EQ(OSAD_GetCwd(tiny, sizeof(tiny)), nullptr);
}

using vex_test::Loopback;

TEST(OsadSocketTest, UdpRoundTripAndFaults) {
  ASSERT_EQ(OSAD_InitSocket(), 1);
  int a = OSAD_Socket(2, 2, 17);
  int b = OSAD_Socket(2, 2, 17);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(SocketNotInherited(a));
  sockaddr_in la = Loopback(0);
  ASSERT_EQ(OSAD_Bind(a, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
  socklen_t len = sizeof(la);
  getsockname(a, reinterpret_cast<sockaddr*>(&la), &len);

  osad_fault::FailNext(osad_fault::kSend);
  EXPECT_EQ(OSAD_Sendto(b, "ping", 4, 0, reinterpret_cast<sockaddr*>(&la), sizeof(la)), -1);
  EXPECT_EQ(OSAD_Sendto(b, "ping", 4, 0, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 4);
  char buf[16];
  sockaddr_in from{};
  int from_len = sizeof(from);
  EXPECT_EQ(OSAD_Recvfrom(a, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from_len, static_cast<int>(sizeof(from)));

  osad_fault::FailNext(osad_fault::kBind);
  sockaddr_in lb = Loopback(0);
  EXPECT_EQ(OSAD_Bind(b, reinterpret_cast<sockaddr*>(&lb), sizeof(lb)), -1);
  osad_fault::Reset();
  EXPECT_EQ(OSAD_InetAddr("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(OSAD_InetAddr("no.such"), 0xFFFFFFFFu);
  OSAD_CloseSocket(a);
  OSAD_CloseSocket(b);
}

TEST(OsadSocketTest, ShutdownWakesBlockedReceive) {
  int s = OSAD_Socket(2, 2, 17);
  ASSERT_GE(s, 0);
  sockaddr_in la = Loopback(0);
  ASSERT_EQ(OSAD_Bind(s, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
  std::atomic<int> got{1};
  std::thread t([&] {
    char buf[8];
    got = OSAD_Recv(s, buf, sizeof(buf), 0);
  });
  OSAD_SleepMs(50);
  EXPECT_EQ(OSAD_ShutdownSocket(s), 0);
  t.join();  // bounded: returns at once once shut down
  EXPECT_LE(got.load(), 0);
  OSAD_CloseSocket(s);
}

TEST(OsadThreadTest, CreateJoinAndMutex) {
  static std::atomic<int> ran{0};
  OSAD_PthreadId id = 0;
  ASSERT_EQ(OSAD_PthreadCreate(&id, nullptr, [](void*) -> void* {
              OSAD_PthreadSetName("a-very-long-thread-name");
              ran = 1;
              return nullptr;
            }, nullptr), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(OSAD_PthreadJoin(id), 0);
  EXPECT_EQ(ran.load(), 1);

  osad_fault::FailNext(osad_fault::kThread, 1, EAGAIN);
  OSAD_PthreadId none = 0;
  EXPECT_EQ(OSAD_PthreadCreate(&none, nullptr, [](void*) -> void* { return nullptr; }, nullptr), EAGAIN);
  EXPECT_EQ(none, 0u);

  OSAD_Mutex m;
  ASSERT_EQ(OSAD_MutexInitRecursive(&m, 0), 0);
  // The lock analysis knows no recursive locks; take it twice unseen by it.
  [&]() VEX_NO_THREAD_SAFETY_ANALYSIS {
    EXPECT_EQ(OSAD_MutexLock(&m), 0);
    EXPECT_EQ(OSAD_MutexLock(&m), 0);  // recursive
    EXPECT_EQ(OSAD_MutexUnLock(&m), 0);
    EXPECT_EQ(OSAD_MutexUnLock(&m), 0);
  }();
  EXPECT_EQ(OSAD_MutexDestroy(&m), 0);
  osad_fault::FailNext(osad_fault::kMutex);
  EXPECT_NE(OSAD_MutexInitRecursive(&m, 0), 0);
  osad_fault::Reset();
}

// A statically initialised recursive lock (the log writers' kind, which must
// work before any code runs): taken again by its holder, and still one
// holder at a time when several threads take it first at once. A lock that
// is not recursive hangs its threads, so they are waited for with a bound.
OSAD_Mutex g_static_recursive = OSAD_RECURSIVE_MUTEX_INITIALIZER;

TEST(OsadThreadTest, StaticRecursiveLockIsRecursiveAndExclusive) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  struct State {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
    int count = 0;  // under the lock
  };
  auto state = std::make_shared<State>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([state]() VEX_NO_THREAD_SAFETY_ANALYSIS {
      for (int i = 0; i < kRounds; ++i) {
        OSAD_MutexLock(&g_static_recursive);
        OSAD_MutexLock(&g_static_recursive);  // recursive
        if (state->inside.fetch_add(1) != 0) state->overlaps.fetch_add(1);
        ++state->count;
        state->inside.fetch_sub(1);
        OSAD_MutexUnLock(&g_static_recursive);
        OSAD_MutexUnLock(&g_static_recursive);
      }
      state->finished.fetch_add(1);
    });
  }
  for (int waited = 0; state->finished.load() < kThreads && waited < 1000; ++waited) OSAD_SleepMs(10);
  if (state->finished.load() < kThreads) {
    for (auto& t : threads) t.detach();
    FAIL() << "a thread never got the lock it holds again";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->overlaps.load(), 0);
  EXPECT_EQ(state->count, kThreads * kRounds);
}

}  // namespace
