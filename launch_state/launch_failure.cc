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

void note_launch_refusal(LaunchRefusal refusal, const std::string& path,
                         const std::vector<std::string>& files, std::size_t more_files) {
  LaunchFailure& failure = record();
  if (failure.noted) return;
  note_launch_failure(path, 0);
  failure.refusal = refusal;
  failure.files = files;
  failure.more_files = more_files;
}

const LaunchFailure& launch_failure() { return record(); }
