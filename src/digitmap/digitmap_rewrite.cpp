// The rewrite of a number that completely matched a type 1 map: the from text
// of the matched alternative's first group is replaced by its to text.
#include <cstdlib>
#include <cstring>

#include "digitmap/digitmap.h"

namespace {

// How many leading characters of `number` the piece consumes, matched as
// written (a type 0 map, no case folding). False when the piece cannot be
// compiled or nothing was matched.
bool PieceLength(const char* piece, const char* number, uint32_t* length) {
  if (piece[0] == '\0') {
    *length = 0;
    return true;
  }
  DigitMap* map = DigitMapNew(DM_TYPE_PLAIN, piece);
  if (map == nullptr) return false;
  bool ok = false;
  if (DigitMapCompile(map)) {
    const DigitMapOutcome out = DigitMapMatchAll(map, number);
    if (out.ran) {
      *length = out.length;
      ok = true;
    }
  }
  DigitMapDestroy(map);
  return ok;
}

}  // namespace

void DigitMapSplitGroup(const DigitMap* map, char* prefix, char* prefix_group,
                        char replacement[DM_REPLACE_MAX + 1]) {
  prefix[0] = '\0';
  prefix_group[0] = '\0';
  replacement[0] = '\0';
  const char* p = map->m_source;
  if (p == nullptr) return;
  for (uint32_t bars = 0; bars < map->m_matched_alt && *p != '\0'; ++p) {
    if (*p == '|') ++bars;
  }
  size_t n_prefix = 0;
  size_t n_group = 0;
  bool in_group = false;
  const char* colon = nullptr;
  // The walk ends with the alternative: an alternative without a group must
  // not borrow the group of a later one. It also ends with the first group,
  // so that a group without ':' does not borrow a later group's to text.
  for (; *p != '\0' && *p != '|'; ++p) {
    const char c = *p;
    if (!in_group) {
      if (c == '<') {
        in_group = true;
      } else {
        prefix[n_prefix++] = c;
        prefix_group[n_group++] = c;
      }
    } else if (c == ':') {
      colon = p;
      break;
    } else if (c == '>') {
      break;
    } else {
      prefix_group[n_group++] = c;
    }
  }
  prefix[n_prefix] = '\0';
  prefix_group[n_group] = '\0';
  if (colon == nullptr) return;
  size_t n_repl = 0;
  for (const char* q = colon + 1; *q != '\0' && *q != '>' && n_repl < DM_REPLACE_MAX; ++q)
    replacement[n_repl++] = *q;
  replacement[n_repl] = '\0';
}

void DigitMapRewrite(const DigitMap* map, const char* number, DigitMapResult* record) {
  if (map->m_source == nullptr) return;
  const size_t cap = strlen(map->m_source) + 1;
  char* prefix = static_cast<char*>(DigitMapAlloc(cap));
  char* prefix_group = static_cast<char*>(DigitMapAlloc(cap));
  char replacement[DM_REPLACE_MAX + 1];
  char built[DM_MAX_NUMBER_LEN];
  uint32_t l1 = 0;
  uint32_t l2 = 0;
  size_t n_built = 0;
  size_t n_repl = 0;
  size_t n_number = 0;

  if (prefix == nullptr || prefix_group == nullptr) goto done;
  DigitMapSplitGroup(map, prefix, prefix_group, replacement);
  n_repl = strlen(replacement);
  if (n_repl == 0) goto done;
  if (!PieceLength(prefix, number, &l1)) goto done;
  if (!PieceLength(prefix_group, number, &l2)) goto done;

  n_number = strnlen(number, DM_MAX_NUMBER_LEN);
  // The pieces consume at most the whole number, but guard the arithmetic.
  if (l1 > n_number || l2 > n_number) goto done;
  if (l1 + n_repl >= DM_MAX_NUMBER_LEN) goto done;
  memcpy(built, number, l1);
  memcpy(built + l1, replacement, n_repl);
  n_built = l1 + n_repl;
  if (n_built + (n_number - l2) >= DM_MAX_NUMBER_LEN) goto done;
  memcpy(built + n_built, number + l2, n_number - l2);
  n_built += n_number - l2;
  built[n_built] = '\0';

  memcpy(record->pszNum, built, n_built + 1);
  record->pszNum[sizeof record->pszNum - 1] = '\0';
  record->length = static_cast<uint32_t>(n_built);

done:
  free(prefix);
  free(prefix_group);
}
