#include "logging/log_place.h"

#include <cerrno>
#include <cstring>

#include "platform/osad.h"

namespace {

constexpr size_t kPathCap = 260;

char Foreign(char sep) { return sep == '\\' ? '/' : '\\'; }

std::string Converted(std::string_view path, char sep) {
  std::string out(path);
  const char other = Foreign(sep);
  for (char& c : out) {
    if (c == other) c = sep;
  }
  return out;
}

std::string WithSep(std::string_view dir, char sep) {
  std::string out(dir);
  if (out.empty() || out.back() != sep) out.push_back(sep);
  return out;
}

// Splits at the last separator: directory (with its separator) and name.
LogPlacement SplitAtLast(const std::string& path, char sep) {
  LogPlacement p;
  size_t pos = path.rfind(sep);
  p.dir = WithSep(std::string_view(path).substr(0, pos), sep);
  p.file_name = path.substr(pos + 1);
  return p;
}

// Nothing above the current result: a bare drive (or an empty text) on
// Windows, the root (or a working directory that was not known) on POSIX.
bool AtTop(const std::string& result, char sep) {
  if (result.empty()) return true;
  if (sep == '\\') return result.size() == 2;
  return result.find(sep) == std::string::npos;
}

std::string ResolveRelative(std::string_view rel_dir, std::string_view cwd, char sep) {
  std::string result(cwd);
  // A root working directory ("C:\" or "/") starts as the bare drive or the
  // empty root, so that parts are not joined by a doubled separator.
  if (result.size() > 1 && result.back() == sep) result.pop_back();
  if (result.size() == 1 && result[0] == sep) result.clear();
  size_t start = 0;
  while (start <= rel_dir.size()) {
    size_t end = rel_dir.find(sep, start);
    if (end == std::string_view::npos) end = rel_dir.size();
    std::string_view part = rel_dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (AtTop(result, sep)) return LogFallbackDir(cwd, sep);
      size_t cut = result.rfind(sep);
      result.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    result.push_back(sep);
    result.append(part);
  }
  result.push_back(sep);
  return result;
}

}  // namespace

std::string LogFallbackDir(std::string_view cwd, char sep) {
  std::string out = WithSep(cwd, sep);
  out.append("Log");
  out.push_back(sep);
  return out;
}

LogPlacement LogPlaceFile(std::string_view path, std::string_view cwd, char sep) {
  if (sep == '\\') {
    if (path.find(':') != std::string_view::npos) {
      std::string p = Converted(path, sep);
      if (p.find(sep) == std::string::npos) {
        LogPlacement none;
        none.placed = false;
        return none;
      }
      return SplitAtLast(p, sep);
    }
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
      return SplitAtLast(std::string(path), sep);
    }
  }
  std::string p = Converted(path, sep);
  if (sep == '/' && !p.empty() && p[0] == '/') return SplitAtLast(p, sep);
  size_t last = p.rfind(sep);
  LogPlacement out;
  if (last == std::string::npos) {
    out.dir = WithSep(cwd, sep);
    out.file_name = p;
    return out;
  }
  out.dir = ResolveRelative(std::string_view(p).substr(0, last), cwd, sep);
  out.file_name = p.substr(last + 1);
  return out;
}

std::vector<std::string> LogDirPrefixes(std::string_view dir, char sep) {
  std::vector<std::string> out;
  size_t pos;
  if (sep == '\\' && dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\') {
    // \\server\share is the first thing that can be looked at.
    size_t server_end = dir.find(sep, 2);
    if (server_end == std::string_view::npos) return out;
    pos = dir.find(sep, server_end + 1);
  } else {
    pos = dir.find(sep, 1);
  }
  while (pos != std::string_view::npos) {
    out.emplace_back(dir.substr(0, pos));
    pos = dir.find(sep, pos + 1);
  }
  return out;
}

bool LogEnsureDir(const char* dir, char sep) {
  if (dir == nullptr) return false;
  char copy[kPathCap];
  if (vex_strcpy_s(copy, sizeof(copy), dir) != 0) return false;
  const char other = Foreign(sep);
  for (char* c = copy; *c != '\0'; ++c) {
    if (*c == other) *c = sep;
  }
  if (OSAD_Access(copy, 0) == 0) return true;
  // A missing level seen anywhere means the levels below it must be made even
  // where looking at them fails for another reason.
  bool missing_seen = OSAD_GetLastErr() == ENOENT;
  size_t len = std::strlen(copy);
  if (len == 0 || copy[len - 1] != sep) {
    const char tail[2] = {sep, '\0'};
    if (vex_strcat_s(copy, sizeof(copy), tail) != 0) return false;
  }
  for (const std::string& prefix : LogDirPrefixes(copy, sep)) {
    if (OSAD_Access(prefix.c_str(), 0) == 0) continue;
    if (OSAD_GetLastErr() == ENOENT) {
      missing_seen = true;
    } else if (!missing_seen) {
      continue;
    }
    // Another writer making the same level at the same time is no failure.
    if (OSAD_MkDir(prefix.c_str(), 0755) == -1 && OSAD_GetLastErr() != EEXIST) return false;
  }
  // A level that exists but is no directory, or one that cannot be searched,
  // lets the walk pass without making anything; only a directory that can be
  // reached now counts, so that the writer falls back instead of going silent.
  copy[std::strlen(copy) - 1] = '\0';
  return copy[0] == '\0' || OSAD_Access(copy, 0) == 0;
}
