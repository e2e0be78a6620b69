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

#include "untar/tar_format.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder of the earlier tree is made in the new one with this mode while it is filled, and
// given its own mode afterwards: a read-only folder can still take what goes into it.
constexpr mode_t kFillingFolderMode = 0700;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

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

// Copies the regular file `name` of the folder `from` to a new file of that name in `to`, with its
// mode and times: for a file that can't get a second name (owned by another user, too many names).
int copy_file(int from, int to, const std::string& name, const struct stat& st) {
  const UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return errno;
  UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 07777));
  if (!out.valid()) return errno;
  std::vector<unsigned char> buffer(kCopyChunk);
  for (;;) {
    const long long n = read_full(in.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) break;
    if (write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)) != 0) return errno;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  static_cast<void>(::fchmod(out.get(), st.st_mode & 07777));
  static_cast<void>(::futimens(out.get(), times));
  return out.Close() == 0 ? 0 : errno;
}

// Carries over the folder of the earlier tree open as `old_dir` into the new tree's `new_dir`;
// `path` is the folder's path as the user knows it, for a failure.
class CarryWalk {
 public:
  explicit CarryWalk(StagingFailure* failure) : failure_(failure) {}

  int Folder(int old_dir, int new_dir, const std::string& path) {
    for (const std::string& name : names_in(old_dir)) {
      if (stop_signal() != 0) return Fail(path, EINTR);
      // What a killed writer left before the unpacking wrote into fresh folders.
      if (name.compare(0, sizeof tar::kPartialNamePrefix - 1, tar::kPartialNamePrefix) == 0) {
        continue;
      }
      const std::string entry_path = path + "/" + name;
      struct stat old_st {};
      if (!stat_at(old_dir, name, &old_st)) continue;  // gone meanwhile
      struct stat new_st {};
      if (!stat_at(new_dir, name, &new_st)) {
        if (errno != ENOENT) return Fail(entry_path, errno);
        if (const int error = Bring(old_dir, new_dir, name, old_st, entry_path); error != 0) {
          return error;
        }
        continue;
      }
      const bool old_folder = S_ISDIR(old_st.st_mode);
      const bool new_folder = S_ISDIR(new_st.st_mode);
      if (old_folder && new_folder) {
        const UniqueFd old_sub(::openat(old_dir, name.c_str(), kDirFlags));
        const UniqueFd new_sub(::openat(new_dir, name.c_str(), kDirFlags));
        if (!old_sub.valid()) continue;  // one the user may not read keeps what the archive has
        if (!new_sub.valid()) return Fail(entry_path, errno);
        if (const int error = Folder(old_sub.get(), new_sub.get(), entry_path); error != 0) {
          return error;
        }
      } else if (const int error = Clash(old_st, new_st); error != 0) {
        return Fail(entry_path, error);
      }
      // Otherwise the archive's file or link takes the place of the earlier file or link.
    }
    return 0;
  }

  // The errno for an earlier entry that the new one of another kind may not replace, or 0: the
  // rules of an unpacking in place (tree_writer.h).
  static int Clash(const struct stat& old_st, const struct stat& new_st) {
    if (S_ISDIR(old_st.st_mode) && !S_ISDIR(new_st.st_mode)) return EISDIR;
    if (!S_ISDIR(old_st.st_mode) && !S_ISLNK(old_st.st_mode) && S_ISDIR(new_st.st_mode)) {
      return EEXIST;
    }
    return 0;
  }

 private:
  // Gives the new tree the earlier entry `name`, which it lacks.
  int Bring(int old_dir, int new_dir, const std::string& name, const struct stat& st,
            const std::string& path) {
    if (S_ISREG(st.st_mode)) {
      if (::linkat(old_dir, name.c_str(), new_dir, name.c_str(), 0) == 0) return 0;
      const int error = copy_file(old_dir, new_dir, name, st);
      return error == 0 ? 0 : Fail(path, error);
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(old_dir, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return 0;  // changed meanwhile
      target.resize(static_cast<std::size_t>(n));
      if (::symlinkat(target.c_str(), new_dir, name.c_str()) != 0) return Fail(path, errno);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      static_cast<void>(::utimensat(new_dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
      return 0;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(new_dir, name.c_str(), kFillingFolderMode) != 0) return Fail(path, errno);
      const UniqueFd old_sub(::openat(old_dir, name.c_str(), kDirFlags));
      const UniqueFd new_sub(::openat(new_dir, name.c_str(), kDirFlags));
      if (!new_sub.valid()) return Fail(path, errno);
      if (old_sub.valid()) {
        if (const int error = Folder(old_sub.get(), new_sub.get(), path); error != 0) return error;
      }
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      static_cast<void>(::fchmod(new_sub.get(), st.st_mode & 07777));
      static_cast<void>(::futimens(new_sub.get(), times));
      return 0;
    }
    // A socket, FIFO or device belongs to whatever made it there; it is not carried over.
    return 0;
  }

  int Fail(const std::string& path, int error) {
    failure_->path = path;
    failure_->error = error;
    return error;
  }

  StagingFailure* failure_;
};

// True when `st` is the file this program runs from.
bool is_own_program(const struct stat& st) {
  struct stat self {};
  return ::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev &&
         self.st_ino == st.st_ino;
}

// Exchanges the folders `a` in `dir_a` and `b` in `dir_b`. Where the file system can't exchange,
// the old folder `b` is first moved to `a_aside` in `dir_a`, then `a` to `b`: the bundle is then
// missing for the instant between the two renames.
int exchange(int dir_a, const std::string& a, int dir_b, const std::string& b,
             const std::string& a_aside) {
  if (::renameat2(dir_a, a.c_str(), dir_b, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::renameat(dir_b, b.c_str(), dir_a, a_aside.c_str()) != 0) return errno;
  if (::renameat(dir_a, a.c_str(), dir_b, b.c_str()) != 0) {
    const int error = errno;
    static_cast<void>(::renameat(dir_a, a_aside.c_str(), dir_b, b.c_str()));
    return error;
  }
  return 0;
}

}  // namespace

int BundleStaging::Create(StagingFailure* failure) {
  const std::string dest = dest_dir_.empty() ? "." : dest_dir_;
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
    failure->path = dest_dir_ + kStagingPrefix + "XXXXXX";
    failure->error = errno;
    return errno;
  }
  name_ = path.substr(dest_dir_.size());
  staging_ = UniqueFd(::openat(dest_.get(), name_.c_str(), kDirFlags));
  if (!staging_.valid() || ::flock(staging_.get(), LOCK_EX | LOCK_NB) != 0) {
    failure->path = path;
    failure->error = errno;
    Discard();
    return failure->error;
  }
  root_ = path + "/";
  return 0;
}

int BundleStaging::CarryOver(StagingFailure* failure) {
  CarryWalk walk(failure);
  for (const std::string& name : names_in(staging_.get())) {
    struct stat new_st {};
    struct stat old_st {};
    if (!stat_at(staging_.get(), name, &new_st)) continue;
    if (!stat_at(dest_.get(), name, &old_st)) {
      if (errno == ENOENT) continue;
      failure->path = dest_dir_ + name;
      failure->error = errno;
      return errno;
    }
    int error = CarryWalk::Clash(old_st, new_st);
    if (error == 0 && !S_ISDIR(old_st.st_mode) && is_own_program(old_st)) error = ETXTBSY;
    if (error != 0) {
      failure->path = dest_dir_ + name;
      failure->error = error;
      return error;
    }
    if (!S_ISDIR(old_st.st_mode) || !S_ISDIR(new_st.st_mode)) continue;
    const UniqueFd old_dir(::openat(dest_.get(), name.c_str(), kDirFlags));
    const UniqueFd new_dir(::openat(staging_.get(), name.c_str(), kDirFlags));
    if (!old_dir.valid() || !new_dir.valid()) {
      failure->path = dest_dir_ + name;
      failure->error = errno;
      return errno;
    }
    // The new top folder's own time is the archive's: what goes into it must not change that.
    struct stat before {};
    static_cast<void>(::fstat(new_dir.get(), &before));
    if (walk.Folder(old_dir.get(), new_dir.get(), dest_dir_ + name) != 0) return failure->error;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    static_cast<void>(::futimens(new_dir.get(), times));
  }
  return 0;
}

int BundleStaging::Commit(StagingFailure* failure) {
  for (const std::string& name : names_in(staging_.get())) {
    struct stat new_st {};
    struct stat old_st {};
    if (!stat_at(staging_.get(), name, &new_st)) continue;
    const bool both_folders =
        stat_at(dest_.get(), name, &old_st) && S_ISDIR(old_st.st_mode) && S_ISDIR(new_st.st_mode);
    const int error =
        both_folders ? exchange(staging_.get(), name, dest_.get(), name, name + ".earlier")
        : ::renameat(staging_.get(), name.c_str(), dest_.get(), name.c_str()) == 0 ? 0
                                                                                   : errno;
    if (error != 0) {
      failure->path = dest_dir_ + name;
      failure->error = error;
      return error;
    }
  }
  return 0;
}

void BundleStaging::Discard() {
  if (name_.empty() || !dest_.valid()) return;
  // Removed while still locked, so that no other launch's sweep takes it meanwhile.
  remove_tree(dest_.get(), name_);
  staging_.Close();
  name_.clear();
  root_.clear();
}
