// payload.cc -- copies the payload out of the running launcher file into the temporary archive.
// SPDX-License-Identifier: MIT
#include "launcher/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "fileio/file_io.h"
#include "launch_state/launch_state.h"

// The record sits alone in its own section inside the read-write segment; the packaging tool
// finds it through the section header table and writes the payload length there.
__attribute__((section(".tgzfile"), used, aligned(8))) volatile std::uint64_t tgzfile_size = 0;

namespace {

constexpr std::size_t kCopyBufferSize = 4096;
// One copy_file_range call asks for at most this much, so that a stop signal is seen soon.
constexpr std::uint64_t kMaxKernelCopy = std::uint64_t{64} << 20;

// Errors of a write that say the file system, a quota or a limit has no room for the copy.
bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Copies up to `size` bytes from the position of `from` to the position of `to` with
// copy_file_range, advancing both positions. Returns the bytes copied: all of them, or fewer
// when a call failed or copied nothing (which the caller's loop then meets itself).
std::uint64_t copy_in_kernel(int from, int to, std::uint64_t size) {
  std::uint64_t copied = 0;
  while (copied < size) {
    const std::uint64_t want = std::min(size - copied, kMaxKernelCopy);
    const ssize_t n =
        ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(want), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, a full disk, the end of the file
    copied += static_cast<std::uint64_t>(n);
    if (stop_signal() != 0) break;
  }
  return copied;
}

// How a copy ended.
enum class CopyEnd {
  kWhole,    // every byte copied
  kRead,     // a read failed, or the file ended before the payload did
  kWrite,    // a write failed
  kRoom,     // a write found no room (ENOSPC, EDQUOT, EFBIG)
  kStopped,  // a stop signal came
};

struct CopyResult {
  CopyEnd end = CopyEnd::kWhole;
  std::uint64_t copied = 0;
  int error = 0;  // of the failed call; 0 for a file that ends early
};

// Copies `size` bytes from the position of `from` to the position of `to`: the kernel moves them
// from file to file, without a trip through this process. Where it can't (an old kernel, a file
// system that refuses, a first call that copies nothing) or stops early, a read/write loop goes on
// from the same position, and tells a failed read from a failed write.
CopyResult copy_payload(int from, int to, std::uint64_t size) {
  CopyResult result;
  result.copied = copy_in_kernel(from, to, size);
  unsigned char buffer[kCopyBufferSize] = {};
  while (result.copied < size) {
    if (stop_signal() != 0) {
      result.end = CopyEnd::kStopped;  // the launch ends by the signal: the copy goes
      return result;
    }
    const std::uint64_t remaining = size - result.copied;
    const std::size_t chunk =
        remaining < kCopyBufferSize ? static_cast<std::size_t>(remaining) : kCopyBufferSize;
    const long long n = read_full(from, buffer, chunk);
    if (n <= 0) {
      result.end = CopyEnd::kRead;
      result.error = n < 0 ? errno : 0;  // 0: the file ends before its payload does
      return result;
    }
    if (write_all(to, buffer, static_cast<std::size_t>(n)) != 0) {
      result.error = errno;
      result.end = out_of_room(result.error) ? CopyEnd::kRoom : CopyEnd::kWrite;
      return result;
    }
    result.copied += static_cast<std::uint64_t>(n);
  }
  return result;
}

// Prints the line of a copy that failed (kRead or kWrite) and notes it for the notice.
void report_copy_failure(const CopyResult& result, const std::string& self,
                         const std::string& tgz_path) {
  if (result.end == CopyEnd::kRead) {
    note_launch_failure(self, result.error);
    std::puts("[ERROR] read elf file failed");
  } else {
    note_launch_failure(tgz_path, result.error);
    std::puts("[ERROR] write tar.gz file failed");
  }
}

// The copy that runs on a thread of its own beside the unpacking, which reads the payload where it
// lies meanwhile. Made by extract_payload, destroyed once the thread has ended (not at exit: the
// thread must never meet its descriptors closed under it).
struct CopyAlongside {
  UniqueFd elf;  // positioned at the payload
  UniqueFd tgz;
  std::uint64_t size = 0;
  std::string self;
  std::string tgz_path;
  pthread_t thread{};
  CopyResult result;
};
CopyAlongside* g_alongside = nullptr;

void* copy_alongside_main(void* arg) {
  CopyAlongside& copy = *static_cast<CopyAlongside*>(arg);
  copy.result = copy_payload(copy.elf.get(), copy.tgz.get(), copy.size);
  return nullptr;
}

// finish_payload_copy's work: waits for the thread and settles the archive as extract_payload
// would have. Returns 0 or -1 (its line printed).
int finish_copy_alongside() {
  const std::unique_ptr<CopyAlongside> ended(g_alongside);
  g_alongside = nullptr;
  CopyAlongside& copy = *ended;
  pthread_join(copy.thread, nullptr);  // only the thread used the object meanwhile
  copy.elf.Close();
  CopyResult& result = copy.result;
  // No room for the copy after all: the archive stays empty, the sign that the launch runs, as
  // where "/tmp" had no room from the start. The unpacking read the payload in place anyway.
  if (result.end == CopyEnd::kRoom && ::ftruncate(copy.tgz.get(), 0) == 0) {
    copy.tgz.Close();
    return 0;
  }
  if (result.end == CopyEnd::kWhole) {
    // close() is where a delayed write error (quota, network file system) shows up last.
    if (copy.tgz.Close() == 0) return 0;
    result.end = CopyEnd::kWrite;
    result.error = errno;
  }
  copy.tgz.Close();
  if (result.end != CopyEnd::kStopped) report_copy_failure(result, copy.self, copy.tgz_path);
  ::unlink(copy.tgz_path.c_str());
  // A stop is the unpacking's to report: the launch ends by the signal.
  return result.end == CopyEnd::kStopped ? 0 : -1;
}

}  // namespace

int extract_payload(const std::string& tgz_path) {
  // Opened by path, not through the link, so that the file read is the one the link named.
  const std::string self = read_self_path();
  UniqueFd elf(self.empty() ? -1 : ::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!elf.valid()) {
    note_launch_failure(self, errno);
    std::puts("[ERROR] open elf file failed");
    discard_temp_archive(tgz_path);
    return -1;
  }

  // Only a new name: a file, folder or symbolic link of that name (left by another launcher, or
  // planted) makes the creation fail, so nothing existing is ever written through. The archive
  // is locked before it has its name, which tells other launches that this one runs. Without a
  // name (every one that the claim tried was taken) there is no archive.
  UniqueFd tgz;
  if (!tgz_path.empty()) {
    tgz = UniqueFd(open_temp_archive(tgz_path));
    if (!tgz.valid()) {
      note_launch_failure(tgz_path, errno);  // "/tmp" refuses new files
      std::puts("[ERROR] open targz file failed");
      return -1;
    }
    // Only now: a name that was taken has made this launch fail above, and left the file alone.
    sweep_stale_temp_files(tgz_path);
  }

  const std::uint64_t size = tgzfile_size;  // one volatile read; the record never changes
  if (size == 0) {
    std::printf("[ERROR file size not set\n]");
    if (tgz.valid()) {
      tgz.Close();
      ::unlink(tgz_path.c_str());
    }
    return -1;
  }

  // A record beyond the file's size makes this lseek fail and leaves the position at the start;
  // the reads then run dry before the count is reached, which the loop reports.
  off_t start = -1;
  if (size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    start = ::lseek(elf.get(), -static_cast<off_t>(size), SEEK_END);
  }

  // Names that others took do not stop the launch either: without an archive, the payload is
  // read in place as well.
  if (!tgz.valid()) {
    if (start < 0) {
      note_launch_failure(self, 0);  // the file ends before its payload does
      std::puts("[ERROR] read elf file failed");
      return -1;
    }
    note_payload_in_place(elf.Release(), static_cast<std::uint64_t>(start), size);
    return 0;
  }

  // A "/tmp" without room for the copy (a tmpfs in memory, smaller than the bundle) does not
  // stop the launch: the payload is read where it lies, and the temporary archive stays empty,
  // only a sign that this launch runs. The same where the copy runs out of room on the way.
  const auto read_in_place = [&]() {
    if (::ftruncate(tgz.get(), 0) != 0) return false;
    note_payload_in_place(elf.Release(), static_cast<std::uint64_t>(start), size);
    return true;
  };
  if (start >= 0 && check_room(folder_of(tgz_path), size, nullptr) != 0 && read_in_place()) {
    return 0;
  }

  // The launch does not wait for the copy: it runs on a thread of its own while the unpacking
  // decodes the payload where it lies, through a second descriptor of the launcher file (its
  // reads never move the position the copy goes by). The unpacking waits for the copy
  // (finish_payload_copy) before the new tree goes in, so that a copy that fails still fails the
  // launch, with its own line, and nothing is installed. Where no thread can be started, the copy
  // is made first, as it always was.
  if (start >= 0) {
    UniqueFd reader(::fcntl(elf.get(), F_DUPFD_CLOEXEC, 0));
    if (reader.valid()) {
      auto* copy = new CopyAlongside;
      copy->size = size;
      copy->self = self;
      copy->tgz_path = tgz_path;
      copy->elf = std::move(elf);
      copy->tgz = std::move(tgz);
      g_alongside = copy;
      if (pthread_create(&copy->thread, nullptr, &copy_alongside_main, copy) == 0) {
        note_payload_in_place(reader.Release(), static_cast<std::uint64_t>(start), size);
        note_payload_copy(&finish_copy_alongside);
        return 0;
      }
      elf = std::move(copy->elf);
      tgz = std::move(copy->tgz);
      g_alongside = nullptr;
      delete copy;
    }
  }

  const CopyResult result = copy_payload(elf.get(), tgz.get(), size);
  if (result.end == CopyEnd::kRoom && start >= 0 && read_in_place()) return 0;
  if (result.end == CopyEnd::kRead || result.end == CopyEnd::kWrite ||
      result.end == CopyEnd::kRoom) {
    report_copy_failure(result, self, tgz_path);
  }
  std::uint64_t copied = result.copied;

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
