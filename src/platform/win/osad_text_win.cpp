// Text conversions on Windows: file names and Content records are in the
// ANSI code page, as every narrow Win32 and C runtime call expects them.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

char* VEX_Utf8ToLocale(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  // UTF-8 to UTF-16, refusing text that is not well-formed UTF-8 ...
  const int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (wide_len <= 0) return nullptr;
  wchar_t* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(wide_len)));
  if (wide == nullptr) return nullptr;
  char* out = nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, wide_len) == wide_len) {
    // ... then to the ANSI code page, refusing characters it lacks: a path
    // with a replacement character would name another file.
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, &lossy);
    if (n > 0 && !lossy && !osad_fault::Fail(osad_fault::kAlloc)) {
      out = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
      if (out != nullptr &&
          (WideCharToMultiByte(CP_ACP, 0, wide, -1, out, n, nullptr, &lossy) != n || lossy)) {
        std::free(out);
        out = nullptr;
      }
    }
  }
  std::free(wide);
  return out;
}

size_t OSAD_WideToNarrow(char* dst, size_t cap, const wchar_t* src) {
  if (dst == nullptr || cap == 0) return static_cast<size_t>(-1);
  dst[0] = '\0';
  if (src == nullptr) return static_cast<size_t>(-1);
  // One character (a surrogate pair counts as one) at a time, so a text that
  // does not fit is cut at a character boundary as on Linux.
  size_t used = 0;
  for (const wchar_t* p = src; *p != L'\0';) {
    int units = 1;
    if (*p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) units = 2;
    char mb[8];
    BOOL lossy = FALSE;
    const int k = WideCharToMultiByte(CP_ACP, 0, p, units, mb, sizeof(mb), nullptr, &lossy);
    if (k <= 0 || lossy) {
      dst[used] = '\0';
      return static_cast<size_t>(-1);
    }
    if (used + static_cast<size_t>(k) >= cap) break;
    std::memcpy(dst + used, mb, static_cast<size_t>(k));
    used += static_cast<size_t>(k);
    p += units;
  }
  dst[used] = '\0';
  return used;
}
