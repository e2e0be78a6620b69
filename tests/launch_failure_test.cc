// launch_failure_test.cc -- the record of what made a launch fail: the first failure is kept,
// what fails after it is not. Each case runs in a child process of its own, as every launch has a
// record of its own.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "launch_state/launch_state.h"

namespace {

// Ends the child: status 0 when `ok`, else 1 after saying what the record holds.
void end_with(bool ok) {
  const LaunchFailure& failure = launch_failure();
  if (!ok) {
    std::fprintf(stderr, "noted %d, path \"%s\", error %d, needed %llu, free %llu\n",
                 failure.noted ? 1 : 0, failure.path.c_str(), failure.error,
                 static_cast<unsigned long long>(failure.room_needed),
                 static_cast<unsigned long long>(failure.room_free));
  }
  std::fflush(stderr);
  ::_exit(ok ? 0 : 1);
}

TEST(LaunchFailure, NothingBeforeTheFirstFailure) {
  EXPECT_EXIT(end_with(!launch_failure().noted), testing::ExitedWithCode(0), "");
}

TEST(LaunchFailure, TheFirstFailureIsKept) {
  EXPECT_EXIT(
      {
        note_launch_failure("/home/u/apps/corvexiaclientsos/bin", EACCES);
        note_launch_failure("/tmp/corvexialite_7.tar.gz", ENOENT);  // a clean-up after it
        note_launch_room_failure(RoomShortage{"/home/u/apps", 3000000, 1000});
        const LaunchFailure& f = launch_failure();
        end_with(f.noted && f.path == "/home/u/apps/corvexiaclientsos/bin" && f.error == EACCES &&
                 f.room_needed == 0 && f.room_free == 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LaunchFailure, ARoomShortageKeepsItsCounts) {
  EXPECT_EXIT(
      {
        note_launch_room_failure(RoomShortage{"/home/u/apps", 3000000, 1000});
        note_launch_failure("/home/u/apps/corvexiaclientsos", ENOSPC);
        const LaunchFailure& f = launch_failure();
        end_with(f.noted && f.path == "/home/u/apps" && f.error == ENOSPC &&
                 f.room_needed == 3000000 && f.room_free == 1000);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
