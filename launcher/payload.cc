// payload.cc -- copies the payload out of the running launcher file into the temporary archive.
// SPDX-License-Identifier: MIT
#include "launcher/launcher.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "fileio/file_io.h"

// The record sits alone in its own section inside the read-write segment; the packaging tool
// finds it through the section header table and writes the payload length there.
__attribute__((section(".tgzfile"), used, aligned(8))) volatile std::uint64_t tgzfile_size = 0;

namespace {

constexpr std::size_t kCopyBufferSize = 4096;
constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

}  // namespace

int extract_payload(const std::string& tgz_path) {
  // Opened by path, not through the link, so that the file read is the one the link named.
  const std::string self = read_self_path();
  UniqueFd elf(self.empty() ? -1 : ::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!elf.valid()) {
    note_launch_failure(self, errno);
    std::puts("[ERROR] open elf file failed");
    return -1;
  }

  // O_EXCL: a file, folder or symbolic link of that name (left by another launcher, or planted)
  // makes the creation fail, so nothing existing is ever written through.
  UniqueFd tgz(::open(tgz_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!tgz.valid()) {
    note_launch_failure(tgz_path, errno);  // EEXIST: another launch drew the same name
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
    const long long n = read_full(elf.get(), buffer, chunk);
    if (n <= 0) {
      note_launch_failure(self, n < 0 ? errno : 0);  // 0: the file ends before its payload does
      std::puts("[ERROR] read elf file failed");
      break;
    }
    if (write_all(tgz.get(), buffer, static_cast<std::size_t>(n)) != 0) {
      note_launch_failure(tgz_path, errno);
      std::puts("[ERROR] write tar.gz file failed");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }

  elf.Close();
  // close() is where a delayed write error (quota, network file system) shows up last.
  if (tgz.Close() != 0 && copied == size) {
    note_launch_failure(tgz_path, errno);
    std::puts("[ERROR] write tar.gz file failed");
    copied = 0;
  }
  if (copied == size) return 0;
  ::unlink(tgz_path.c_str());
  return -1;
}
