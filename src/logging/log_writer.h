// The log writer library: text records in rotating log files, one writer per
// file, all writers kept in one process-wide registry.
//
// Every operation runs on the calling thread under the one recursive library
// lock; each record is handed to the operating system before the call returns.
#ifndef VEX_LOGGING_LOG_WRITER_H_
#define VEX_LOGGING_LOG_WRITER_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "platform/osad.h"
#include "platform/osad_lock.h"

// Guards the registry and every writer's file and line buffer. Recursive:
// opening a file takes it again while a rotation holds it, and the component
// log's glue holds it around a look-up and the write that follows. It is set up
// before any code runs and never torn down, so writes that race the unload
// still find a usable lock.
//
// The members it guards are annotated. The public operations are not marked
// as excluding it: they are entered with it held (the glue, the scope tracer,
// the registry's own nested look-ups), which is sound only because the lock is
// recursive, and clang's analysis has no notion of a recursive lock.
extern OSAD_Mutex g_log_lock;
// Set from load until the registry is torn down; every write operation returns
// at once once it is cleared.
extern std::atomic<bool> g_log_alive;

struct LogBackupNames;
struct LogBackupScan;
struct LogBackupShift;


constexpr int32_t kLogLevelErr = 0;
constexpr int32_t kLogLevelWar = 1;
constexpr int32_t kLogLevelInf = 2;
constexpr int32_t kLogLevelDbg = 3;

// The writer interface. Texts are NUL-terminated; the format of the Content
// operations is a wide string. No operation reports a result.
class LogWriterBase {
 public:
  virtual void WriteContent(const char* module, const char* function, const char* file,
                            int32_t line, int32_t level, const wchar_t* format, ...) = 0;
  OSAD_PRINTF_LIKE(7, 8) virtual void WriteLine(
      const char* module, const char* function, const char* file, int32_t line, int32_t level,
      const char* format, ...) = 0;
  virtual void WriteContentV(const char* module, const char* function, const char* file,
                             int32_t line, int32_t level, const wchar_t* format,
                             va_list args) = 0;
  virtual void WriteLineV(const char* module, const char* function, const char* file,
                          int32_t line, int32_t level, const char* format, va_list args) = 0;
  virtual void WriteScope(const char* module, const char* function, const char* file,
                          int32_t line, uint8_t enter) = 0;
  virtual ~LogWriterBase() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void SetMaxSizeKB(int32_t kilobytes) = 0;
  virtual void SetFileCount(int32_t count) = 0;
  virtual void Flush() = 0;
  virtual void SetLevel(int32_t level) = 0;
  virtual void SetName(const char* name) = 0;
  virtual void SetOutputFlags(uint32_t flags) = 0;
};

// The date and time up to the seconds as a writer's last record showed them,
// so that records within the same second only add their milliseconds.
struct LogStampCache {
  uint16_t key[6] = {};
  char text[32] = {};
  size_t len = 0;  // 0: nothing cached
  // "][P:pid/T:tid][" of the last record's process and thread.
  uint32_t pid = 0;
  uint32_t tid = 0;
  char ids[48] = {};
  size_t ids_len = 0;  // 0: nothing cached
};

class LogWriter final : public LogWriterBase {
 public:
  static constexpr size_t kPathCap = 260;
  static constexpr size_t kNameCap = 256;
  static constexpr size_t kLineCap = 16384;
  static constexpr int32_t kDefaultMaxBytes = 5 * 1024 * 1024;

  // Places the file (creating its directory) and allocates the line buffer;
  // the file itself is opened by the first write.
  explicit LogWriter(const char* path);
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void WriteContent(const char* module, const char* function, const char* file, int32_t line,
                    int32_t level, const wchar_t* format, ...) override;
  OSAD_PRINTF_LIKE(7, 8) void WriteLine(const char* module, const char* function,
                                                       const char* file, int32_t line,
                                                       int32_t level, const char* format,
                                                       ...) override;
  void WriteContentV(const char* module, const char* function, const char* file, int32_t line,
                     int32_t level, const wchar_t* format, va_list args) override;
  void WriteLineV(const char* module, const char* function, const char* file, int32_t line,
                  int32_t level, const char* format, va_list args) override;
  void WriteScope(const char* module, const char* function, const char* file, int32_t line,
                  uint8_t enter) override;
  void Pause() override;
  void Resume() override;
  void SetMaxSizeKB(int32_t kilobytes) override;
  void SetFileCount(int32_t count) override;
  void Flush() override;
  void SetLevel(int32_t level) override;
  void SetName(const char* name) override;
  void SetOutputFlags(uint32_t flags) override;

  // Read-only views for callers that need to know where the file went.
  const char* dir() const { return m_dir; }
  const char* file_name() const { return m_file_name; }
  int32_t level() const;
  int32_t max_bytes() const;
  int32_t file_count() const;
  const char* name() const { return m_name; }

 private:
  // All of these run under g_log_lock.
  void PrepareFileLocked() VEX_REQUIRES(g_log_lock);
  void OpenLocked() VEX_REQUIRES(g_log_lock);
  // Opens m_dir + m_file_name for appending as every log file is opened: a
  // regular file only, never through a link.
  OSAD_FILE OpenNamedLocked() VEX_REQUIRES(g_log_lock);
  // Makes `f` the open file.
  void AdoptLocked(OSAD_FILE f) VEX_REQUIRES(g_log_lock);
  // Opens the file again under `name`, its directory made again first, as the
  // first write opens it (banner included).
  void ReopenLocked(const char* name) VEX_REQUIRES(g_log_lock);
  // True when the open file has lost its last name, asked of the system at
  // most once a second unless `now` is set.
  bool FileLostLocked(bool now) VEX_REQUIRES(g_log_lock);
  void CloseLocked() VEX_REQUIRES(g_log_lock);
  bool MeasureLocked() VEX_REQUIRES(g_log_lock);
  // Writes the finished line (NUL-terminated, `len` bytes) and flushes it.
  void EmitLocked(size_t len) VEX_REQUIRES(g_log_lock);
  // Writes a record of the writer's own at level 0, with no module.
  void EmitNoteLocked(const char* function, const char* file, int32_t line, const char* text)
      VEX_REQUIRES(g_log_lock);
  // m_dir followed by `name`; false when it does not fit.
  bool PathOf(const char* name, char (&out)[kPathCap]) const;

  // True when the open file has reached its limit; checked before every
  // write.
  bool FullLocked() VEX_REQUIRES(g_log_lock);
  // The rotation of a full file, step by step (log_rotate.cpp): list the
  // backups, shift them up and start the file afresh, or cut it short when it
  // cannot become a backup.
  void RotateLocked() VEX_REQUIRES(g_log_lock);
  // False when the folder cannot be listed.
  bool ScanBackupsLocked(const LogBackupNames& names, LogBackupScan* scan) VEX_REQUIRES(g_log_lock);
  // Moves each backup up to the nearest free name above it, the oldest
  // removed first, and the full file last; the moves are undone when the full
  // file cannot follow. True when the full file left its name.
  bool ShiftBackupsLocked(const LogBackupNames& names, const LogBackupScan& scan,
                          std::vector<std::string>* notes) VEX_REQUIRES(g_log_lock);
  // One backup moved to the nearest free name above it, or removed when it is
  // the oldest one kept; what cannot be is left where it is.
  void ShiftOneLocked(const LogBackupNames& names, int64_t index, const std::string& entry,
                      LogBackupShift* shift, std::vector<std::string>* notes) VEX_REQUIRES(g_log_lock);
  // Removes what lies at the count's own number; true when that name is free.
  bool FreeOldestLocked(const LogBackupNames& names, const LogBackupScan& scan,
                        std::vector<std::string>* notes) VEX_REQUIRES(g_log_lock);
  // 0, or the error number of the failure.
  int RemoveLocked(const std::string& name) VEX_REQUIRES(g_log_lock);
  int MoveLocked(const std::string& from, const std::string& to) VEX_REQUIRES(g_log_lock);
  void StartAfreshLocked() VEX_REQUIRES(g_log_lock);
  void CutShortLocked() VEX_REQUIRES(g_log_lock);
  // Adds `text` to the notes unless a note with `key` was made before.
  void NoteOnceLocked(std::string text, const std::string& key, std::vector<std::string>* notes)
      VEX_REQUIRES(g_log_lock);
  void WriteRecord(const char* module, const char* function, const char* file, int32_t line,
                   int32_t level, const char* format, const wchar_t* wformat, va_list args);

  // Read without the lock before it is taken.
  std::atomic<uint8_t> m_paused{0};
  uint8_t m_reopen VEX_GUARDED_BY(g_log_lock) = 1;
  // Changed under the lock (to the fallback name, or back); file_name() hands
  // it out for callers that know no write runs.
  char m_file_name[kPathCap] = {};
  // Set by the constructor only.
  char m_dir[kPathCap] = {};
  OSAD_FILE m_file VEX_GUARDED_BY(g_log_lock) = OSAD_INVALID_FILE;
  int32_t m_level VEX_GUARDED_BY(g_log_lock) = kLogLevelDbg;
  int32_t m_max_bytes VEX_GUARDED_BY(g_log_lock) = kDefaultMaxBytes;
  int32_t m_file_count VEX_GUARDED_BY(g_log_lock) = 1;
  char m_name[kNameCap] = {};
  uint32_t m_out_flags VEX_GUARDED_BY(g_log_lock) = 1;
  // The pointer is set by the constructor and cleared by the destructor; the
  // bytes it points at are the lock's.
  char* m_line_buf VEX_PT_GUARDED_BY(g_log_lock) = nullptr;
  // The size of the open file, kept from the bytes this writer wrote since it
  // measured the file at opening. It gives what a seek to the end would give as
  // long as this writer is the file's only writer, without the two seeks and
  // the tell on every record; after a failed write it is measured again.
  int64_t m_file_size VEX_GUARDED_BY(g_log_lock) = 0;
  bool m_size_known VEX_GUARDED_BY(g_log_lock) = false;
  LogStampCache m_stamp VEX_GUARDED_BY(g_log_lock);
  // Recovery from a lost file. A writer whose file could not be opened tries
  // again at most once a second (m_retry, m_retry_at) under the name it was
  // placed under (m_placed_name); a writer whose open file lost its last name
  // notices within a second (m_link_check_at) and opens the same path again.
  // Times are in ticks of the adapter's monotonic counter.
  char m_placed_name[kPathCap] = {};
  bool m_retry VEX_GUARDED_BY(g_log_lock) = false;
  uint64_t m_retry_at VEX_GUARDED_BY(g_log_lock) = 0;
  uint64_t m_link_check_at VEX_GUARDED_BY(g_log_lock) = 0;
  // What the rotation has noted as in its way, so that each is noted once.
  std::set<std::string> m_noted VEX_GUARDED_BY(g_log_lock);
};

// The process-wide registry: entries in order of registration, each owning its
// writer and a copy of its key (the path the writer was made from). All
// operations take g_log_lock.
class LogWriterRegistry {
 public:
  constexpr LogWriterRegistry() = default;

  // Takes ownership of `writer`. When an entry with an equal key exists, the
  // given writer is destroyed and that entry's handle is returned. Otherwise
  // the writer is appended under the next handle (1, 2, 3, ..., never reused).
  // 0 when the key or writer is missing or the entry cannot be made (the
  // writer is destroyed then too).
  int32_t Register(const char* key, LogWriterBase* writer);
  // The writer of that handle, or null.
  LogWriterBase* Find(int32_t handle);
  // The writer whose key equals `key` exactly, with its handle in *handle;
  // null and -1 when there is none.
  LogWriterBase* FindByKey(const char* key, int32_t* handle);
  // Removes the entry, destroying its writer (which closes its file).
  void Unregister(int32_t handle);
  // Clears g_log_alive and destroys every entry; run once at unload.
  void Teardown();

 private:
  struct Entry {
    int32_t handle;
    Entry* next;
    LogWriterBase* writer;
    char* key;
  };
  int32_t m_issued VEX_GUARDED_BY(g_log_lock) = 0;
  Entry* m_head VEX_GUARDED_BY(g_log_lock) = nullptr;
};

// Constant-initialised and without a destructor, so that it stays usable
// through static destruction; the teardown is run by an unload hook.
extern LogWriterRegistry g_log_registry;

// Makes a writer for `path`, registers it under the path and resumes the
// registered one, which it returns: the existing writer when the path was
// registered before. Null when the path is missing.
LogWriterBase* CreateLogWriter(const char* path);
// Pauses the writer that `holder` points at, if any, while the library lives;
// the writer stays registered with its file open.
void PauseLogWriter(LogWriterBase** holder);

// A printf-style callback of the caller's: (number, context, format, ...).
typedef void (*LogScopeCallback)(int32_t number, const char* context, const char* format, ...);

// Writes an Enter record when built and the matching Leave record when it goes
// out of scope: through `callback` in mode 1 (numbers 7 and 6), otherwise
// through the writer the holder points at.
class LogScopeTracer {
 public:
  LogScopeTracer(LogWriterBase** holder, const char* module = "", const char* function = "",
                 const char* file = "", int32_t line = 0, LogScopeCallback callback = nullptr,
                 int32_t mode = 0, const char* context = "");
  ~LogScopeTracer();
  LogScopeTracer(const LogScopeTracer&) = delete;
  LogScopeTracer& operator=(const LogScopeTracer&) = delete;

 private:
  void Emit(bool enter);

  LogWriterBase** m_holder;
  const char* m_module = "";
  const char* m_function = "";
  const char* m_file = "";
  int32_t m_line = 0;
  LogScopeCallback m_callback;
  int32_t m_mode;
  const char* m_context = "";
  // Only a tracer whose Enter was accepted writes a Leave, so no Leave is ever
  // written without its Enter.
  bool m_active = false;
};

// Formats local time as log lines show it: 2024-03-07 09:05:02.045. Returns the
// characters written, or 0 when they do not fit into `cap` (NUL included).
size_t LogFormatTime(char* out, size_t cap, const OSAD_LocalTime& t);

// Test seam (test builds only): brings the library back to life after a Teardown, with an empty
// registry; handles stay unique across the reset.
void LogLibraryResetForTest();

#endif  // VEX_LOGGING_LOG_WRITER_H_
