// The port checklist (platform/osad_port.h), compiled: the address of every
// duty goes into a table of external linkage, so the build of every port
// links each one, and a port that lacks one fails to build; the constants
// are read at compile time.
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "platform/osad_lock.h"
#include "platform/osad_port.h"

namespace osadtest {

struct PortDuty {
  const char* name;
  void (*address)();
};

// Of external linkage, so that the compiler must keep every address and the
// linker must find every definition.
extern const PortDuty kPortDuties[];
#define OSAD_PORT_DUTY_ENTRY(f) PortDuty{#f, reinterpret_cast<void (*)()>(&f)},
const PortDuty kPortDuties[] = {OSAD_PORT_DUTIES(OSAD_PORT_DUTY_ENTRY)};
#undef OSAD_PORT_DUTY_ENTRY

}  // namespace osadtest

namespace {

static_assert(kOsadPathSep == '/' || kOsadPathSep == '\\', "a port names its path separator");
static_assert(std::is_same_v<decltype(kOsadJoinThreadsAtUnload), const bool>, "a port says whether it joins at unload");
OSAD_TLS_FAST thread_local int t_fast_read = 0;
// Both static initialisers exist on every port.
OSAD_Mutex g_plain_lock = OSAD_MUTEX_INITIALIZER;
OSAD_Mutex g_recursive_lock = OSAD_RECURSIVE_MUTEX_INITIALIZER;

TEST(OsadPortTest, EveryDutyIsDefinedOnceInTheList) {
  std::unordered_set<std::string> names;
  size_t count = sizeof(osadtest::kPortDuties) / sizeof(osadtest::kPortDuties[0]);
  for (size_t i = 0; i < count; ++i) {
    const osadtest::PortDuty& d = osadtest::kPortDuties[i];
    EXPECT_NE(d.address, nullptr) << d.name;
    EXPECT_TRUE(names.insert(d.name).second) << d.name << " is listed twice";
  }
  EXPECT_GT(count, 60u);
  EXPECT_EQ(t_fast_read, 0);
  OsadLockGuard plain(&g_plain_lock);
  OsadLockGuard recursive(&g_recursive_lock);
}

}  // namespace
