#include "logging/log_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/log_format.h"
#include "logging/log_place.h"
#include "platform/osad_logids.h"

// Constant-initialised: usable by any static initialiser in any order, and
// never destroyed.
OSAD_Mutex g_log_lock = OSAD_RECURSIVE_MUTEX_INITIALIZER;
std::atomic<bool> g_log_alive{true};

namespace {

const char* const kTags[] = {"Err", "War", "Inf", "Dbg"};
constexpr char kFallbackName[] = "MyLog.log";

// A level above the highest tag (possible only with a writer level set above
// 3) is tagged as debug rather than read past the table.
const char* TagOf(int32_t level) { return kTags[level > kLogLevelDbg ? kLogLevelDbg : level]; }

// After the last backslash or slash. Two library scans rather than a loop
// of our own: every record pays for this over a full source path.
const char* BaseName(const char* file) {
  const char* back = std::strrchr(file, '\\');
  const char* slash = std::strrchr(file, '/');
  const char* last = back == nullptr ? slash : slash == nullptr || back > slash ? back : slash;
  return last == nullptr ? file : last + 1;
}

// Appends to a fixed buffer, keeping one byte for the terminating NUL; any
// piece that does not fit spoils the whole text.
class LineOut {
 public:
  LineOut(char* buf, size_t cap) : m_begin(buf), m_p(buf), m_end(buf + cap - 1) {}

  void Put(const char* s, size_t n) {
    if (!m_ok || static_cast<size_t>(m_end - m_p) < n) {
      m_ok = false;
      return;
    }
    std::memcpy(m_p, s, n);
    m_p += n;
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  void Char(char c) { Put(&c, 1); }
  // Decimal, left-padded with zeros to `width` digits.
  void Unsigned(uint64_t v, int width = 1) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    Put(out, static_cast<size_t>(n));
  }
  void Signed(int64_t v) {
    if (v < 0) {
      Char('-');
      Unsigned(static_cast<uint64_t>(-(v + 1)) + 1);
    } else {
      Unsigned(static_cast<uint64_t>(v));
    }
  }
  void Terminate() { *m_p = '\0'; }

  bool ok() const { return m_ok; }
  char* cursor() const { return m_p; }
  void Advance(size_t n) { m_p += n; }
  // Room left for text, without the NUL.
  size_t room() const { return static_cast<size_t>(m_end - m_p); }
  size_t size() const { return static_cast<size_t>(m_p - m_begin); }

 private:
  char* m_begin;
  char* m_p;
  char* m_end;
  bool m_ok = true;
};

void PutTime(LineOut& o, const OSAD_LocalTime& t) {
  o.Unsigned(t.year);
  o.Char('-');
  o.Unsigned(t.month, 2);
  o.Char('-');
  o.Unsigned(t.day, 2);
  o.Char(' ');
  o.Unsigned(t.hour, 2);
  o.Char(':');
  o.Unsigned(t.minute, 2);
  o.Char(':');
  o.Unsigned(t.second, 2);
  o.Char('.');
  o.Unsigned(t.milliseconds, 3);
}

// The local time as PutTime writes it, from the cache when only the
// milliseconds changed since the last record.
void PutCachedTime(LineOut& o, LogStampCache& cache) {
  OSAD_LocalTime t;
  OSAD_GetLocalTime(&t);
  const uint16_t key[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  if (cache.len == 0 || std::memcmp(key, cache.key, sizeof(key)) != 0) {
    OSAD_LocalTime whole = t;
    whole.milliseconds = 0;
    LineOut c(cache.text, sizeof(cache.text));
    PutTime(c, whole);
    // Everything but the three digits of the milliseconds.
    cache.len = c.ok() ? c.size() - 3 : 0;
    std::memcpy(cache.key, key, sizeof(key));
  }
  if (cache.len == 0) {
    PutTime(o, t);
    return;
  }
  o.Put(cache.text, cache.len);
  o.Unsigned(t.milliseconds, 3);
}

// [time][P:pid/T:tid][tag][module][base:line function], the module bracket
// left out when the module is empty.
void PutPrefix(LineOut& o, LogStampCache& stamp, const char* tag, const char* module,
               const char* base, int32_t line, const char* function) {
  o.Char('[');
  PutCachedTime(o, stamp);
  // The ids as the last record of the same thread showed them.
  const uint32_t pid = OSAD_GetPidCached();
  const uint32_t tid = OSAD_GetTidCached();
  if (stamp.ids_len == 0 || stamp.pid != pid || stamp.tid != tid) {
    LineOut ids(stamp.ids, sizeof(stamp.ids));
    ids.Put("][P:", 4);
    ids.Unsigned(pid);
    ids.Put("/T:", 3);
    ids.Unsigned(tid);
    ids.Put("][", 2);
    // 48 bytes hold two 10-digit ids and the brackets.
    stamp.ids_len = ids.size();
    stamp.pid = pid;
    stamp.tid = tid;
  }
  o.Put(stamp.ids, stamp.ids_len);
  o.Put(tag);
  o.Char(']');
  if (*module != '\0') {
    o.Char('[');
    o.Put(module);
    o.Char(']');
  }
  o.Char('[');
  o.Put(base);
  o.Char(':');
  o.Signed(line);
  o.Char(' ');
  o.Put(function);
  o.Char(']');
}

// The narrow form of `wide` in the locale's character set, into `dst`, which
// has room for `room` bytes of text (no NUL is written). A character the
// character set lacks becomes '?', as the platform's own converter writes a
// character its code page lacks: one such character must not cost the record
// the rest of its text. The bytes written, or (size_t)-1 when they do not fit.
size_t NarrowInto(char* dst, size_t room, const wchar_t* wide) {
  std::mbstate_t st{};
  size_t used = 0;
  char mb[MB_LEN_MAX];
  for (const wchar_t* p = wide; *p != L'\0'; ++p) {
    size_t k = std::wcrtomb(mb, *p, &st);
    if (k == static_cast<size_t>(-1)) {
      st = std::mbstate_t{};
      mb[0] = '?';
      k = 1;
    }
    if (k > room - used) return static_cast<size_t>(-1);
    std::memcpy(dst + used, mb, k);
    used += k;
  }
  return used;
}

}  // namespace

size_t LogFormatTime(char* out, size_t cap, const OSAD_LocalTime& t) {
  if (out == nullptr || cap == 0) return 0;
  LineOut o(out, cap);
  PutTime(o, t);
  if (!o.ok()) {
    out[0] = '\0';
    return 0;
  }
  o.Terminate();
  return o.size();
}

// ---------------------------------------------------------------- placing

LogWriter::LogWriter(const char* path) {
  m_line_buf = static_cast<char*>(std::calloc(kLineCap, 1));
  char cwd[kPathCap];
  if (OSAD_GetCwd(cwd, static_cast<int>(sizeof(cwd))) == nullptr) {
    // Relative paths then stay relative to wherever the process is.
    vex_strcpy_s(cwd, sizeof(cwd), ".");
  }
  LogPlacement placed = LogPlaceFile(path != nullptr ? path : "", cwd, kLogSep);
  if (!placed.placed) return;
  bool ok = vex_strcpy_s(m_dir, sizeof(m_dir), placed.dir.c_str()) == 0 &&
            LogEnsureDir(m_dir, kLogSep);
  if (ok) {
    // A name too long for its field leaves it empty, which fails the opening
    // and so ends in the fallback name there.
    vex_strcpy_s(m_file_name, sizeof(m_file_name), placed.file_name.c_str());
  } else {
    vex_strcpy_s(m_dir, sizeof(m_dir), LogFallbackDir(cwd, kLogSep).c_str());
    OSAD_MkDir(m_dir, 0755);
    vex_strcpy_s(m_file_name, sizeof(m_file_name), kFallbackName);
  }
  size_t len = std::strlen(m_dir);
  if (len == 0 || m_dir[len - 1] != kLogSep) {
    const char tail[2] = {kLogSep, '\0'};
    vex_strcat_s(m_dir, sizeof(m_dir), tail);
  }
  vex_strcpy_s(m_placed_name, sizeof(m_placed_name), m_file_name);
}

LogWriter::~LogWriter() {
  OsadLockGuard guard(&g_log_lock);
  CloseLocked();
  std::free(m_line_buf);
  m_line_buf = nullptr;
}

// ---------------------------------------------------------------- file

void LogWriter::CloseLocked() {
  if (m_file != OSAD_INVALID_FILE) {
    // The stream is gone after fclose whatever it returns; keeping the handle
    // would let the next write use a freed stream.
    OSAD_Fclose(m_file);
    m_file = OSAD_INVALID_FILE;
  }
  m_size_known = false;
}

bool LogWriter::MeasureLocked() {
  m_size_known = false;
  if (m_file == OSAD_INVALID_FILE || OSAD_Fseek(m_file, 0, 2) != 0) return false;
  long size = OSAD_Ftell(m_file);
  OSAD_Fseek(m_file, 0, 0);
  if (size < 0) return false;
  m_file_size = size;
  m_size_known = true;
  return true;
}

void LogWriter::EmitLocked(size_t len) {
  // One piece, whole or not at all: a disk that fills in the middle of a
  // record must not leave its first half for the next record to be glued to.
  // The bytes go straight to the system, past the stream's buffer, so the
  // record is flushed when this returns and no flush is left to do.
  if (OSAD_FileAppendWhole(m_file, m_line_buf, len) == 0 && m_size_known) {
    m_file_size += static_cast<int64_t>(len);
  } else {
    m_size_known = false;
  }
}

void LogWriter::EmitNoteLocked(const char* function, const char* file, int32_t line, const char* text) {
  if (kLogLevelErr > m_level) return;
  if (m_file == OSAD_INVALID_FILE || (m_out_flags & 1u) == 0 || m_line_buf == nullptr) return;
  LineOut out(m_line_buf, kLineCap);
  PutPrefix(out, m_stamp, TagOf(kLogLevelErr), "", BaseName(file), line, function);
  out.Put(text);
  out.Put("\r\n", 2);
  if (!out.ok()) return;
  out.Terminate();
  EmitLocked(out.size());
}

void LogWriter::AdoptLocked(OSAD_FILE f) {
  m_file = f;
  m_retry = false;
  m_link_check_at = OSAD_PerfCounterCoarse() + OSAD_PerfFrequency();
}

void LogWriter::OpenLocked() {
  if (m_reopen == 0) return;
  // Cleared before the attempt: a writer whose file cannot be opened does not
  // retry at every record, only once a second (PrepareFileLocked).
  m_reopen = 0;
  if (m_file == OSAD_INVALID_FILE) {
    // Regular files only, and never through a link: the directory is the
    // caller's, so whoever may write there could put a FIFO under the log's
    // name (which would take records until its pipe is full and then hold
    // every tracing thread in its write) or a link to any file the process
    // may write (which would then grow by our records). Such a name fails as
    // any file that cannot be opened does: the fallback name, then the retry.
    OSAD_FILE f = OpenNamedLocked();
    if (f == OSAD_INVALID_FILE) {
      vex_strcpy_s(m_file_name, sizeof(m_file_name), kFallbackName);
      f = OpenNamedLocked();
    }
    if (f == OSAD_INVALID_FILE) {
      m_retry = true;
      m_retry_at = OSAD_PerfCounterCoarse() + OSAD_PerfFrequency();
      return;
    }
    AdoptLocked(f);
  }
  MeasureLocked();
  if (m_line_buf == nullptr) return;
  OSAD_LocalTime now;
  OSAD_GetLocalTime(&now);
  char stamp[64];
  LogFormatTime(stamp, sizeof(stamp), now);
  int n = vex_sprintf_s(m_line_buf, kLineCap, "Scrivo(v3.0) %s%s\r\n", "Begin Time:", stamp);
  if (n > 0) EmitLocked(static_cast<size_t>(n));
}

bool LogWriter::PathOf(const char* name, char (&out)[kPathCap]) const {
  return vex_strcpy_s(out, sizeof(out), m_dir) == 0 && vex_strcat_s(out, sizeof(out), name) == 0;
}

OSAD_FILE LogWriter::OpenNamedLocked() {
  char path[kPathCap];
  if (!PathOf(m_file_name, path)) return OSAD_INVALID_FILE;
  return OSAD_FopenRegularNoFollow(path, "ab+");
}

void LogWriter::ReopenLocked(const char* name) {
  CloseLocked();
  if (name != m_file_name) vex_strcpy_s(m_file_name, sizeof(m_file_name), name);
  // The directory may be gone with the file; a failure shows in the opening.
  if (m_dir[0] != '\0') LogEnsureDir(m_dir, kLogSep);
  m_reopen = 1;
  OpenLocked();
}

bool LogWriter::FileLostLocked(bool now) {
  if (!now) {
    // Once a second at most: a system call per record would cost more than
    // the record, and a second's records are what a removal can cost anyway.
    uint64_t t = OSAD_PerfCounterCoarse();
    if (t < m_link_check_at) return false;
    m_link_check_at = t + OSAD_PerfFrequency();
  }
  return OSAD_FileLinkCount(m_file) == 0;
}

bool LogWriter::FullLocked() {
  int64_t size = m_size_known || MeasureLocked() ? m_file_size : -1;
  return size >= m_max_bytes;
}

void LogWriter::PrepareFileLocked() {
  if (m_file == OSAD_INVALID_FILE) {
    // A file that could not be opened may be there a moment later (its
    // directory made again, a disk remounted): the open is tried again as the
    // first write tried it, under the placed name, at most once a second.
    // Records in between are dropped. A writer that a rotation stopped (its
    // name allows no backups) stays silent.
    if (m_retry && OSAD_PerfCounterCoarse() >= m_retry_at) {
      ReopenLocked(m_placed_name);
    } else {
      OpenLocked();
    }
  } else if (FileLostLocked(false)) {
    // Records written to a file without a name are lost: a new file at the
    // same path takes this record on, after its banner like any new file.
    ReopenLocked(m_file_name);
  } else if (FullLocked()) {
    RotateLocked();
  }
}

// ---------------------------------------------------------------- records

void LogWriter::WriteRecord(const char* module, const char* function, const char* file,
                            int32_t line, int32_t level, const char* format,
                            const wchar_t* wformat, va_list args) {
  // Before anything else, without the lock: the library lives, a format is
  // given (narrow or wide, whichever the operation takes) and the writer is
  // not paused.
  if (!g_log_alive.load(std::memory_order_acquire)) return;
  if ((format == nullptr && wformat == nullptr) || m_paused.load(std::memory_order_acquire) != 0) {
    return;
  }
  // Opening or rotating and writing the record that caused it happen under one
  // hold of the lock, so no other thread's record lands in between and the
  // file passes its limit by this one record at most.
  OsadLockGuard guard(&g_log_lock);
  PrepareFileLocked();
  if (module == nullptr || function == nullptr || file == nullptr) return;
  if (level < 0 || level > m_level) return;
  if (m_file == OSAD_INVALID_FILE || (m_out_flags & 1u) == 0 || m_line_buf == nullptr) return;

  LineOut out(m_line_buf, kLineCap);
  const char* base = BaseName(file);
  // A file argument without a base name gets no prefix; the record is still
  // written, bare, rather than lose its text.
  if (*base != '\0') PutPrefix(out, m_stamp, TagOf(level), module, base, line, function);
  if (wformat != nullptr) out.Put("Content:", 8);
  if (!out.ok()) return;

  if (wformat != nullptr) {
    wchar_t* wide = static_cast<wchar_t*>(std::malloc(kLineCap * sizeof(wchar_t)));
    if (wide == nullptr) return;
    int wn = vex_vswprintf_s(wide, kLineCap, wformat, args);
    // The converted length decides whether the record fits; a text that would
    // be cut is dropped whole.
    size_t n = wn >= 0 ? NarrowInto(out.cursor(), out.room(), wide) : static_cast<size_t>(-1);
    std::free(wide);
    if (n == static_cast<size_t>(-1)) return;
    out.Advance(n);
  } else {
    // One pass straight into the line for what traces use; the C library's
    // formatter for anything else, from the untouched argument list.
    va_list fast;
    va_copy(fast, args);
    ptrdiff_t quick = LogFormatMessage(out.cursor(), out.room(), format, &fast);
    va_end(fast);
    if (quick == kLogFormatNoRoom) return;
    if (quick >= 0) {
      out.Advance(static_cast<size_t>(quick));
    } else {
      int n = vex_vsprintf_s(out.cursor(), out.room() + 1, format, args);
      if (n < 0) return;
      // A NUL produced by the message ends it, as it would end the line in
      // any text writer; the line end still follows.
      out.Advance(strnlen(out.cursor(), static_cast<size_t>(n)));
    }
  }
  out.Put("\r\n", 2);
  if (!out.ok()) return;
  out.Terminate();
  EmitLocked(out.size());
}

// The variadic forms check the three texts themselves; the rest of the checks
// every write makes first are those of WriteRecord.
void LogWriter::WriteLine(const char* module, const char* function, const char* file,
                          int32_t line, int32_t level, const char* format, ...) {
  if (file == nullptr || function == nullptr || module == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteRecord(module, function, file, line, level, format, nullptr, args);
  va_end(args);
}

void LogWriter::WriteLineV(const char* module, const char* function, const char* file,
                           int32_t line, int32_t level, const char* format, va_list args) {
  WriteRecord(module, function, file, line, level, format, nullptr, args);
}

void LogWriter::WriteContent(const char* module, const char* function, const char* file,
                             int32_t line, int32_t level, const wchar_t* format, ...) {
  if (file == nullptr || function == nullptr || module == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteRecord(module, function, file, line, level, nullptr, format, args);
  va_end(args);
}

void LogWriter::WriteContentV(const char* module, const char* function, const char* file,
                              int32_t line, int32_t level, const wchar_t* format, va_list args) {
  WriteRecord(module, function, file, line, level, nullptr, format, args);
}

void LogWriter::WriteScope(const char* module, const char* function, const char* file,
                           int32_t line, uint8_t enter) {
  if (!g_log_alive.load(std::memory_order_acquire)) return;
  if (file == nullptr || *file == '\0' || function == nullptr || *function == '\0') return;
  if (m_paused.load(std::memory_order_acquire) != 0) return;
  OsadLockGuard guard(&g_log_lock);
  PrepareFileLocked();
  if (m_level < kLogLevelDbg) return;
  if (m_file == OSAD_INVALID_FILE || (m_out_flags & 1u) == 0 || m_line_buf == nullptr) return;
  const char* base = BaseName(file);
  if (*base == '\0') return;  // no prefix, and a scope record is nothing but its prefix
  char prefix[kPathCap];
  LineOut p(prefix, sizeof(prefix));
  PutPrefix(p, m_stamp, TagOf(kLogLevelDbg), module != nullptr ? module : "", base, line, function);
  if (!p.ok()) return;
  LineOut out(m_line_buf, kLineCap);
  out.Put(prefix, p.size());
  out.Char('[');
  out.Put(enter != 0 ? "Enter" : "Leave", 5);
  out.Put("]\r\n", 3);
  if (!out.ok()) return;
  out.Terminate();
  EmitLocked(out.size());
}

// ---------------------------------------------------------------- settings

void LogWriter::Pause() { m_paused.store(1, std::memory_order_release); }
void LogWriter::Resume() { m_paused.store(0, std::memory_order_release); }

void LogWriter::SetMaxSizeKB(int32_t kilobytes) {
  // Beyond what a signed 32-bit byte count holds, the limit saturates rather
  // than wrap to a small or negative one.
  int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  if (bytes < INT32_MIN) bytes = INT32_MIN;
  OsadLockGuard guard(&g_log_lock);
  m_max_bytes = static_cast<int32_t>(bytes);
}

void LogWriter::SetFileCount(int32_t count) {
  if (count <= 0) return;
  OsadLockGuard guard(&g_log_lock);
  m_file_count = count;
}

void LogWriter::Flush() {
  OsadLockGuard guard(&g_log_lock);
  if (m_file != OSAD_INVALID_FILE) OSAD_Fflush(m_file);
}

void LogWriter::SetLevel(int32_t level) {
  OsadLockGuard guard(&g_log_lock);
  m_level = level;
}

void LogWriter::SetName(const char* name) {
  OsadLockGuard guard(&g_log_lock);
  if (name == nullptr) {
    m_name[0] = '\0';
    return;
  }
  size_t n = strnlen(name, kNameCap - 1);
  std::memcpy(m_name, name, n);
  m_name[n] = '\0';
}

void LogWriter::SetOutputFlags(uint32_t flags) {
  OsadLockGuard guard(&g_log_lock);
  m_out_flags = flags;
}

int32_t LogWriter::level() const {
  OsadLockGuard guard(&g_log_lock);
  return m_level;
}

int32_t LogWriter::max_bytes() const {
  OsadLockGuard guard(&g_log_lock);
  return m_max_bytes;
}

int32_t LogWriter::file_count() const {
  OsadLockGuard guard(&g_log_lock);
  return m_file_count;
}
