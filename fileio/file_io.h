// file_io.h -- file descriptors with one owner, reads and writes that finish their job, and the
// record of what made a launch fail.
// SPDX-License-Identifier: MIT
#ifndef FILEIO_FILE_IO_H_
#define FILEIO_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// Owns one file descriptor. Close() reports the result; the destructor is only the fallback.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  /// Closes the descriptor; returns 0, or -1 with errno set when close() failed. Safe to call
  /// twice (the second call returns 0).
  int Close();

 private:
  int fd_ = -1;
};

// ---- the launch's failure ---------------------------------------------------------------------
//
// The code that meets a failure deep inside a launch step prints its line and returns; the
// notice that tells the user on the desktop is sent at the end of the launch, so the path and the
// reason are kept here until then.

/// What stopped the launch: the path it could not use (empty when no file was involved) and the
/// errno of the call that failed (0 when a file's content was at fault, not a call).
struct LaunchFailure {
  bool noted = false;
  std::string path;
  int error = 0;
};

/// Keeps `path` and `error` as the launch's failure unless one is kept already: a launch ends at
/// its first failure, and what fails after it (clean-up) is a consequence, not the cause.
void note_launch_failure(const std::string& path, int error);

/// The failure that note_launch_failure kept; `noted` is false while there is none.
const LaunchFailure& launch_failure();

/// Reads up to `count` bytes into `buffer`, looping over short reads and signals until `count`
/// bytes came or the file ended. Returns the number of bytes read, or -1 with errno set.
long long read_full(int fd, void* buffer, std::size_t count);

/// Reads exactly `count` bytes at `offset`. Returns 0; -1 with errno set on a failed read, or
/// with errno 0 when the file ends first.
int pread_exact(int fd, void* buffer, std::size_t count, std::uint64_t offset);

/// Writes all `count` bytes, looping over short writes and signals. Returns 0, or -1 with errno
/// set (ENOSPC when a write stored nothing).
int write_all(int fd, const void* data, std::size_t count);

/// Writes all `count` bytes at `offset`. Returns 0, or -1 with errno set.
int pwrite_all(int fd, const void* data, std::size_t count, std::uint64_t offset);

/// The text of `error` as strerror gives it; "file ends early" for 0 (see pread_exact).
std::string error_text(int error);

#endif  // FILEIO_FILE_IO_H_
