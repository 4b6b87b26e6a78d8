#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

/* Applying one update plan: the whole behaviour of the Updater program. */

#include "wide_text.h"

/* Exit codes, the program's only report. */
constexpr int updater_done = 0;
constexpr int updater_bad_command_line = 2;
constexpr int updater_invalid_plan = 3;
constexpr int updater_failed = 4;

/* Timing, in milliseconds of the 64-bit tick count. */
constexpr DWORD updater_wait_ms = 120000;
constexpr ULONGLONG updater_retry_ms = 60000;
constexpr DWORD updater_retry_step_ms = 100;

/*
 * Takes "--apply-plan PATH" from the process's full command line, applies
 * the plan and returns the exit code.
 */
int run_updater(const WCHAR *command_line);

/*
 * The plan path of a command line ("--apply-plan PATH"), or false when the
 * command line is not exactly that.
 */
bool parse_updater_command_line(const WCHAR *command_line, WideText &path);

/*
 * Moves source over destination, retrying sharing and access failures every
 * 100 ms for up to 60 s.  last_error receives the last failure's code.
 */
bool move_with_retry(const WCHAR *source, const WCHAR *destination,
                     DWORD &last_error);

#endif
