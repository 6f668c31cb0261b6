// The numbered backups of a log file as the rotation sees them: how they are
// named and what a listing of the folder found of them. Text work only; the
// writer's rotation (log_rotate.cpp) does the moving.
#ifndef VEX_LOGGING_LOG_ROTATE_H_
#define VEX_LOGGING_LOG_ROTATE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// stem_1.ext (the newest backup) to stem_N.ext for a file named stem.ext.
struct LogBackupNames {
  std::string file_name;
  std::string stem;
  std::string ext;  // from the last ".", the dot included

  std::string Name(int64_t index) const { return stem + "_" + std::to_string(index) + ext; }
};

// False when the name has no "." or its stem does not fit into `cap`
// characters: such a file gets no backups.
bool LogBackupNamesOf(const char* file_name, size_t cap, LogBackupNames* out);

// The index of a folder entry: 0 for the file itself, n for stem_n.anything
// (its extension is not compared), -1 for everything else, stem_0 included.
int64_t LogBackupIndex(const char* entry, const LogBackupNames& names);

// What a listing found for a rotation that keeps `count` backups.
struct LogBackupScan {
  // One entry per index below the count, 0 being the full file. Of two
  // entries with one number the one named as the writer names its backups is
  // kept: the other stays where it is.
  std::map<int64_t, std::string> entries;
  // Everything at the count's own number, whatever its extension: removed to
  // make room.
  std::vector<std::string> oldest;
};

// Adds one folder entry; numbers above the count are left alone.
void LogBackupScanAdd(LogBackupScan* scan, const LogBackupNames& names, int64_t count, const char* entry);

// Where a shift of the backups stands, walking down from the oldest name.
constexpr int64_t kLogNoFreeName = -1;
struct LogBackupShift {
  // The nearest name above the entries handled so far that is free to take;
  // kLogNoFreeName while every name above is taken.
  int64_t free_at = kLogNoFreeName;
  int64_t above = 0;  // the index handled last
  // The moves made, for the undo.
  std::vector<std::pair<std::string, std::string>> moves;
};

#endif  // VEX_LOGGING_LOG_ROTATE_H_
