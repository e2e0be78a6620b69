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
// Protocol: a launch holds an exclusive flock on the lock file of its launcher file, then on the
// one of the folder that holds it, always in that order (so that no two launches wait for each
// other), from before its copy-out until it ends. The kernel drops the locks when the process
// ends, however it ends. Anyone who can open a file can flock it, and others can open the
// launcher file and its folder: so the lock files lie in the lock folder, "corvexia-launch" in
// $XDG_RUNTIME_DIR (else in /run/user/UID, else in $XDG_CACHE_HOME or ~/.cache), a folder of this
// user's that nobody else can write, and are named after the device and inode number of what
// they stand for: "<st_dev>-<st_ino>.lock", in decimal. A lock file whose lock is free belongs
// to no launch and may be removed by any launch; one that waited for a lock checks afterwards
// that its file still has the name, and takes the lock again on the file that has it if not.
// A flock belongs to the open file, which a forked child shares: the launch's children (the
// desktop step's commands, a notice) drop their share as they are forked, so that none of them,
// running a moment longer than the launch, holds it back from the next launch.
#include "launcher/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"

namespace {

// The lock folder and its files (see the protocol above).
constexpr char kLockFolder[] = "corvexia-launch";
constexpr char kRunFolder[] = "/run/user/";  // where logind makes $XDG_RUNTIME_DIR
constexpr char kCacheFolder[] = "/.cache";   // below $HOME, when $XDG_CACHE_HOME is not set
constexpr char kLockSuffix[] = ".lock";
constexpr mode_t kLockFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;
// Times a lock is taken again when sweeps keep removing its file while the launch waits.
constexpr int kLockTries = 100;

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

// In a child of fork(): gives up the child's share of the locks. Only close(), which is safe
// between fork and exec.
void drop_locks_in_child() {
  for (UniqueFd* lock : {&launcher_lock(), &folder_lock()}) {
    const int fd = lock->Release();
    if (fd >= 0) ::close(fd);
  }
}

bool& awaited_launch_installed() {
  static bool installed = false;
  return installed;
}

// kTakenAfterEnded: a lock waited for whose taker was gone by the time it was asked: a launch that
// was just ending, or the children of one that had ended.
enum class Lock { kTaken, kTakenAfterWaiting, kTakenAfterEnded, kNone };

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The text of a file of /proc, whose size stat does not tell; empty when it can't be read.
std::string read_proc_file(const std::string& path) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  std::string text;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[4096];
  long long n = 0;
  while (text.size() < kLimit && (n = read_full(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The process that took the flock now held on the open file `fd`, as /proc/locks names it: its
// pid; 0 when it has ended (what holds the lock then is a child that it forked, a moment before
// the child drops its share), or when nothing holds it any more; -1 when that can't be told.
pid_t lock_taker(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const std::unique_ptr<std::FILE, FileCloser> locks(std::fopen("/proc/locks", "re"));
  if (!locks) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get()) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" for its type.
    char type[16] = {};
    int pid = -1;
    unsigned major_id = 0;
    unsigned minor_id = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", type, &pid, &major_id, &minor_id,
                    &inode) != 5 ||
        std::strcmp(type, "FLOCK") != 0) {
      continue;
    }
    if (major_id == major(st.st_dev) && minor_id == minor(st.st_dev) && inode == st.st_ino) {
      // The file keeps the taker's pid after it has ended (so /proc/locks shows it, outside a
      // pid namespace of its own).
      return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH ? 0 : pid;
    }
  }
  return 0;
}

// When the process `pid` started, on the realtime clock, a second early at most: the kernel
// counts from boot, and the boot time it gives is in whole seconds. False when unknown.
bool process_start(pid_t pid, timespec* start) {
  const std::string stat_text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type name_end = stat_text.rfind(')');
  const std::string boot_text = read_proc_file("/proc/stat");
  const std::string::size_type btime = boot_text.find("\nbtime ");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (name_end == std::string::npos || btime == std::string::npos || ticks <= 0) return false;
  // After the name: state, then 18 more fields before the start time, the 22nd field.
  unsigned long long started = 0;
  if (std::sscanf(stat_text.c_str() + name_end + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                  "%llu",
                  &started) != 1) {
    return false;
  }
  const long long boot = std::atoll(boot_text.c_str() + btime + 7);
  start->tv_sec = static_cast<time_t>(boot + static_cast<long long>(started / ticks) - 1);
  start->tv_nsec = 0;
  return true;
}

// The launch that held a lock this one had to wait for: when it started (`known` false when that
// could not be told).
struct Awaited {
  bool known = false;
  timespec start{};
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder open as `fd` is a folder of this user's that nobody else can write: what
// is made in it is this user's alone.
bool own_private_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the lock folder below `base` (an absolute folder of this user's that nobody else can
// write), made when missing; with `make_base`, `base` is made too (0700, as the XDG rule makes the
// folders it needs). Invalid when there is no such folder.
UniqueFd open_lock_folder_in(const std::string& base, bool make_base) {
  if (base.empty() || base[0] != '/') return UniqueFd();
  if (make_base) static_cast<void>(::mkdir(base.c_str(), kLockFolderMode));
  const UniqueFd parent(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || !own_private_folder(parent.get())) return UniqueFd();
  static_cast<void>(::mkdirat(parent.get(), kLockFolder, kLockFolderMode));
  UniqueFd folder(
      ::openat(parent.get(), kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || !own_private_folder(folder.get())) return UniqueFd();
  return folder;
}

// The lock folder: in $XDG_RUNTIME_DIR, which the session gives each user and empties at its end;
// without one (a login that made none, a sudo that kept another user's), in the folder logind
// makes for it, else in the user's cache folder. Invalid when none can be had.
UniqueFd open_lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  UniqueFd folder = open_lock_folder_in(runtime != nullptr ? runtime : "", false);
  if (!folder.valid())
    folder = open_lock_folder_in(kRunFolder + std::to_string(::geteuid()), false);
  if (folder.valid()) return folder;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return open_lock_folder_in(cache, true);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return UniqueFd();
  return open_lock_folder_in(home + std::string(kCacheFolder), true);
}

// The name of the lock file of the file or folder `st`.
std::string lock_name(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + kLockSuffix;
}

// True for the names of lock files: digits, "-", digits, kLockSuffix.
bool is_lock_name(const std::string& name) {
  const std::size_t suffix = sizeof kLockSuffix - 1;
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kLockSuffix) != 0) {
    return false;
  }
  const std::string stem = name.substr(0, name.size() - suffix);
  const std::string::size_type dash = stem.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == stem.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (i != dash && (stem[i] < '0' || stem[i] > '9')) return false;
  }
  return true;
}

// Takes an exclusive flock on the lock file `name` of the lock folder `dir_fd` (made when
// missing), waiting while another launch holds it; the descriptor then goes to `holder`.
// kTakenAfterWaiting when a launch that still ran held it (`awaited` then says when it started);
// kTakenAfterEnded when its taker was gone once asked (a launch that was ending, or only its
// children held it a moment longer). kNone when the file can't be made or opened, is no file of
// this user's, or the file system has no such locks (ENOLCK, EINVAL, EBADF where flock is done
// with fcntl).
Lock hold_lock(int dir_fd, const std::string& name, UniqueFd& holder, Awaited* awaited) {
  Lock result = Lock::kTaken;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         kLockFileMode));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid()) {
      return Lock::kNone;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return Lock::kNone;
      if (result == Lock::kTaken) {  // the first launch waited for is the one that counts
        const pid_t taker = lock_taker(fd.get());
        result = taker == 0 ? Lock::kTakenAfterEnded : Lock::kTakenAfterWaiting;
        awaited->known = taker > 0 && process_start(taker, &awaited->start);
      }
      int status = 0;
      while ((status = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (status != 0) return Lock::kNone;
    }
    // A sweep removes a lock file whose lock it could take, which a launch that waited for the
    // file (and so did not hold it yet) cannot prevent: a lock on a file without its name keeps
    // nobody out, so the lock is taken again, on the file that has the name now.
    struct stat by_name {};
    if (::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(by_name, opened)) {
      holder = std::move(fd);
      return result;
    }
  }
  return Lock::kNone;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes from the lock folder `dir_fd` the lock files that no launch holds, but for `keep`: one
// is left for each launcher file and folder ever started, and the cache folder outlives sessions.
void sweep_abandoned_locks(int dir_fd, const std::string& keep_a, const std::string& keep_b) {
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != keep_a && name != keep_b && is_lock_name(name)) {
      static_cast<void>(remove_if_abandoned(dir_fd, name.c_str()));
    }
  }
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
  static_cast<void>(::pthread_atfork(nullptr, nullptr, drop_locks_in_child));
  const UniqueFd locks = open_lock_folder();
  // Nowhere that only this user can reach: no locks, as on a file system without them.
  if (!locks.valid()) return 0;
  Awaited awaited;
  Lock own = Lock::kNone;
  std::string own_name;
  struct stat file {};
  if (::stat(launcher_path.c_str(), &file) == 0) {
    own_name = lock_name(file);
    own = hold_lock(locks.get(), own_name, launcher_lock(), &awaited);
  }
  // The folder as the unpack finds it.
  const std::string::size_type separator = launcher_path.find_last_of("/\\");
  std::string folder_name;
  struct stat folder {};
  if (separator != std::string::npos &&
      ::stat((launcher_path.substr(0, separator) + "/").c_str(), &folder) == 0) {
    folder_name = lock_name(folder);
    Awaited ignored;
    static_cast<void>(hold_lock(locks.get(), folder_name, folder_lock(), &ignored));
  }
  sweep_abandoned_locks(locks.get(), own_name, folder_name);
  const bool waited = own == Lock::kTakenAfterWaiting || own == Lock::kTakenAfterEnded;
  if (!waited || !have_start || separator == std::string::npos) return 0;

  // The launch waited for wrote the bundle's entry after it started (so after this one started,
  // when its start is unknown) when it got through its unpack to the desktop step. A launch of
  // another launcher file in the folder may have written it since: then the bundle is installed
  // as well, by the file the user started last.
  const std::string entry =
      bundle_file(launcher_path.substr(0, separator) + "/" + kBundleFolder, kTemplateFile);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 &&
      not_before(st.st_ctim, awaited.known ? awaited.start : start)) {
    awaited_launch_installed() = true;
    return 0;
  }
  // A taker that was gone when asked may have been a launch's child, the launch having ended
  // before this one started: nothing was awaited, and this launch installs.
  if (own == Lock::kTakenAfterEnded) return 0;
  std::puts("[ERROR] an earlier start of this launcher file failed");
  return -1;
}

void wait_for_launches_in(const std::string& folder) {
  static_cast<void>(::pthread_atfork(nullptr, nullptr, drop_locks_in_child));
  const UniqueFd locks = open_lock_folder();
  struct stat st {};
  if (!locks.valid() || ::stat((folder + "/").c_str(), &st) != 0) return;
  Awaited ignored;
  static_cast<void>(hold_lock(locks.get(), lock_name(st), folder_lock(), &ignored));
}

bool installed_by_awaited_launch() { return awaited_launch_installed(); }
