// bundle_staging.cc -- the hidden folder an unpacking builds its tree in, the carry-over of what
// the earlier tree holds beyond the archive, and the exchange that puts the new tree in place.
// SPDX-License-Identifier: MIT
#include "untar/bundle_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launch_state/launch_state.h"
#include "untar/disk_clash.h"
#include "untar/tar_format.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder `fd` other than "." and "..", read through a descriptor of its own so
// that `fd` keeps its position and stays open.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int copy = ::openat(fd, ".", kDirFlags);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes `name` in the folder `dir` and everything below it. A link is removed, never followed;
// a folder that this user may not write or read is made writable first (the archive may make
// folders read-only). Best effort: what can't go stays.
void remove_tree(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
  if (!fd.valid() && errno == EACCES && ::fchmodat(dir, name.c_str(), S_IRWXU, 0) == 0) {
    fd = UniqueFd(::openat(dir, name.c_str(), kDirFlags));
  }
  if (!fd.valid()) {
    static_cast<void>(::unlinkat(dir, name.c_str(), 0));  // a file, a link, or nothing
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    static_cast<void>(::fchmod(fd.get(), st.st_mode | S_IRWXU));
  }
  for (const std::string& entry : names_in(fd.get())) {
    if (::unlinkat(fd.get(), entry.c_str(), 0) == 0) continue;
    if (errno == EISDIR || errno == EPERM) remove_tree(fd.get(), entry);
  }
  fd.Close();
  static_cast<void>(::unlinkat(dir, name.c_str(), AT_REMOVEDIR));
}

bool stat_at(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Walks the new tree's folder `new_dir` beside the destination's folder of the same place,
// `old_dir`: first to check that every new entry can take its place, then to put them there.
// `prefix` is the folder's path as the user knows it, ending in "/" (or empty), for a failure.
class TreeWalk {
 public:
  TreeWalk(bool commit, StagingFailure* failure) : commit_(commit), failure_(failure) {}

  int Folder(int new_dir, int old_dir, const std::string& prefix) {
    for (const std::string& name : names_in(new_dir)) {
      const std::string entry_path = prefix + name;
      // Checking may stop; putting in place, a few renames, is not left halfway for a signal.
      if (!commit_ && stop_signal() != 0) return Fail(entry_path, EINTR);
      struct stat new_st {};
      struct stat old_st {};
      if (!stat_at(new_dir, name, &new_st)) return Fail(entry_path, errno);
      if (!stat_at(old_dir, name, &old_st)) {
        if (errno != ENOENT) return Fail(entry_path, errno);
        // Nothing there: a whole new folder goes in with one rename.
        if (commit_ && Rename(new_dir, old_dir, name) != 0) return Fail(entry_path, errno);
        continue;
      }
      if (const int error = clash(old_st, new_st.st_mode & S_IFMT); error != 0) {
        return Fail(entry_path, error);
      }
      if (S_ISDIR(old_st.st_mode)) {
        if (const int error = Both(new_dir, old_dir, name, entry_path); error != 0) return error;
        continue;
      }
      if (!commit_) continue;
      // A file or link over a file or link: one rename, and a program running from the earlier
      // file keeps it. A folder over a link: exchanged, and the link goes with the staging.
      const int moved =
          S_ISDIR(new_st.st_mode)
              ? ::renameat2(new_dir, name.c_str(), old_dir, name.c_str(), RENAME_EXCHANGE)
              : ::renameat(new_dir, name.c_str(), old_dir, name.c_str());
      if (moved != 0 && S_ISDIR(new_st.st_mode) && (errno == EINVAL || errno == ENOSYS) &&
          ::unlinkat(old_dir, name.c_str(), 0) == 0 && Rename(new_dir, old_dir, name) == 0) {
        continue;
      }
      if (moved != 0) return Fail(entry_path, errno);
    }
    return 0;
  }

  // A folder that both trees have. Putting in place: its entries go in, then it takes the new
  // folder's mode and time, as an unpacking in place gives them.
  int Both(int new_dir, int old_dir, const std::string& name, const std::string& path) {
    const UniqueFd new_sub(::openat(new_dir, name.c_str(), kDirFlags));
    if (!new_sub.valid()) return Fail(path, errno);
    UniqueFd old_sub(::openat(old_dir, name.c_str(), kDirFlags));
    if (!old_sub.valid()) return Fail(path, errno);
    struct stat new_st {};
    struct stat old_st {};
    if (::fstat(new_sub.get(), &new_st) != 0 || ::fstat(old_sub.get(), &old_st) != 0) {
      return Fail(path, errno);
    }
    if (commit_) {
      // Either may be read-only now (the archive's mode, or an earlier one's): entries must
      // leave the one and enter the other.
      static_cast<void>(::fchmod(new_sub.get(), new_st.st_mode | S_IRWXU));
      if ((old_st.st_mode & S_IRWXU) != S_IRWXU && old_st.st_uid == ::geteuid()) {
        static_cast<void>(::fchmod(old_sub.get(), old_st.st_mode | S_IRWXU));
      }
      // Stale hidden names of a killed writer of an earlier version go, as the writer removed
      // them from the folders it wrote into.
      for (const std::string& entry : names_in(old_sub.get())) {
        if (entry.compare(0, sizeof tar::kPartialNamePrefix - 1, tar::kPartialNamePrefix) == 0) {
          static_cast<void>(remove_if_abandoned(old_sub.get(), entry.c_str()));
        }
      }
    }
    if (const int error = Folder(new_sub.get(), old_sub.get(), path + "/"); error != 0) {
      return error;
    }
    if (commit_) {
      const struct timespec times[2] = {new_st.st_atim, new_st.st_mtim};
      static_cast<void>(::fchmod(old_sub.get(), new_st.st_mode & 07777));
      static_cast<void>(::futimens(old_sub.get(), times));
    }
    return 0;
  }

 private:
  static int Rename(int new_dir, int old_dir, const std::string& name) {
    const auto rename_once = [&] {
      if (::renameat2(new_dir, name.c_str(), old_dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
      }
      if (errno != EINVAL && errno != ENOSYS) return -1;
      return ::renameat(new_dir, name.c_str(), old_dir, name.c_str());
    };
    if (rename_once() == 0) return 0;
    // A folder that moves to another folder gets a new "..", which takes its owner's write
    // permission: one that the archive made read-only (0555, 0000) gets it for the move alone.
    struct stat st {};
    if (errno != EACCES || ::fstatat(new_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) != 0 ||
        ::fchmodat(new_dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
      errno = EACCES;
      return -1;
    }
    const int moved = rename_once();
    const int error = errno;
    static_cast<void>(
        ::fchmodat(moved == 0 ? old_dir : new_dir, name.c_str(), st.st_mode & 07777, 0));
    errno = error;
    return moved;
  }

  int Fail(const std::string& path, int error) {
    failure_->path = path;
    failure_->error = error;
    return error;
  }

  bool commit_;
  StagingFailure* failure_;
};

}  // namespace

int BundleStaging::Create(StagingFailure* failure) {
  // The destination as a message names it: "/a/b" for "/a/b/", "/" for "/", "." for "".
  std::string dest = dest_dir_.empty() ? "." : dest_dir_;
  if (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  dest_ = UniqueFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_.valid()) {
    failure->path = dest;
    failure->error = errno;
    return errno;
  }
  // What killed launches left: this user's staging folders that no running launch holds.
  for (const std::string& name : names_in(dest_.get())) {
    if (name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) != 0) continue;
    const UniqueFd left(::openat(dest_.get(), name.c_str(), kDirFlags));
    struct stat st {};
    if (!left.valid() || ::fstat(left.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!lock_if_free(left.get())) continue;
    remove_tree(dest_.get(), name);
  }

  std::string path = dest_dir_ + kStagingPrefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    failure->path = dest;
    failure->error = errno;
    return errno;
  }
  name_ = path.substr(dest_dir_.size());
  staging_ = UniqueFd(::openat(dest_.get(), name_.c_str(), kDirFlags));
  // mkdtemp's 0700 less a umask that may take the owner's own write bit.
  if (!staging_.valid() || ::fchmod(staging_.get(), S_IRWXU) != 0 ||
      ::flock(staging_.get(), LOCK_EX | LOCK_NB) != 0) {
    failure->path = dest;
    failure->error = errno;
    Discard();
    return failure->error;
  }
  root_ = path + "/";
  return 0;
}

int BundleStaging::Walk(bool commit, StagingFailure* failure) {
  return TreeWalk(commit, failure).Folder(staging_.get(), dest_.get(), dest_dir_);
}

int BundleStaging::Check(StagingFailure* failure) { return Walk(false, failure); }

int BundleStaging::Commit(StagingFailure* failure) { return Walk(true, failure); }

void BundleStaging::Discard() {
  if (name_.empty() || !dest_.valid()) return;
  // Removed while still locked, so that no other launch's sweep takes it meanwhile.
  remove_tree(dest_.get(), name_);
  staging_.Close();
  name_.clear();
  root_.clear();
}
