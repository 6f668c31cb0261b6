// Thread names where POSIX offers no call to set one (Linux has its own,
// linux/osad_thread_name_linux.cpp). A name only helps a debugger, so the
// thread runs on unnamed.
#include <cerrno>

#include "platform/osad.h"

int OSAD_PthreadSetName(const char* name) { return name != nullptr ? ENOTSUP : EINVAL; }
