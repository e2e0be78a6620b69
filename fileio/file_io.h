// file_io.h -- file descriptors with one owner, and reads and writes that finish their job.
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

  /// Gives up ownership: returns the descriptor, which the caller (or whatever it hands it to)
  /// must close, and leaves this object empty.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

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
