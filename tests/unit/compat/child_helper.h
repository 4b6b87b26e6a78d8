#ifndef TESTS_UNIT_COMPAT_CHILD_HELPER_H
#define TESTS_UNIT_COMPAT_CHILD_HELPER_H

/*
 * The test binary started again as a small child process, for the tests of
 * processes, events and mutexes across processes.  The variable
 * TRVC_TEST_HELPER holds its command; it runs before the tests and exits:
 *
 *   set EVENT FILE     opens EVENT by name, writes the monotonic time in
 *                      ns to FILE and sets EVENT
 *   hold EVENT READY RELEASE
 *                      opens EVENT by name and keeps it, sets READY, waits
 *                      (at most 20 s) for RELEASE
 *   own MUTEX READY    opens MUTEX, takes it, sets READY and sleeps (at
 *                      most 20 s) without releasing it
 *   exit N             exits with code N
 *   report             writes to its standard error its open descriptors
 *                      ("fd N -> target" lines), "pgrp=" its process
 *                      group and "unique=" the variable trv_unique
 *
 * Exit code 0 on success, else the step that failed.
 */

#include <windows.h>

#include <string>

namespace compat_test {

constexpr char kHelperEnv[] = "TRVC_TEST_HELPER";

/* This test binary's own path. */
std::string self_exe();

/* A name for a named object that no other test (or run) uses. */
std::string unique_object_name(const char *tag);

/*
 * Starts the helper with cmd through CreateProcessA (the command passes
 * through the environment, which the child inherits).  si may be nullptr
 * for a plain start-up record.
 */
BOOL start_helper(const std::string &cmd, PROCESS_INFORMATION *pi,
                  BOOL inherit = FALSE, DWORD flags = 0,
                  STARTUPINFOA *si = nullptr);

/* Waits (at most 20 s) for the helper and closes its handles; its exit
 * code, or 0xFFFFFFFF when it did not end (it is killed then). */
DWORD finish_helper(PROCESS_INFORMATION *pi);

/* Monotonic clock in ns, the same in every process. */
long long monotonic_ns();

} // namespace compat_test

#endif
