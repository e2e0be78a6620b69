// payload.cc -- copies the payload out of the running launcher file into the temporary archive.
// SPDX-License-Identifier: MIT
#include "launcher/launcher.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

// The record sits alone in its own section inside the read-write segment; the packaging tool
// finds it through the section header table and writes the payload length there.
__attribute__((section(".tgzfile"), used, aligned(8))) volatile std::uint64_t tgzfile_size = 0;

namespace {

constexpr std::size_t kCopyBufferSize = 4096;
constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

// Owns one file descriptor. Close() reports the result; the destructor is only the fallback.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  /// Closes the descriptor; returns 0, or -1 when close() failed. Safe to call twice.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// read() that retries when a signal interrupts it; returns what read() returns.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all `count` bytes, looping over short writes and signals. A write that stores nothing
// or fails ends it: returns 0 when everything was written, -1 otherwise.
int write_all(int fd, const unsigned char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int extract_payload(const std::string& tgz_path) {
  // Opened by path, not through the link, so that the file read is the one the link named.
  const std::string self = read_self_path();
  UniqueFd elf(self.empty() ? -1 : ::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!elf.valid()) {
    std::puts("[ERROR] open elf file failed");
    return -1;
  }

  // O_EXCL: a file, folder or symbolic link of that name (left by another launcher, or planted)
  // makes the creation fail, so nothing existing is ever written through.
  UniqueFd tgz(::open(tgz_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!tgz.valid()) {
    std::puts("[ERROR] open targz file failed");
    return -1;
  }

  const std::uint64_t size = tgzfile_size;  // one volatile read; the record never changes
  if (size == 0) {
    std::printf("[ERROR file size not set\n]");
    tgz.Close();
    ::unlink(tgz_path.c_str());
    return -1;
  }

  // A record beyond the file's size makes this lseek fail and leaves the position at the start;
  // the reads then run dry before the count is reached, which the loop reports.
  if (size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    ::lseek(elf.get(), -static_cast<off_t>(size), SEEK_END);
  }

  unsigned char buffer[kCopyBufferSize] = {};
  std::uint64_t copied = 0;
  while (copied < size) {
    const std::uint64_t remaining = size - copied;
    const std::size_t chunk =
        remaining < kCopyBufferSize ? static_cast<std::size_t>(remaining) : kCopyBufferSize;
    const ssize_t n = read_some(elf.get(), buffer, chunk);
    if (n <= 0) {
      std::puts("[ERROR] read elf file failed");
      break;
    }
    if (write_all(tgz.get(), buffer, static_cast<std::size_t>(n)) != 0) {
      std::puts("[ERROR] write tar.gz file failed");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }

  elf.Close();
  // close() is where a delayed write error (quota, network file system) shows up last.
  if (tgz.Close() != 0 && copied == size) {
    std::puts("[ERROR] write tar.gz file failed");
    copied = 0;
  }
  if (copied == size) return 0;
  ::unlink(tgz_path.c_str());
  return -1;
}
