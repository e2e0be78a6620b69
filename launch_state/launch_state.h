// launch_state.h -- what the steps of one launch hand each other besides their arguments: the
// failure that ends it, the signal that asks it to stop, where its payload is read, and how far
// its unpacking has come.
// SPDX-License-Identifier: MIT
//
// The steps take read-only strings and return 0 or -1, so that main reads as the list of steps.
// What one step learns and the steps of other layers need later goes through this header:
//
//   state                 written by                              read by
//   the launch's failure  the code that meets it                  main's notice at the end
//                         (note_launch_failure; a room shortage:  (notify_launch_failure)
//                         note_launch_room_failure)
//   a stop request        the handler of SIGTERM, SIGHUP, SIGINT  the copy-out, the unpacking and
//                         (catch_stop_signals)                    the staging as they go; main at
//                                                                 the end (end_by_stop_signal)
//   the payload's place   the copy-out (note_payload_in_place;    unpack_bundle; the unpacking
//                         the copy that runs beside the           before the new tree goes in, and
//                         unpacking: note_payload_copy)           main at the end, wait for the
//                                                                 copy (finish_payload_copy)
//   the progress          the unpacking, on its worker threads    the progress display, on a
//                         (note_unpack_progress)                  thread of its own
//
// What a step tells only the code beside it stays with that step (desktop_copy_left_out,
// installed_by_awaited_launch). Each state here is process-wide and made on first use (nothing of
// it runs before main). The stop request and the progress are read across threads, through
// atomics; the rest belongs to the launch's main thread.
#ifndef LAUNCH_STATE_LAUNCH_STATE_H_
#define LAUNCH_STATE_LAUNCH_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/file_io.h"  // RoomShortage

// ---- the launch's failure ---------------------------------------------------------------------
//
// The code that meets a failure deep inside a launch step prints its line and returns; the
// notice that tells the user on the desktop is sent at the end of the launch, so the path and the
// reason are kept here until then.

/// What stopped the launch: the path it could not use (empty when no file was involved) and the
/// errno of the call that failed (0 when a file's content was at fault, not a call). When a
/// folder was found to have too little room before anything was written to it, `path` is that
/// folder, `error` is ENOSPC, and the two counts say how many bytes were needed and were free.
/// Why the unpacking refused a payload before anything was written, when it did.
enum class LaunchRefusal {
  kNone,
  kMissingFile,  ///< `path` is a file the launch needs, which the payload lacks
  kNotOwn,       ///< `path`, outside the bundle folder, is not the launch's own to replace
  kUsersFiles,   ///< the folder `path`, which the new version replaces, holds `files` of the user's
};

struct LaunchFailure {
  bool noted = false;
  std::string path;
  int error = 0;
  std::uint64_t room_needed = 0;  // 0 unless room was checked and found short
  std::uint64_t room_free = 0;
  LaunchRefusal refusal = LaunchRefusal::kNone;
  std::vector<std::string> files;  // kUsersFiles: some of them
  std::size_t more_files = 0;      // kUsersFiles: how many more
};

/// Keeps `path` and `error` as the launch's failure unless one is kept already: a launch ends at
/// its first failure, and what fails after it (clean-up) is a consequence, not the cause.
void note_launch_failure(const std::string& path, int error);

/// Keeps, as note_launch_failure does, that the unpacking refused the payload for `refusal` at
/// `path` (with the user's `files`, and `more_files` beyond them, for kUsersFiles).
void note_launch_refusal(LaunchRefusal refusal, const std::string& path,
                         const std::vector<std::string>& files, std::size_t more_files);

/// Keeps, as note_launch_failure does, that the folder of `shortage` had too little room for what
/// was to be written there (ENOSPC, before anything was written), with its counts.
void note_launch_room_failure(const RoomShortage& shortage);

/// The failure that note_launch_failure kept; `noted` is false while there is none.
const LaunchFailure& launch_failure();

// ---- a launch asked to stop -----------------------------------------------------------------
//
// SIGTERM (a logout, kill), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) in the middle of an
// unpacking would leave a half-written tree and the temporary files behind. Once caught, they only
// ask the launch to stop: the long steps look at stop_signal() as they go, fail, and remove what
// they made, and the launch then ends as the signal would have ended it.

/// Catches SIGTERM, SIGHUP and SIGINT from now on (one that the process was started with ignored,
/// as nohup does, stays ignored). Interrupted calls restart.
void catch_stop_signals();

/// The signal that asked the launch to stop, or 0.
int stop_signal();

/// When a signal asked the launch to stop, ends the process by that signal, with its default
/// action, as it would have ended without being caught; otherwise returns.
void end_by_stop_signal();

// ---- where the payload is read ----------------------------------------------------------------
//
// The unpacking reads the payload where it lies, at the end of the launcher file, while the
// copy-out fills the temporary archive on a thread of its own (where no thread can be had, the
// copy comes first and is read instead). A "/tmp" without room for the copy (a tmpfs in memory,
// smaller than the bundle) does not stop the launch: the archive is then left empty.

/// The payload read in place: the launcher file open as `fd`, and the payload's `offset` and
/// `size` in it. `fd` is -1 while the payload is not read in place.
struct PayloadInPlace {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// Keeps that the payload is to be read in place; takes over the descriptor `fd`, which stays
/// open until the process ends (a descriptor noted earlier is closed).
void note_payload_in_place(int fd, std::uint64_t offset, std::uint64_t size);

/// What note_payload_in_place kept.
const PayloadInPlace& payload_in_place();

/// Keeps that a copy of the payload into the temporary archive runs while the unpacking reads the
/// payload in place: `finish` waits for it to end and returns 0 when the archive holds the payload
/// (or was left empty for want of room, or the copy was stopped by a stop signal), -1 after
/// printing the copy's own failure line.
void note_payload_copy(int (*finish)());

/// Waits for the copy that note_payload_copy kept, once, and returns what its `finish` returned;
/// the same on every later call. 0 when no copy runs.
int finish_payload_copy();

// ---- the launch's progress --------------------------------------------------------------------
//
// The unpacking runs on worker threads and knows how far it has come; the display that tells the
// user runs on a thread of its own and looks now and then. What passes between them is two
// numbers.

/// How far the unpacking has come: `done` of `total` archive bytes. Cheap, thread-safe
/// (relaxed atomics); called by the unpacking as bytes are decoded. Parts decoded in parallel may
/// report out of order: the larger `done` is kept.
void note_unpack_progress(std::uint64_t done, std::uint64_t total);

/// What note_unpack_progress kept: the largest `done` and the last `total`, both 0 before the
/// first call. The two are read one after the other, not together; a launch unpacks one archive,
/// whose total does not change.
struct UnpackProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

/// The unpacking's progress as note_unpack_progress kept it; any thread may ask.
UnpackProgress unpack_progress();

#endif  // LAUNCH_STATE_LAUNCH_STATE_H_
