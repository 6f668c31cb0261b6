// The link count of an open file, kept apart from the other file calls.
#include <climits>
#include <cstdio>

#include "platform/osad.h"

#if defined(_WIN32)

#include <windows.h>

#include <io.h>

// The adapter opens files so that other handles may delete them while open.
// Windows 10 then removes the name at once, as Linux does; older systems (and
// Wine) keep it until the last handle closes, with the file marked for
// deletion, which counts as no name as well: nothing written to it stays.
int OSAD_FileLinkCount(OSAD_FILE file) {
  if (file == OSAD_INVALID_FILE || file == 0) return -1;
  const int fd = _fileno(reinterpret_cast<FILE*>(file));
  HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  FILE_STANDARD_INFO info;
  if (h == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof(info))) {
    return -1;
  }
  if (info.DeletePending) return 0;
  return info.NumberOfLinks > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(info.NumberOfLinks);
}

#else

#include <sys/stat.h>

int OSAD_FileLinkCount(OSAD_FILE file) {
  if (file == OSAD_INVALID_FILE || file == 0) return -1;
  int fd = fileno(reinterpret_cast<FILE*>(file));
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return st.st_nlink > static_cast<nlink_t>(INT_MAX) ? INT_MAX : static_cast<int>(st.st_nlink);
}

#endif
