// locked_file.cc -- files that hold a lock while their process works on them, and the removal
// of such files whose process has ended.
// SPDX-License-Identifier: MIT
//
// flock locks belong to the open file description: they survive dup() and fork() and go when the
// last descriptor of it is closed, which the kernel does for a process that ends in any way,
// SIGKILL included. A lock that can be taken therefore tells that nobody works on the file; no
// age or timer is needed, and a process that is only stopped keeps its files.
#include "fileio/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

// Times a named file is made again when sweeps keep removing it before it is locked.
constexpr int kCreateTries = 10;

// Locks a file this process has just made. A file system without flock (some network file
// systems) leaves it unlocked: its files then cannot be locked by anyone, and remove_if_abandoned,
// which removes only what it could lock, leaves them alone.
void lock_new_file(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int open_nameless_locked(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return -1;
  lock_new_file(fd);
  return fd;
}

bool nameless_unsupported(int error) {
  // EISDIR: a kernel older than O_TMPFILE takes the flag for O_DIRECTORY alone.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int link_nameless_at(int fd, int dir_fd, const std::string& name) {
  // Through /proc: linking a descriptor by AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error == ENOENT && ::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  errno = error;
  return -1;
}

int link_nameless(int fd, const std::string& path) { return link_nameless_at(fd, AT_FDCWD, path); }

int create_locked_file(const std::string& path) {
  // The file has its name an instant before its lock, and a sweep that meets it then takes it
  // for an abandoned one. So the lock is waited for (a sweep holds it only while it checks and
  // removes the name), and the name is checked afterwards: if a sweep removed it, the file is
  // made again, which fails with EEXIST only when someone else has taken the name meanwhile.
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return -1;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Without flock on this file system nobody can lock the file, nor remove it as abandoned.
    if (locked != 0) return fd;
    struct stat by_name {};
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
        same_file(by_name, opened)) {
      return fd;
    }
    ::close(fd);  // a sweep removed it: nothing was written yet
  }
  errno = EEXIST;
  return -1;
}

UniqueFd open_own_file(int dir_fd, const char* name) {
  // Judged by name first, so that nothing that is not ours (a device, another user's file) is
  // ever opened; then again by the descriptor, in case the name changed in between.
  struct stat by_name {};
  if (::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode) ||
      by_name.st_uid != ::geteuid()) {
    return UniqueFd();
  }
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !same_file(by_name, opened) ||
      !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
    return UniqueFd();
  }
  return fd;
}

bool lock_if_free(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;  // EWOULDBLOCK: held; ENOLCK and the like: can't tell
  }
}

int unlink_if_same(int dir_fd, const char* name, int fd) {
  struct stat by_name {};
  struct stat opened {};
  if (::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &opened) != 0 ||
      !same_file(by_name, opened)) {
    return -1;
  }
  return ::unlinkat(dir_fd, name, 0);
}

int remove_if_abandoned(int dir_fd, const char* name) {
  const UniqueFd fd = open_own_file(dir_fd, name);
  // While this process holds the lock, no other sweeper removes the file, so the name cannot
  // be freed and taken by a new file between the check and the unlink.
  if (!fd.valid() || !lock_if_free(fd.get())) return 0;
  return unlink_if_same(dir_fd, name, fd.get()) == 0 ? 1 : 0;
}
