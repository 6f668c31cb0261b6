// What runs when the shared library is unloaded: a worker still running would
// go on executing unmapped code, so it is stopped and joined first.
#include "service/service_entry.h"

namespace {

// Windows needs none of this, and must not do it: a static destructor runs
// under the loader lock, where joining a thread deadlocks. There every thread
// of the library holds a reference to the DLL until its last instruction
// (see the adapter's thread creation), so the DLL cannot be unloaded while
// the worker runs.
#if !defined(_WIN32)
struct LibraryLifetime {
  ~LibraryLifetime() { CmptServiceStopAndJoin(); }
};

LibraryLifetime g_library_lifetime;
#endif

}  // namespace

// libvex_cmpt.a needs the same stop at exit, when static objects are destroyed
// under a worker that is still running; but a linker takes an archive member
// only when something refers to it. The static library's consumers are linked
// with --undefined=vex_library_lifetime_anchor (the CMake package and
// pkg-config --static say so), which brings this file in.
extern "C" {
extern const char vex_library_lifetime_anchor;
const char vex_library_lifetime_anchor = 0;
}
