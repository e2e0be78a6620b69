// traced_launch.h -- launches run under ptrace and killed, stopped or asked to end at a chosen
// point of their own work, whatever the machine's load.
// SPDX-License-Identifier: MIT
#ifndef TESTS_TRACED_LAUNCH_H_
#define TESTS_TRACED_LAUNCH_H_

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/launch_world.h"

// A launch run under ptrace and ended with SIGKILL, or stopped with SIGSTOP, when it reaches a
// given point of its own work, whatever the machine's load: the n-th system-call stop (the entry
// and the exit of each call are a stop each), or the first exit of a call after which a
// condition holds. Its background commands are not traced.
struct TracePoint {
  long stop = 0;  // 0: never by count (a whole launch, counting its stops)
  // When set: asked at the exit of each call, with the call's number.
  std::function<bool(long call)> after_call;
};

enum class TraceAction {
  kKill,  // SIGKILL, and the launch is reaped
  kStop,  // SIGSTOP, and the launch is left stopped, no longer traced: resume() goes on
  kTerm,  // SIGTERM, SIGHUP or SIGINT (run_traced's `signal`), no longer traced, and reaped
};

struct TracedLaunch {
  long stops = 0;      // stops reached: all of them when the launch ended first
  bool acted = false;  // killed or stopped at the point
  pid_t stopped = -1;  // the stopped launch, until resume()
  ProcessResult result;
  std::string out_path;
  std::string skip_reason;  // when the launch could not be traced
};

/// Runs `launcher` in the World `w` under ptrace until `point`, where it does `action` (with
/// kTerm it sends `signal`); its standard output goes to `log_prefix` + ".out". With
/// `without_nameless_files` the launch meets file systems without O_TMPFILE. Under the emulator,
/// or where the launch cannot be traced, skip_reason says why.
TracedLaunch run_traced(const World& w, const std::string& launcher, const TracePoint& point,
                        TraceAction action, const std::string& log_prefix,
                        bool without_nameless_files = false, int signal = SIGTERM);

/// Lets a launch that run_traced stopped go on, and waits for its end.
void resume(TracedLaunch& traced);

/// Points of a launch: the temporary archive has its name; the staging folder, where the new
/// tree is written, has been made; a bundle file has its name in the staging folder; the payload
/// is read once the staging folder was made (the decoding is under way); the new tree is going
/// in place (its renames).
TracePoint archive_named(const World& w);
TracePoint staging_made(const World& w);
TracePoint bundle_file_staged(const World& w);
TracePoint payload_read(const World& w);
TracePoint tree_going_in(const World& w);

#endif  // TESTS_TRACED_LAUNCH_H_
