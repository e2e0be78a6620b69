// launch_failure.cc -- keeps the first failure of a launch for the notice at its end, and shows
// the paths of failures as the user knows them.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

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

void note_launch_room_failure(const std::string& folder, std::uint64_t needed,
                              std::uint64_t available) {
  LaunchFailure& failure = record();
  if (failure.noted) return;
  note_launch_failure(folder, ENOSPC);
  failure.room_needed = needed;
  failure.room_free = available;
}

const LaunchFailure& launch_failure() { return record(); }

std::string without_dot_folders(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, "/./") == 0) {
      ++i;  // "/." goes, the "/" after it stays
      continue;
    }
    out += path[i];
  }
  return out;
}

std::string printable_path(const std::string& path) {
  std::string text = without_dot_folders(path);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}
