/*
 * The component's own trace log: the file "vex_cmpt.log" in a directory the
 * host chooses, with numbered backups (vex_cmpt_1.log, ...) when it reaches
 * its size limit. Until the log is started, and after it is stopped, the
 * component's traces are dropped.
 *
 * Levels: 0 errors (and the log's own start and change lines, so they are
 * always written), 1 warnings, 2 progress, 3 per-packet detail. A log at level
 * L writes the records of levels 0 to L.
 *
 * Every function may be called from any thread; texts passed in stay the
 * caller's and are not kept after the call returns.
 */
#ifndef VEX_VEX_LOG_H_
#define VEX_VEX_LOG_H_

#include <stdint.h>

#include "vex/vex_export.h"

VEX_EXTERN_C_BEGIN

/* Result codes of the start and change functions. */
#define VEX_LOG_OK 0                 /* accepted */
#define VEX_LOG_BAD_ARG 1            /* arguments rejected; nothing changed */
#define VEX_LOG_ALREADY_CONFIGURED 2 /* another start made the log at the same moment */

/* Starts the component log, or changes the running one.
 *
 * Arguments are checked first: log_path must be given, 1 to 228 characters
 * long; log_level 0 to 3; file_count 1 to 128. Anything else returns 1 and
 * changes nothing.
 *
 * With no log running, the log file is log_path + "/vex_cmpt.log" (a relative
 * log_path is taken from the working directory; missing directories are
 * created). max_size_kb > 0 sets the size at which the file is rotated (else
 * 5120 KB); file_count backups are kept. Returns 0; a directory or file that
 * cannot be made is not an error (the log then goes to the working directory's
 * "Log/MyLog.log", or nowhere).
 *
 * With a log running, only level and size change: max_size_kb is capped at
 * 10240 KB (0 or less makes every record start a new file); file_count and
 * log_path are checked but not used until the log is stopped and started
 * again. Returns 0.
 *
 * Returns 2 when another start made the log at the same moment. */
VEX_API int32_t VEX_CALL vex_cmpt_set_log_params(uint32_t log_level, int32_t max_size_kb,
                                                 uint32_t file_count, const char* log_path);

/* The same operation as vex_cmpt_set_log_params, with the same results. */
VEX_API int32_t VEX_CALL vex_cmpt_log_start(uint32_t log_level, int32_t max_size_kb,
                                            uint32_t file_count, const char* log_path);

/* Writes "stop log" (at level 2), closes the log file and stops the log; traces
 * are dropped from then on. Does nothing when no log runs. A later start makes
 * a new log that appends to the same file when given the same path. */
VEX_API void VEX_CALL vex_cmpt_log_stop(void);

VEX_EXTERN_C_END

#endif /* VEX_VEX_LOG_H_ */
