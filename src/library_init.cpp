// What runs when the shared library is unloaded: a worker still running would
// go on executing unmapped code, so it is stopped and joined first.
#include "service/service_entry.h"

namespace {

struct LibraryLifetime {
  ~LibraryLifetime() { CmptServiceStopAndJoin(); }
};

LibraryLifetime g_library_lifetime;

}  // namespace
