// Feeds arbitrary log control arguments, as a JSON command could carry them,
// to the log's start, change and stop, with a few traces in between; and the
// raw bytes to the file placement under both separator rules. Everything the
// log creates stays inside a scratch folder that is the working directory:
// absolute inputs are moved under it and ".." is broken up, so no input can
// reach outside. Some inputs empty the scratch folder while the log runs and
// move the monotonic clock on, so that the writer's recovery (a new file at
// the same path, the open tried again) runs on every kind of path; others
// stop a record's write half-way, and others put folders at the backup
// names.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "logging/cmpt_trace.h"
#include "logging/log_place.h"
#include "platform/osad_fault.h"
#include "vex/vex_log.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per input, made the working directory while the input runs
// and removed afterwards, so a run leaves nothing behind.
class Scratch {
 public:
  Scratch() : m_old(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "vexlogfuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    m_dir = pattern;
    fs::current_path(m_dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::current_path(m_old, ec);
    fs::remove_all(m_dir, ec);
  }
  const fs::path& dir() const { return m_dir; }
  // Removes everything the input made, the folder itself staying.
  void Empty() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_dir, ec)) fs::remove_all(e.path(), ec);
  }

 private:
  fs::path m_old;
  fs::path m_dir;
};

std::string Confined(const Scratch& scratch, const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data),
                   strnlen(reinterpret_cast<const char*>(data), size));
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '.' && path[i - 1] == '.') path[i] = '_';
  }
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path = scratch.dir().string() + path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  Scratch scratch;
  uint32_t level = data[0] % 6;  // mostly valid, sometimes not
  int32_t max_kb;
  std::memcpy(&max_kb, data + 1, sizeof(max_kb));
  if (data[5] & 1) max_kb &= 0x3;  // small sizes rotate, so rotation is reached
  uint32_t count = data[6] % 140;
  const bool change = data[7] & 1;
  const uint8_t* text = data + 8;
  const size_t text_size = size - 8;

  // The pure placement, with the input also as the working directory.
  std::string raw(reinterpret_cast<const char*>(text), text_size);
  LogPlaceFile(raw, "C:\\app", '\\');
  LogPlaceFile(raw, "/home/app", '/');
  LogPlaceFile(raw, raw, data[5] & 2 ? '\\' : '/');
  LogDirPrefixes(raw, '\\');
  LogDirPrefixes(raw, '/');

  std::string path = Confined(scratch, text, text_size);
  if (data[7] & 8) {
    // Backup names that no removal can free, for a log placed in the
    // scratch folder itself: the rotation must pass over them.
    std::error_code ec;
    for (const char* name : {"vex_cmpt_1.log", "vex_cmpt_2.log", "vex_cmpt_3.log"}) {
      fs::create_directories(scratch.dir() / name / "kept", ec);
    }
  }
  vex_cmpt_set_log_params(level, max_kb, count, path.c_str());
  CMPT_TRACE(0, "Fuzz", "first %s", path.c_str());
  if (data[7] & 4) {
    // A disk that fills during a record: the file goes back to before it.
    osad_fault::FailNext(osad_fault::kWriteHalf, 1, ENOSPC);
    CMPT_TRACE(0, "Fuzz", "torn %s", path.c_str());
    osad_fault::Reset();
  }
  CMPT_TRACE(3, "Fuzz", "detail %d", max_kb);
  if (data[7] & 2) {
    scratch.Empty();
    CMPT_TRACE(0, "Fuzz", "into a file without a name");
    osad_fault::SetMonotonicOffsetMs(1000);
    CMPT_TRACE(0, "Fuzz", "after the removal");
    osad_fault::SetMonotonicOffsetMs(0);
  }
  if (change) vex_cmpt_set_log_params(level, max_kb, count, path.c_str());
  CMPT_TRACE(2, "Fuzz", "second");
  vex_cmpt_log_stop();
  return 0;
}
