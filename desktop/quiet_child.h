// quiet_child.h -- child processes of the desktop step that write nothing into the launcher's
// output and hold none of its files.
// SPDX-License-Identifier: MIT
//
// Used by the commands that run beside the launch and must leave its lines and status as they
// are (the further trust marks, the menu's cache, the notice of a failed launch).
#ifndef DESKTOP_QUIET_CHILD_H_
#define DESKTOP_QUIET_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

/// In a process just forked: standard input, output and error on /dev/null, every other
/// descriptor closed (a lock on the launch's temporary archive goes with its descriptor).
void quiet_child();

/// Starts `argv` (argv[0] searched on PATH) in a child process set up by quiet_child and returns
/// at once; the child is never waited for, and one whose program cannot start ends with 127.
/// Returns the child's PID, or -1 when no process could be started. Prints nothing.
pid_t start_quiet_process(const std::vector<std::string>& argv);

#endif  // DESKTOP_QUIET_CHILD_H_
