// The link count of an open file, kept apart from the other file calls.
#include <climits>
#include <cstdio>

#include "platform/osad.h"

#if defined(_WIN32)

// A file the C runtime has open cannot be deleted there, so it keeps its name
// for as long as it is open.
int OSAD_FileLinkCount(OSAD_FILE file) {
  return file == OSAD_INVALID_FILE || file == 0 ? -1 : 1;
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
