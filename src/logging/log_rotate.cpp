// Rotation of a full log file into numbered backups, in three steps: list
// the backups in the folder, shift them up one name (undone when the full
// file cannot follow), and start the file afresh.
//
// Whatever lies in the folder, the file keeps to its limit: a name that
// cannot be freed (a folder with files in it, anything that cannot be
// removed or moved) is passed over, so the backups use the names that are
// left, and when the full file has no name left to take it is cut short. The
// log says once, in the file that follows the rotation, what was in the way.
#include "logging/log_rotate.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "logging/log_writer.h"

bool LogBackupNamesOf(const char* file_name, size_t cap, LogBackupNames* out) {
  const char* dot = std::strrchr(file_name, '.');
  if (dot == nullptr || static_cast<size_t>(dot - file_name) >= cap) return false;
  out->file_name = file_name;
  out->stem.assign(file_name, static_cast<size_t>(dot - file_name));
  out->ext = dot;
  return true;
}

int64_t LogBackupIndex(const char* entry, const LogBackupNames& names) {
  if (names.file_name == entry) return 0;
  const std::string& stem = names.stem;
  if (std::strncmp(entry, stem.c_str(), stem.size()) != 0 || entry[stem.size()] != '_') return -1;
  const char* digits = entry + stem.size() + 1;
  const char* last_dot = std::strrchr(entry, '.');
  if (last_dot == nullptr || last_dot <= digits) return -1;
  int64_t value = 0;
  for (const char* p = digits; p < last_dot; ++p) {
    if (*p < '0' || *p > '9') return -1;
    // Anything past the largest count is simply "above the count".
    if (value <= INT32_MAX) value = value * 10 + (*p - '0');
  }
  return value == 0 ? -1 : value;
}

void LogBackupScanAdd(LogBackupScan* scan, const LogBackupNames& names, int64_t count, const char* entry) {
  const int64_t index = LogBackupIndex(entry, names);
  if (index < 0 || index > count) return;
  if (index == count) {
    scan->oldest.emplace_back(entry);
    return;
  }
  auto [it, added] = scan->entries.emplace(index, entry);
  if (!added && it->second != names.Name(index)) it->second = entry;
}

namespace {

// The rotation's notes name this function, whichever step met the obstacle.
constexpr char kRotateFunction[] = "LogWriter::Rotate";

// The note of something that a removal could not take away.
std::string InTheWay(const std::string& entry, int err) {
  return entry + " is in the way (" + OSAD_StrError(err) + "); the backups pass over that name";
}

}  // namespace

void LogWriter::RotateLocked() {
  if (FileLostLocked(true)) {
    // Nothing to keep: the full file has no name any more, and its directory
    // may be gone, which would stop the rotation for good. A new file at the
    // same path is what the rotation would have made.
    ReopenLocked(m_file_name);
    return;
  }
  LogBackupNames names;
  LogBackupScan scan;
  if (!LogBackupNamesOf(m_file_name, kPathCap, &names) || !ScanBackupsLocked(names, &scan)) {
    // No way to name or find the backups: the full file is closed and the
    // writer stops (m_reopen is already 0 since the opening).
    CloseLocked();
    return;
  }
  std::vector<std::string> notes;
  if (ShiftBackupsLocked(names, scan, &notes)) {
    StartAfreshLocked();
  } else {
    CutShortLocked();
  }
  for (const std::string& note : notes) EmitNoteLocked(kRotateFunction, __FILE__, __LINE__, note.c_str());
}

bool LogWriter::ScanBackupsLocked(const LogBackupNames& names, LogBackupScan* scan) {
  OSAD_DIR dir = OSAD_OpenDir(m_dir);
  if (dir == nullptr) return false;
  OSAD_DirEntry entry;
  OSAD_DirEntry* got = nullptr;
  while (OSAD_ReadDir_S(dir, &entry, &got) == 0 && got != nullptr) {
    LogBackupScanAdd(scan, names, m_file_count, got->d_name);
  }
  OSAD_CloseDir(dir);
  return true;
}

bool LogWriter::ShiftBackupsLocked(const LogBackupNames& names, const LogBackupScan& scan,
                                   std::vector<std::string>* notes) {
  // Walking down from the oldest, so that every name is free before it is
  // taken.
  LogBackupShift shift;
  shift.free_at = FreeOldestLocked(names, scan, notes) ? m_file_count : kLogNoFreeName;
  shift.above = m_file_count;
  for (auto it = scan.entries.rbegin(); it != scan.entries.rend() && it->first > 0; ++it) {
    ShiftOneLocked(names, it->first, it->second, &shift, notes);
  }
  auto full = scan.entries.find(0);
  if (full == scan.entries.end()) return true;  // the full file has left its name already
  if (shift.above > 1) shift.free_at = 1;
  const int err = shift.free_at == kLogNoFreeName ? 0 : MoveLocked(full->second, names.Name(shift.free_at));
  if (shift.free_at != kLogNoFreeName && err == 0) return true;

  // The full file cannot become a backup. Appending on would let it grow
  // past its limit for as long as the obstacle lasts, so it is cut short;
  // the backups moved for it go back, so that none of them changes name.
  for (auto it = shift.moves.rbegin(); it != shift.moves.rend(); ++it) MoveLocked(it->second, it->first);
  const std::string why = shift.free_at == kLogNoFreeName ? "no backup name is free" : OSAD_StrError(err);
  NoteOnceLocked(names.file_name + " could not become a backup (" + why + "); it was cut short",
                 "cut:" + names.file_name, notes);
  return false;
}

void LogWriter::ShiftOneLocked(const LogBackupNames& names, int64_t index, const std::string& entry,
                               LogBackupShift* shift, std::vector<std::string>* notes) {
  if (index + 1 < shift->above) shift->free_at = index + 1;  // nothing was found there
  shift->above = index;
  if (shift->free_at == kLogNoFreeName) {
    // Every name above is taken, so this is the oldest backup kept.
    const int err = RemoveLocked(entry);
    if (err == 0) {
      shift->free_at = index;
    } else {
      NoteOnceLocked(InTheWay(entry, err), "remove:" + entry, notes);
    }
    return;
  }
  const std::string to = names.Name(shift->free_at);
  const int err = MoveLocked(entry, to);
  if (err == 0) {
    shift->moves.emplace_back(entry, to);
    shift->free_at = index;
  } else {
    // It stays where it is; the backups below may still take the free name.
    NoteOnceLocked(entry + " could not be moved to " + to + " (" + OSAD_StrError(err) + "); the backups pass over it",
                   "move:" + entry, notes);
  }
}

bool LogWriter::FreeOldestLocked(const LogBackupNames& names, const LogBackupScan& scan,
                                 std::vector<std::string>* notes) {
  for (const std::string& entry : scan.oldest) {
    const int err = RemoveLocked(entry);
    if (err != 0) {
      NoteOnceLocked(InTheWay(entry, err), "remove:" + entry, notes);
    }
  }
  // A stranger at that number with another extension does not take the name.
  char path[kPathCap];
  return PathOf(names.Name(m_file_count).c_str(), path) && OSAD_Access(path, 0) != 0;
}

int LogWriter::RemoveLocked(const std::string& name) {
  char path[kPathCap];
  if (!PathOf(name.c_str(), path)) return ENAMETOOLONG;
  if (OSAD_Remove(path) == 0) return 0;
  const int err = OSAD_GetLastErr();
  return err != 0 ? err : EIO;
}

int LogWriter::MoveLocked(const std::string& from, const std::string& to) {
  char src[kPathCap];
  char dst[kPathCap];
  if (!PathOf(from.c_str(), src) || !PathOf(to.c_str(), dst)) return ENAMETOOLONG;
  // Moves never replace an existing file (as on the platform this format
  // comes from): whatever took the name since the listing is kept, and the
  // move counts as failed.
  if (OSAD_Access(dst, 0) == 0) return EEXIST;
  if (OSAD_Rename(src, dst) == 0) return 0;
  const int err = OSAD_GetLastErr();
  return err != 0 ? err : EIO;
}

void LogWriter::StartAfreshLocked() {
  CloseLocked();
  // The new file is opened once, as every log file is (a regular file, not
  // through a link), emptied through that same handle, and kept: a name
  // opened again after the emptying could name something else by then. A name
  // that is refused goes the way of any first opening (the fallback name).
  OSAD_FILE fresh = OpenNamedLocked();
  if (fresh != OSAD_INVALID_FILE) {
    OSAD_FileTruncate(fresh, 0);
    AdoptLocked(fresh);
  }
  m_reopen = 1;
  OpenLocked();
}

void LogWriter::CutShortLocked() {
  // Through the handle the writer holds: the name may hold something else by
  // now. A file that cannot even be emptied cannot keep to its limit, and the
  // writer stops as when a rotation cannot proceed.
  if (OSAD_FileTruncate(m_file, 0) != 0) {
    CloseLocked();
    return;
  }
  m_reopen = 1;
  OpenLocked();
}

void LogWriter::NoteOnceLocked(std::string text, const std::string& key, std::vector<std::string>* notes) {
  if (!m_noted.insert(key).second) return;
  // The names come from the folder: a line end in one must not make a
  // record of its own.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  notes->push_back(std::move(text));
}
