/*
 * Digit maps: dial plans such as "[2-9]xxxxxxx|011x.T" against which the
 * digits dialled so far are matched.
 *
 * A map is created once from its text and then referred to by a small
 * handle (0 to 9; at most ten maps exist at a time). Matching tells whether
 * the digits already form a complete number, are complete once the
 * inter-digit timer expires, may still become complete, or can never match.
 * Maps of type DM_TYPE_REWRITE may carry rewrite groups "<from:to>"; a
 * complete match of such a map hands back the rewritten number.
 *
 * Threads: the three functions may be called from any thread, at the same
 * time as each other and as the service's commands. A match never sees a map
 * that a concurrent destroy releases: it either finds the map whole or
 * reports the handle as unknown.
 */
#ifndef VEX_VEX_DIGITMAP_H_
#define VEX_VEX_DIGITMAP_H_

#include <stddef.h>
#include <stdint.h>

#include "vex/vex_export.h"

/* Map types. */
#define DM_TYPE_PLAIN 0u   /* matched exactly as written; no rewrite groups */
#define DM_TYPE_REWRITE 1u /* letters folded, "<from:to>" groups rewrite */

/* Result codes of vex_digitmap_create_handle. */
#define DM_CREATE_OK 0u     /* created, or the same map found */
#define DM_CREATE_FAILED 1u /* nothing created; see the function's comment */

/* Result codes of vex_digitmap_match; a lower code is a better result. */
#define DM_COMPLETE 0u          /* the number is complete */
#define DM_COMPLETE_ON_TIMER 1u /* complete once the inter-digit timer expires */
#define DM_PARTIAL 2u           /* more digits are needed */
#define DM_NO_MATCH 3u          /* the number can never match */
#define DM_UNSET 4u             /* nothing matched: empty number, bad arguments, unknown handle */

/* The caller's record that vex_digitmap_match fills. */
typedef struct DigitMapResult {
  /* Plain map: input characters consumed by the best alternative.
   * Rewrite map: length of pszNum, 0 when nothing was rewritten. */
  uint32_t length;
  /* Rewrite map: the rewritten number, NUL-terminated. Plain map: empty.
   * The last byte is always 0. */
  char pszNum[32];
} DigitMapResult;

#ifdef __cplusplus
static_assert(sizeof(DigitMapResult) == 36, "DigitMapResult is 36 bytes");
static_assert(offsetof(DigitMapResult, length) == 0, "length at offset 0");
static_assert(offsetof(DigitMapResult, pszNum) == 4, "pszNum at offset 4");
#else
_Static_assert(sizeof(DigitMapResult) == 36, "DigitMapResult is 36 bytes");
_Static_assert(offsetof(DigitMapResult, length) == 0, "length at offset 0");
_Static_assert(offsetof(DigitMapResult, pszNum) == 4, "pszNum at offset 4");
#endif

VEX_EXTERN_C_BEGIN

/* Creates a map of `type` (DM_TYPE_PLAIN or DM_TYPE_REWRITE) from the
 * NUL-terminated text `digit_map` (1 to 1000 characters, at most 20
 * alternatives) and stores its handle in *handle.
 *
 * When a map of the same type and exactly the same text (case included) is
 * already registered, its handle is stored and nothing new is created: one
 * destroy then removes the map for every holder of that handle.
 *
 * Returns 0 on success, 1 on failure: a type above 1, a null argument, an
 * invalid text, ten maps in use, more than 20 alternatives or no memory.
 * A failure leaves the registry as it was. When a free handle had been
 * chosen before the map turned out not to compile, *handle holds that
 * (again free) value; otherwise *handle is not written.
 *
 * The text stays the caller's; the library keeps its own copy. */
VEX_API uint32_t VEX_CALL vex_digitmap_create_handle(uint32_t type, const char* digit_map, int32_t* handle);

/* Destroys the map behind `handle`; its value is free for the next create.
 * An unknown handle changes nothing. Always returns 0. */
VEX_API uint32_t VEX_CALL vex_digitmap_destroy_handle(int32_t handle);

/* Matches the NUL-terminated `number` (at most 31 characters; letters in
 * either case) against the map behind `handle` and fills *result.
 *
 * Returns DM_COMPLETE, DM_COMPLETE_ON_TIMER, DM_PARTIAL or DM_NO_MATCH, or
 * DM_UNSET for an empty number or an unknown handle (the record is then
 * cleared), and for a null number, a number of 32 characters or more, or a
 * null result (the record is then not touched).
 *
 * The record belongs to the caller; it is cleared before matching and is
 * filled only by this call. Nothing is carried from one call to the next. */
VEX_API uint32_t VEX_CALL vex_digitmap_match(int32_t handle, const char* number, DigitMapResult* result);

VEX_EXTERN_C_END

#endif /* VEX_VEX_DIGITMAP_H_ */
