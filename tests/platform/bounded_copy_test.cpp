#include <cstdarg>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "platform/osad.h"

namespace {

// A destination with guard bytes on both sides, so a write past either end is
// seen.
struct Guarded {
  static constexpr size_t kGuard = 8;
  char raw[64 + 2 * kGuard];
  size_t size;
  explicit Guarded(size_t n) : size(n) { std::memset(raw, '#', sizeof(raw)); }
  char* dst() { return raw + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (raw[i] != '#' || raw[kGuard + size + i] != '#') return false;
    return true;
  }
};

struct StrCase {
  const char* name;
  size_t dst_size;
  const char* initial;  // destination text before the call (for cat)
  const char* src;
  size_t count;  // for the n variants
  int expect_rc_zero;
  const char* expect;
};

using StrFn = int (*)(char*, size_t, const char*, size_t);

int Cpy(char* d, size_t n, const char* s, size_t) { return vex_strcpy_s(d, n, s); }
int NCpy(char* d, size_t n, const char* s, size_t c) { return vex_strncpy_s(d, n, s, c); }
int Cat(char* d, size_t n, const char* s, size_t) { return vex_strcat_s(d, n, s); }
int NCat(char* d, size_t n, const char* s, size_t c) { return vex_strncat_s(d, n, s, c); }

void RunCases(StrFn fn, const StrCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const StrCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Guarded g(c.dst_size);
    std::memcpy(g.dst(), c.initial, std::strlen(c.initial) + 1);
    int rc = fn(g.dst(), c.dst_size, c.src, c.count);
    EXPECT_EQ(rc == 0, c.expect_rc_zero != 0);
    EXPECT_STREQ(g.dst(), c.expect);
    EXPECT_TRUE(g.GuardsIntact());
  }
}

TEST(BoundedCopyTest, StrcpyFitsOrLeavesEmptyText) {
  const StrCase cases[] = {
      {"fits", 8, "", "abc", 0, 1, "abc"},
      {"exactly fills", 4, "", "abc", 0, 1, "abc"},
      {"one too long", 3, "", "abc", 0, 0, ""},
      {"empty source", 1, "", "", 0, 1, ""},
  };
  RunCases(Cpy, cases, std::size(cases));
}

TEST(BoundedCopyTest, StrncpyCopiesAtMostCount) {
  const StrCase cases[] = {
      {"count cuts", 8, "", "abcdef", 3, 1, "abc"},
      {"count beyond text", 8, "", "ab", 10, 1, "ab"},
      {"count fits but text too long", 4, "", "abcdef", 4, 0, ""},
      {"count exactly room", 4, "", "abcdef", 3, 1, "abc"},
  };
  RunCases(NCpy, cases, std::size(cases));
}

TEST(BoundedCopyTest, StrcatAppendsOrLeavesEmptyText) {
  const StrCase cases[] = {
      {"fits", 8, "ab", "cd", 0, 1, "abcd"},
      {"exactly fills", 5, "ab", "cd", 0, 1, "abcd"},
      {"too long", 4, "ab", "cd", 0, 0, ""},
  };
  RunCases(Cat, cases, std::size(cases));
}

TEST(BoundedCopyTest, StrncatAppendsAtMostCount) {
  const StrCase cases[] = {
      {"count cuts", 8, "ab", "cdef", 2, 1, "abcd"},
      {"too long even cut", 4, "ab", "cdef", 2, 0, ""},
  };
  RunCases(NCat, cases, std::size(cases));
}

TEST(BoundedCopyTest, NullArgumentsFail) {
  char d[4] = "xy";
  EXPECT_NE(vex_strcpy_s(nullptr, 4, "a"), 0);
  EXPECT_NE(vex_strcpy_s(d, 4, nullptr), 0);
  EXPECT_STREQ(d, "");
  EXPECT_NE(vex_strcpy_s(d, 0, "a"), 0);
  EXPECT_NE(vex_memcpy_s(nullptr, 4, "a", 1), 0);
}

TEST(BoundedCopyTest, MemcpyZeroesDestinationWhenTooSmall) {
  Guarded g(4);
  std::memcpy(g.dst(), "wxyz", 4);
  EXPECT_NE(vex_memcpy_s(g.dst(), 4, "abcde", 5), 0);
  EXPECT_EQ(std::string(g.dst(), 4), std::string(4, '\0'));
  EXPECT_TRUE(g.GuardsIntact());
  EXPECT_EQ(vex_memcpy_s(g.dst(), 4, "abcd", 4), 0);
  EXPECT_EQ(std::string(g.dst(), 4), "abcd");
}

TEST(BoundedCopyTest, MemsetNeverWritesPastDestination) {
  Guarded g(4);
  EXPECT_NE(vex_memset_s(g.dst(), 4, 'a', 5), 0);
  EXPECT_TRUE(g.GuardsIntact());
  EXPECT_EQ(vex_memset_s(g.dst(), 4, 'b', 2), 0);
  EXPECT_EQ(g.dst()[1], 'b');
}

TEST(BoundedCopyTest, SprintfGivesCharactersWrittenOrEmpty) {
  Guarded g(6);
  EXPECT_EQ(vex_sprintf_s(g.dst(), 6, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(g.dst(), "12-ab");
  EXPECT_EQ(vex_sprintf_s(g.dst(), 6, "%d-%s", 123, "ab"), -1);
  EXPECT_STREQ(g.dst(), "");
  EXPECT_TRUE(g.GuardsIntact());
}

int WideFormat(wchar_t* dst, size_t n, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vex_vswprintf_s(dst, n, fmt, ap);
  va_end(ap);
  return r;
}

TEST(BoundedCopyTest, WideFormatAndNarrowing) {
  wchar_t w[8];
  EXPECT_EQ(WideFormat(w, 8, L"%d:%ls", 7, L"ab"), 4);
  char n[8];
  EXPECT_EQ(OSAD_WideToNarrow(n, sizeof(n), w), 4u);
  EXPECT_STREQ(n, "7:ab");
  EXPECT_EQ(WideFormat(w, 3, L"%d:%ls", 7, L"ab"), -1);
  EXPECT_EQ(w[0], L'\0');
  // Cut at the destination, always terminated.
  EXPECT_EQ(OSAD_WideToNarrow(n, 3, L"abcdef"), 2u);
  EXPECT_STREQ(n, "ab");
}

TEST(BoundedCopyTest, StrtokWalksTokens) {
  char text[] = "a,b,,c";
  char* ctx = nullptr;
  std::string seen;
  for (char* t = vex_strtok_s(text, ",", &ctx); t != nullptr; t = vex_strtok_s(nullptr, ",", &ctx)) seen += t;
  EXPECT_EQ(seen, "abc");
}

TEST(StringTest, Utf8ToLocaleCopiesValidTextOnly) {
  char* s = VEX_Utf8ToLocale("/tmp/caf\xc3\xa9.pem");
  ASSERT_NE(s, nullptr);
#if defined(_WIN32)
  // The ANSI code page: e acute is one byte in every Western one (1252 under
  // Wine and on Western Windows).
  if (GetACP() == 1252) {
    EXPECT_STREQ(s, "/tmp/caf\xe9.pem");
  }
  OSAD_MemFreeD(s, __LINE__, __FILE__);
  // A character the ANSI code page lacks makes no path at all.
  if (GetACP() == 1252) {
    EXPECT_EQ(VEX_Utf8ToLocale("/tmp/\xe4\xb8\xad.pem"), nullptr);
  }
#else
  EXPECT_STREQ(s, "/tmp/caf\xc3\xa9.pem");
  OSAD_MemFreeD(s, __LINE__, __FILE__);
#endif
  EXPECT_EQ(VEX_Utf8ToLocale("bad\xc3"), nullptr);
  EXPECT_EQ(VEX_Utf8ToLocale("overlong\xc0\xaf"), nullptr);
  EXPECT_EQ(VEX_Utf8ToLocale(nullptr), nullptr);
}

TEST(StringTest, CompareAndSearch) {
  EXPECT_EQ(OSAD_StriCmp("AbC", "aBc"), 0);
  EXPECT_NE(OSAD_StrCmp("AbC", "aBc"), 0);
  EXPECT_STREQ(OSAD_StrrChr("a/b/c", '/'), "/c");
  EXPECT_EQ(OSAD_StrStr("abc", "x"), nullptr);
  EXPECT_EQ(OSAD_StrLen(nullptr), 0u);
}

}  // namespace
