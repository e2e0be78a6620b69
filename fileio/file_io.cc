// file_io.cc -- file descriptors with one owner and room for them, and reads and writes that
// finish their job.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Wraps POSIX descriptor calls so that a short transfer or an interrupted call is carried on, not
// handed to the caller. The read and write loops borrow a plain descriptor and never close it;
// closing is left to its owner. Failures come back as -1 with the reason in errno, which
// error_text can put into words.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Emptied even when close() failed: Linux has freed the number by then, and a second close could
  // hit a file opened since.
  fd_ = -1;
  return rc;
}

RaisedFileLimit::RaisedFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  saved_ = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  raised_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

RaisedFileLimit::~RaisedFileLimit() {
  struct rlimit limit {};
  if (!raised_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

long long read_full(int fd, void* buffer, std::size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

int pread_exact(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      // A read that returns 0 leaves errno alone, so an older error would pass for the cause.
      errno = 0;
      return -1;
    }
    out += n;
    // pread does not move the file position: after 60 of 100 bytes at offset 50, the next call
    // asks for 40 at 110.
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all(int fd, const void* data, std::size_t count) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd, in, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {  // nothing stored and no error: the device is full
      errno = ENOSPC;
      return -1;
    }
    in += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const void* data, std::size_t count, std::uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, in, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      // As in write_all, a zero result sets no errno, and looping on it might never end.
      errno = ENOSPC;
      return -1;
    }
    in += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string error_text(int error) {
  if (error == 0) return "file ends early";
  return std::strerror(error);
}
