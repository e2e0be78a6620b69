// launch_failure.cc -- keeps the first failure of a launch for the notice at its end.
// SPDX-License-Identifier: MIT
#include "launch_state/launch_state.h"

#include <cerrno>

namespace {

// Built on first use, not before main: the launch has no other static state to order it with.
LaunchFailure& record() {
  static LaunchFailure failure;
  return failure;
}

}  // namespace

void note_launch_failure(const std::string& path, int error) {
  LaunchFailure& failure = record();
  if (failure.noted) return;
  failure.noted = true;
  failure.path = path;
  failure.error = error;
}

void note_launch_room_failure(const RoomShortage& shortage) {
  LaunchFailure& failure = record();
  if (failure.noted) return;
  note_launch_failure(shortage.folder, ENOSPC);
  failure.room_needed = shortage.needed;
  failure.room_free = shortage.available;
}

const LaunchFailure& launch_failure() { return record(); }
