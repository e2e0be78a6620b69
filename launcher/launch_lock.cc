// launch_lock.cc -- launches that overlap run one after the other: those of one launcher file,
// and those of launcher files that share a folder, and so a bundle folder.
// SPDX-License-Identifier: MIT
//
// A user who double-clicks twice, or clicks again because nothing seems to happen, starts the
// same launcher file while its first launch still unpacks. The later starts wait for the first
// and, when it installed the bundle, end quietly: the first one opens the folder and tells about
// any failure, once. Two launcher files in one folder unpack into the same bundle folder, so the
// second waits for the first and then installs its own bundle.
//
// Protocol: a launch holds an exclusive flock on its launcher file, then one on the folder that
// holds it, always in that order (so that no two launches wait for each other), from before its
// copy-out until it ends. The kernel drops the locks when the process ends, however it ends.
#include "launcher/launcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fileio/file_io.h"

namespace {

// What the desktop step rewrites, after the unpack, on every launch that gets that far.
constexpr char kBundleEntry[] = "corvexiaclientsos/corvexia.desktop";

// The descriptors that hold the locks. They live as long as the process: the locks then end
// with it, and not one step earlier.
UniqueFd& launcher_lock() {
  static UniqueFd lock;
  return lock;
}

UniqueFd& folder_lock() {
  static UniqueFd lock;
  return lock;
}

bool& awaited_launch_installed() {
  static bool installed = false;
  return installed;
}

enum class Lock { kTaken, kTakenAfterWaiting, kNone };

// Opens `path` read-only with `flags` and takes an exclusive flock on it, waiting while another
// launch holds it; the descriptor then goes to `holder`. kNone when the file can't be opened or
// the file system has no such locks (ENOLCK, EINVAL, EBADF where flock is done with fcntl).
Lock hold_lock(const std::string& path, int flags, UniqueFd& holder) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
  if (!fd.valid()) return Lock::kNone;
  Lock result = Lock::kTaken;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Lock::kNone;
    result = Lock::kTakenAfterWaiting;
    int status = 0;
    while ((status = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (status != 0) return Lock::kNone;
  }
  holder = std::move(fd);
  return result;
}

bool not_before(const timespec& time, const timespec& start) {
  return time.tv_sec > start.tv_sec ||
         (time.tv_sec == start.tv_sec && time.tv_nsec >= start.tv_nsec);
}

}  // namespace

int wait_for_overlapping_launches(const std::string& launcher_path) {
  // File systems stamp times from the coarse clock: read from it, the start is never later than
  // the ctime of a file changed after it.
  timespec start{};
  const bool have_start = ::clock_gettime(CLOCK_REALTIME_COARSE, &start) == 0;

  if (launcher_path.empty()) return 0;  // no locks to take; the copy-out reports it
  const Lock own = hold_lock(launcher_path, 0, launcher_lock());
  // The folder as the unpack finds it.
  const std::string::size_type separator = launcher_path.find_last_of("/\\");
  if (separator != std::string::npos) {
    static_cast<void>(
        hold_lock(launcher_path.substr(0, separator) + "/", O_DIRECTORY, folder_lock()));
  }
  if (own != Lock::kTakenAfterWaiting || !have_start || separator == std::string::npos) return 0;

  // The launch waited for wrote the bundle's entry after this one started when it got through
  // its unpack to the desktop step. A launch of another launcher file in the folder may have
  // written it since: then the bundle is installed as well, by the file the user started last.
  const std::string entry = launcher_path.substr(0, separator) + "/" + kBundleEntry;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 && not_before(st.st_ctim, start)) {
    awaited_launch_installed() = true;
    return 0;
  }
  std::puts("[ERROR] an earlier start of this launcher file failed");
  return -1;
}

bool installed_by_awaited_launch() { return awaited_launch_installed(); }
