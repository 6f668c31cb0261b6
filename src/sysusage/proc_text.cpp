#include "sysusage/proc_text.h"

#include <cstring>

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;  // 100 ns units

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one line of the text; never reads at or past `end`.
struct Cursor {
  const char* p;
  const char* end;

  void SkipBlanks() {
    while (p < end && IsBlank(*p)) ++p;
  }
  bool AtEnd() const { return p >= end; }

  // A decimal number of at least one digit that fits in 64 bits, followed by a
  // blank or the end of the line.
  bool ReadNumber(uint64_t* value) {
    if (p >= end || !IsDigit(*p)) return false;
    uint64_t v = 0;
    while (p < end && IsDigit(*p)) {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
      ++p;
    }
    if (p < end && !IsBlank(*p)) return false;
    *value = v;
    return true;
  }
};

// The end of the line that starts at `p`: its line feed, or the end of text.
const char* LineEnd(const char* p, const char* end) {
  const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return nl != nullptr ? static_cast<const char*>(nl) : end;
}

bool AddChecked(uint64_t a, uint64_t b, uint64_t* sum) {
  if (a > UINT64_MAX - b) return false;
  *sum = a + b;
  return true;
}

#if defined(__SIZEOF_INT128__)
// a * b / d with the product in 128 bits; false when the quotient does not
// fit in 64.
bool MulDiv(uint64_t a, uint64_t b, uint64_t d, uint64_t* q) {
  const unsigned __int128 v = static_cast<unsigned __int128>(a) * b / d;
  if (v > UINT64_MAX) return false;
  *q = static_cast<uint64_t>(v);
  return true;
}
#else
// 32-bit targets have no 128-bit integer: the product is kept in two 64-bit
// halves and divided one bit at a time (exact, and only a few calls a
// second).
bool MulDiv(uint64_t a, uint64_t b, uint64_t d, uint64_t* q) {
  const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
  const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
  uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  if (hi >= d) return false;  // the quotient needs more than 64 bits
  uint64_t quot = 0;
  for (int i = 0; i < 64; ++i) {
    const bool carry = (hi >> 63) != 0;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    quot <<= 1;
    if (carry || hi >= d) {
      hi -= d;
      quot |= 1;
    }
  }
  *q = quot;
  return true;
}
#endif

// Clock ticks to 100 ns units; false when the result does not fit.
bool TicksToUnits(uint64_t ticks, uint64_t ticks_per_second, uint64_t* units) {
  return MulDiv(ticks, kUnitsPerSecond, ticks_per_second, units);
}

// "Name:   1234 kB" with `name` including its colon; the unit is optional.
bool ReadMemLine(const char* line, const char* end, const char* name, uint64_t* value) {
  const size_t name_len = std::strlen(name);
  if (static_cast<size_t>(end - line) < name_len || std::memcmp(line, name, name_len) != 0) {
    return false;
  }
  Cursor c{line + name_len, end};
  c.SkipBlanks();
  uint64_t v = 0;
  if (!c.ReadNumber(&v)) return false;
  c.SkipBlanks();
  if (!c.AtEnd()) {
    if (end - c.p < 2 || std::memcmp(c.p, "kB", 2) != 0) return false;
    c.p += 2;
    c.SkipBlanks();
    if (!c.AtEnd()) return false;
  }
  *value = v;
  return true;
}

}  // namespace

bool SysParseProcStat(const char* text, size_t len, uint64_t ticks_per_second, SysCpuTimes* out) {
  if (text == nullptr || out == nullptr || ticks_per_second == 0) return false;
  const char* end = text + len;
  const char* line_end = LineEnd(text, end);
  // The aggregate line is "cpu" followed by blanks; "cpu0" and the like are the
  // per-processor lines and must not be taken for it.
  if (line_end - text < 4 || std::memcmp(text, "cpu", 3) != 0 || !IsBlank(text[3])) return false;

  enum { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kFieldCount };
  uint64_t f[kFieldCount] = {};
  Cursor c{text + 3, line_end};
  int count = 0;
  c.SkipBlanks();
  while (!c.AtEnd()) {
    uint64_t v = 0;
    if (!c.ReadNumber(&v)) return false;
    if (count < kFieldCount) f[count] = v;  // guest and guest_nice are inside user and nice
    ++count;
    c.SkipBlanks();
  }
  if (count < 4) return false;

  uint64_t idle = 0, busy_kernel = 0, kernel = 0, user = 0;
  if (!AddChecked(f[kIdle], f[kIowait], &idle) ||
      !AddChecked(f[kSystem], f[kIrq], &busy_kernel) ||
      !AddChecked(busy_kernel, f[kSoftirq], &busy_kernel) ||
      !AddChecked(busy_kernel, f[kSteal], &busy_kernel) ||
      !AddChecked(busy_kernel, idle, &kernel) || !AddChecked(f[kUser], f[kNice], &user)) {
    return false;
  }
  SysCpuTimes t{};
  if (!TicksToUnits(idle, ticks_per_second, &t.idle) ||
      !TicksToUnits(kernel, ticks_per_second, &t.kernel) ||
      !TicksToUnits(user, ticks_per_second, &t.user)) {
    return false;
  }
  *out = t;
  return true;
}

bool SysParseMemInfo(const char* text, size_t len, uint32_t* load) {
  if (text == nullptr || load == nullptr) return false;
  const char* end = text + len;
  bool have_total = false, have_avail = false;
  uint64_t total = 0, avail = 0;
  for (const char* line = text; line < end && !(have_total && have_avail);) {
    const char* line_end = LineEnd(line, end);
    if (!have_total && line_end - line >= 9 && std::memcmp(line, "MemTotal:", 9) == 0) {
      if (!ReadMemLine(line, line_end, "MemTotal:", &total)) return false;
      have_total = true;
    } else if (!have_avail && line_end - line >= 13 &&
               std::memcmp(line, "MemAvailable:", 13) == 0) {
      if (!ReadMemLine(line, line_end, "MemAvailable:", &avail)) return false;
      have_avail = true;
    }
    line = line_end < end ? line_end + 1 : end;
  }
  if (!have_total || !have_avail || total == 0 || avail > total) return false;
  uint64_t percent = 0;
  MulDiv(total - avail, 100, total, &percent);  // at most 100: used <= total
  *load = static_cast<uint32_t>(percent);
  return true;
}

uint64_t SysCpuSamplePercent(const SysCpuTimes& prev, const SysCpuTimes& cur) {
  // Unsigned differences, as the counters are unsigned and only ever compared
  // by their change.
  const uint64_t d_idle = cur.idle - prev.idle;
  const uint64_t d_kernel = cur.kernel - prev.kernel;
  const uint64_t d_user = cur.user - prev.user;
  const uint64_t total = d_kernel + d_user;
  if (total == 0) return 0;
  const uint64_t busy = total - d_idle;
  if (busy > total) return 100;
  uint64_t percent = 0;
  MulDiv(busy, 100, total, &percent);  // at most 100: busy <= total
  return percent;
}
