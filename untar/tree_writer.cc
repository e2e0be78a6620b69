// tree_writer.cc -- creates folders, files and links below a destination folder, never through a
// link, each file put in place only once it is complete.
// SPDX-License-Identifier: MIT
#include "untar/tree_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "untar/disk_clash.h"
#include "untar/tar_format.h"
#include "untar/tree_path.h"

namespace {

// Tries at a fresh hidden name before giving up: a name is taken only when a killed writer left
// one of the same process id and count, or by chance.
constexpr int kNameTries = 100;
constexpr mode_t kOwnerAll = 0700;  // what a folder needs while it is filled
constexpr std::size_t kCopyChunk = std::size_t{128} * 1024;
// Spilled fixups are written out in pieces of this size, and read back in pieces of it.
constexpr std::size_t kSpillChunk = std::size_t{64} * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// What symlinkat answers on a file system that has no symbolic links: exFAT (ENOSYS through
// FUSE, EPERM in the kernel's driver), FAT (EPERM), some network shares (EOPNOTSUPP).
bool refuses_links(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

int open_folder_at(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_partial_name(const char* name) {
  const std::size_t prefix = sizeof tar::kPartialNamePrefix - 1;
  if (std::strncmp(name, tar::kPartialNamePrefix, prefix) != 0) return false;
  if (std::strlen(name) != prefix + tar::kPartialNameDigits) return false;
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

struct timespec to_timespec(MemberTime time) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(time.seconds);
  ts.tv_nsec = static_cast<long>(time.nanoseconds);
  return ts;
}

// Leaves the access time alone: only the modification time is the archive's.
void set_times(const struct timespec& mtime, struct timespec (&times)[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = mtime;
}

}  // namespace

TreeWriter::TreeWriter(const std::string& root, Root kind) : new_root_(kind == Root::kNew) {
  root_ = UniqueFd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_.valid()) root_error_ = errno;
  // Read once: created folders get their final mode at Finish, which the umask decides.
  umask_ = ::umask(0);
  ::umask(umask_);
}

int TreeWriter::MakeLevel(int parent, const std::string& path, const std::string& name,
                          mode_t mode) {
  // Made with room for its owner to fill it; the final mode comes at Finish.
  const mode_t final_mode = mode & ~umask_ & 07777;
  if (::mkdirat(parent, name.c_str(), final_mode | kOwnerAll) == 0) {
    if (!new_root_) created_folders_.insert(path);
    // The kernel takes the umask off again: one that takes the owner's own bits (0222) would leave
    // the folder closed to the files that go into it.
    if ((umask_ & kOwnerAll) != 0) {
      static_cast<void>(::fchmodat(parent, name.c_str(), final_mode | kOwnerAll, 0));
    }
    if ((final_mode | kOwnerAll) != final_mode) {
      FolderFixup change;
      change.set_mode = true;
      change.mode = final_mode;
      NoteFixup(path, change);
    }
    return 0;
  }
  const int error = errno;
  struct stat st {};
  if (error != EEXIST || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return error;
  }
  if (S_ISDIR(st.st_mode)) return 0;  // made meanwhile
  // One that this writer made is the archive's own (below a new root, every link is): it is never
  // written through, and never removed for a folder. (The planner puts nothing below a link of
  // the archive: it cannot come.)
  if (S_ISLNK(st.st_mode) && (new_root_ || made_links_.count(path) != 0)) return ELOOP;
  // What an earlier unpacking left, where this one writes in place: a link gives way to the
  // folder, as a file gives way to a new file; anything else stays (EEXIST).
  if (const int error = clash(st, S_IFDIR); error != 0) return error;
  if (::unlinkat(parent, name.c_str(), 0) != 0) return errno;
  return MakeLevel(parent, path, name, mode);
}

int TreeWriter::Walk(const std::vector<std::string>& parts, std::size_t count, bool create,
                     int* fd) {
  if (!root_.valid()) return root_error_;
  std::size_t keep = 0;
  while (keep < chain_.size() && keep < count && chain_[keep].name == parts[keep]) ++keep;
  chain_.resize(keep);
  if (!chain_.empty() && !chain_.back().fd.valid()) {
    if (const int error = Reopen(chain_.size() - 1); error != 0) {
      chain_.clear();
      return error;
    }
  }
  while (chain_.size() < count) {
    const int parent = chain_.empty() ? root_.get() : chain_.back().fd.get();
    const std::string& name = parts[chain_.size()];
    Level level;
    level.name = name;
    level.fd = UniqueFd(open_folder_at(parent, name));
    if (!level.fd.valid()) {
      const int error = errno;
      const std::string path = joined_path(parts, chain_.size() + 1);
      // ENOENT: missing; ELOOP: a link (O_NOFOLLOW); ENOTDIR: a link or a file.
      if (!create || (error != ENOENT && error != ELOOP && error != ENOTDIR)) return error;
      if (const int made = MakeLevel(parent, path, name, kParentFolderMode); made != 0) {
        return made == EEXIST ? ENOTDIR : made;  // a file in the way of the folder
      }
      level.fd = UniqueFd(open_folder_at(parent, name));
      if (!level.fd.valid()) return errno;
    }
    level.created = new_root_ || created_folders_.count(joined_path(parts, chain_.size() + 1)) != 0;
    chain_.push_back(std::move(level));
    // Only the deepest folders stay open: the others are opened again when a walk goes back up.
    if (chain_.size() > kOpenLevels) chain_[chain_.size() - 1 - kOpenLevels].fd.Close();
  }
  *fd = chain_.empty() ? root_.get() : chain_.back().fd.get();
  return 0;
}

int TreeWriter::Reopen(std::size_t index) {
  std::size_t open = index;
  while (open > 0 && !chain_[open - 1].fd.valid()) --open;
  UniqueFd at;
  int parent = open == 0 ? root_.get() : chain_[open - 1].fd.get();
  for (std::size_t i = open; i <= index; ++i) {
    at = UniqueFd(open_folder_at(parent, chain_[i].name));
    if (!at.valid()) return errno;
    parent = at.get();
    if (i < index) continue;
    chain_[index].fd = std::move(at);
  }
  return 0;
}

int TreeWriter::OpenApart(const std::vector<std::string>& parts, std::size_t count, UniqueFd* fd) {
  int at = -1;
  if (const int error = Walk(parts, count, false, &at); error != 0) return error;
  *fd = UniqueFd(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  return fd->valid() ? 0 : errno;
}

int TreeWriter::MakeFolder(const std::string& path, unsigned mode, MemberTime time) {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return 0;  // the destination itself: the user's folder keeps what it has
  int parent = -1;
  if (const int error = Walk(parts, parts.size() - 1, true, &parent); error != 0) return error;
  // An existing folder keeps its mode, as mkdir leaves it (one made on the way for an earlier
  // member too); only its time is the archive's.
  if (const int error = MakeLevel(parent, path, parts.back(), mode); error != 0) return error;
  FolderFixup change;
  change.set_time = true;
  change.time = time;
  NoteFixup(path, change);
  return 0;
}

void TreeWriter::NoteFixup(const std::string& path, const FolderFixup& change) {
  auto it = fixups_.find(path);
  if (it == fixups_.end() && fixups_.size() >= kFixupsInMemory && !spill_failed_) {
    if (!spill_.valid()) {
      spill_ =
          UniqueFd(::openat(root_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
      spill_failed_ = !spill_.valid();
    }
    if (!spill_failed_) {
      SpilledFixup record;
      record.depth = static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '/') + 1);
      record.path_size = static_cast<std::uint32_t>(path.size());
      record.mode = change.mode;
      record.set_mode = change.set_mode ? 1 : 0;
      record.set_time = change.set_time ? 1 : 0;
      record.seconds = change.time.seconds;
      record.nanoseconds = change.time.nanoseconds;
      spill_buffer_.append(reinterpret_cast<const char*>(&record), sizeof record);
      spill_buffer_.append(path);
      spill_depth_ = std::max(spill_depth_, record.depth);
      // A spill file that can't be written (a full disk) leaves the rest in memory; what is in
      // the buffer stays there for Finish.
      if (spill_buffer_.size() >= kSpillChunk && !FlushSpill()) spill_failed_ = true;
      return;
    }
  }
  FolderFixup& fixup = it != fixups_.end() ? it->second : fixups_[path];
  if (change.set_mode) {
    fixup.set_mode = true;
    fixup.mode = change.mode;
  }
  if (change.set_time) {
    fixup.set_time = true;
    fixup.time = change.time;
  }
}

bool TreeWriter::FlushSpill() {
  if (spill_buffer_.empty()) return true;
  if (pwrite_all(spill_.get(), spill_buffer_.data(), spill_buffer_.size(), spill_size_) != 0) {
    return false;
  }
  spill_size_ += spill_buffer_.size();
  spill_buffer_.clear();
  return true;
}

template <typename Make>
int TreeWriter::HiddenName(Make make, std::string* name) {
  for (int i = 0; i < kNameTries; ++i) {
    // Process id and count make the name unique among running writers; the clock varies it for a
    // writer that got the process id of a killed one.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t unique = (static_cast<std::uint64_t>(getpid()) << 40) ^
                                 static_cast<std::uint64_t>(now.tv_nsec) ^ (++names_made_ << 30);
    char digits[tar::kPartialNameDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(unique));
    std::string candidate = std::string(tar::kPartialNamePrefix) + digits;
    if (make(candidate) == 0) {
      *name = std::move(candidate);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void TreeWriter::SweepOnce(int dir, const std::string& folder) {
  if (!swept_.insert(folder).second) return;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy));
  if (!listing) {
    ::close(copy);
    return;
  }
  // A name that a running writer holds is locked and stays, this writer's own included.
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_partial_name(entry->d_name)) (void)remove_if_abandoned(dir, entry->d_name);
  }
}

int TreeWriter::BeginFile(const std::string& path, unsigned mode, MemberTime time) {
  DiscardFile();
  file_error_ = 0;
  file_size_ = 0;
  ends_in_hole_ = false;
  file_path_ = path;
  file_time_ = time;
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return EISDIR;
  file_name_ = parts.back();
  if (const int error = Walk(parts, parts.size() - 1, true, &folder_); error != 0) return error;
  const bool fresh_folder = chain_.empty() ? new_root_ : chain_.back().created;
  // In a folder this writer made, a name that nothing has is what nothing but this writer can
  // take: the file is written under it (less the umask, as for any new file). A name that an
  // earlier member took goes the way of an update.
  if (fresh_folder) {
    file_ = UniqueFd(::openat(folder_, file_name_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (file_.valid()) {
      named_ = true;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  file_ = UniqueFd(::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
  if (!file_.valid()) {
    // The kernel refuses a nameless file that the umask leaves without its owner's write bit (a
    // umask of 0222): such a file is made by name, as where there are no nameless files.
    const bool read_only = errno == EACCES && (mode & ~umask_ & S_IWUSR) == 0;
    if (!read_only && !nameless_unsupported(errno)) return errno;
    // A file system without nameless files: the file has its hidden name while it is written,
    // locked an instant after it has the name. A sweep that meets it in that instant takes it for
    // a killed writer's and removes it; so the lock is waited for (a sweep holds it only while it
    // checks and removes the name), and a name that is gone then is made anew, under a new name.
    const int error = HiddenName(
        [this, mode](const std::string& name) {
          file_ =
              UniqueFd(::openat(folder_, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
          if (!file_.valid()) return -1;
          int locked = 0;
          while ((locked = ::flock(file_.get(), LOCK_EX)) != 0 && errno == EINTR) {
          }
          struct stat by_name {};
          struct stat opened {};
          if (locked != 0 ||  // no flock here: nobody can take it for abandoned either
              (::fstat(file_.get(), &opened) == 0 &&
               ::fstatat(folder_, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
               by_name.st_dev == opened.st_dev && by_name.st_ino == opened.st_ino)) {
            return 0;
          }
          file_.Close();
          errno = EEXIST;  // try again under another name
          return -1;
        },
        &hidden_);
    if (error != 0) return error;
  }
  if (!fresh_folder) SweepOnce(folder_, joined_path(parts, parts.size() - 1));
  return 0;
}

int TreeWriter::Write(const void* data, std::size_t count) {
  if (file_error_ != 0 || !file_.valid()) return file_error_ != 0 ? file_error_ : EBADF;
  if (count == 0) return 0;
  if (write_all(file_.get(), data, count) != 0) file_error_ = errno;
  file_size_ += count;
  ends_in_hole_ = false;
  return file_error_;
}

int TreeWriter::Hole(std::uint64_t count) {
  if (file_error_ != 0 || !file_.valid()) return file_error_ != 0 ? file_error_ : EBADF;
  if (count == 0) return 0;
  if (::lseek(file_.get(), static_cast<off_t>(count), SEEK_CUR) < 0) file_error_ = errno;
  file_size_ += count;
  ends_in_hole_ = true;
  return file_error_;
}

int TreeWriter::CommitFile() {
  const int error = CommitFileStep();
  DiscardFile();
  return error;
}

int TreeWriter::CommitFileStep() {
  if (!file_.valid()) return file_error_ != 0 ? file_error_ : EBADF;
  if (file_error_ != 0) return file_error_;
  // A hole at the end has no bytes to make the file that long.
  if (ends_in_hole_ && ::ftruncate(file_.get(), static_cast<off_t>(file_size_)) != 0) return errno;
  struct timespec times[2];
  set_times(to_timespec(file_time_), times);
  if (::futimens(file_.get(), times) != 0) return errno;

  if (named_) {
    // Already under its name: a delayed write error shows at close, and the file then goes.
    if (file_.Close() != 0) return errno;
    named_ = false;
    return 0;
  }
  if (hidden_.empty()) {
    // The usual case, a name nothing has yet: the nameless file gets it at once.
    if (link_nameless_at(file_.get(), folder_, file_name_) == 0) {
      if (file_.Close() == 0) return 0;
      const int error = errno;  // a delayed write error: the file is not whole
      ::unlinkat(folder_, file_name_.c_str(), 0);
      return error;
    }
    if (errno != EEXIST) return errno;
  }
  // Something has the name: an earlier file of the archive, or what an earlier unpacking left where
  // this one writes in place, which gives way or not by the staging check's rule. A link is
  // replaced, not followed.
  struct stat st {};
  if (::fstatat(folder_, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const int error = clash(st, S_IFREG); error != 0) return error;
  }
  if (hidden_.empty()) {
    // Locked before it has a name, so that no sweep takes it for a killed writer's.
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    const int error = HiddenName(
        [this](const std::string& name) { return link_nameless_at(file_.get(), folder_, name); },
        &hidden_);
    if (error != 0) return error;
  }
  // The second descriptor holds the lock while the first is closed: close() is where a delayed
  // write error (quota, network file system) shows, and it must come before the rename. No fsync:
  // ext4 and btrfs write out a file that replaces another by rename before the rename itself, so
  // a crash leaves the old file or the new one, not an empty one.
  const UniqueFd lock(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (file_.Close() != 0) return errno;
  const int error = ReplaceName(folder_, hidden_, file_name_);
  hidden_.clear();
  return error;
}

int TreeWriter::ReplaceName(int dir, const std::string& temp, const std::string& name) {
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return 0;
  const int error = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return error;
}

void TreeWriter::DiscardFile() {
  // The name goes while the lock is still held, so that no sweep can meet it unlocked.
  if (!hidden_.empty() && folder_ >= 0) ::unlinkat(folder_, hidden_.c_str(), 0);
  hidden_.clear();
  // A file begun under its own name in a folder this writer made: nothing had the name before.
  if (named_ && folder_ >= 0) ::unlinkat(folder_, file_name_.c_str(), 0);
  named_ = false;
  file_.Close();
}

int TreeWriter::MakeSymlink(const std::string& path, const std::string& target, MemberTime time) {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return EISDIR;
  int dir = -1;
  if (const int error = Walk(parts, parts.size() - 1, true, &dir); error != 0) return error;
  const std::string& name = parts.back();
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) {
    if (refuses_links(errno)) {
      // What the link leads to, by name from its folder: the planner found it inside.
      std::vector<std::string> source(parts.begin(), parts.end() - 1);
      for (const std::string& part : path_components(target)) {
        if (part != "..") {
          source.push_back(part);
        } else if (!source.empty()) {
          source.pop_back();
        }
      }
      return CopyOf(joined_path(source, source.size()), path, 0, true);
    }
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const int error = clash(st, S_IFLNK); error != 0) return error;
    }
    std::string temp;
    const int error = HiddenName(
        [&](const std::string& candidate) {
          return ::symlinkat(target.c_str(), dir, candidate.c_str());
        },
        &temp);
    if (error != 0) return error;
    if (const int replaced = ReplaceName(dir, temp, name); replaced != 0) return replaced;
  }
  if (!new_root_) made_links_.insert(path);
  struct timespec times[2];
  set_times(to_timespec(time), times);
  static_cast<void>(::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
  return 0;
}

int TreeWriter::CopyFile(int source_dir, const std::string& name, const std::string& path) {
  const UniqueFd in(::openat(source_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return errno;
  MemberTime time;
  time.seconds = st.st_mtim.tv_sec;
  time.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  if (const int begun = BeginFile(path, st.st_mode & 0777, time); begun != 0) return begun;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyChunk]);
  for (;;) {
    const long long n = read_full(in.get(), buffer.get(), kCopyChunk);
    if (n < 0) {
      const int error = errno;
      DiscardFile();
      return error;
    }
    if (n == 0) break;
    if (const int written = Write(buffer.get(), static_cast<std::size_t>(n)); written != 0) {
      DiscardFile();
      return written;
    }
  }
  return CommitFile();
}

int TreeWriter::CopyOf(const std::string& source, const std::string& path, unsigned depth,
                       bool whole) {
  // A copy inside what it copies would never end; so would copies of copies, past the kernel's
  // own count of links on a way.
  if (depth > kMaxLinkHops || source.empty() || path == source ||
      path.compare(0, source.size() + 1, source + "/") == 0) {
    return ELOOP;
  }
  const std::vector<std::string> from = path_components(source);
  UniqueFd source_dir;
  if (const int error = OpenApart(from, from.size() - 1, &source_dir); error != 0) {
    return error == ENOENT ? 0 : error;  // nothing there: nothing to copy
  }
  struct stat st {};
  if (::fstatat(source_dir.get(), from.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (S_ISREG(st.st_mode)) {
    copied_links_ = true;
    if (const int error = CopyFile(source_dir.get(), from.back(), path); error != 0) return error;
  } else if (S_ISDIR(st.st_mode)) {
    MemberTime time;
    time.seconds = st.st_mtim.tv_sec;
    time.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    if (const int error = MakeFolder(path, st.st_mode & 07777, time); error != 0) return error;
    UniqueFd folder;
    if (const int error = OpenApart(from, from.size(), &folder); error != 0) return error;
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, DirCloser> listing(copy < 0 ? nullptr : ::fdopendir(copy));
    if (!listing) {
      const int error = errno;
      if (copy >= 0) ::close(copy);
      return error;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string entry_name = entry->d_name;
      if (entry_name == "." || entry_name == ".." || is_partial_name(entry->d_name)) continue;
      names.push_back(entry_name);
    }
    for (const std::string& entry_name : names) {
      std::string from_entry = source;
      from_entry.append("/").append(entry_name);
      std::string to_entry = path;
      to_entry.append("/").append(entry_name);
      if (const int error = CopyOf(from_entry, to_entry, depth + 1, false); error != 0) {
        return error;
      }
    }
    if (whole) link_copies_.emplace_back(source, path);
  } else {
    return 0;  // neither file nor folder: nothing a copy could be
  }
  if (!whole) return 0;  // a part of a copy goes wherever the copy goes
  // The copies of folders made earlier that hold `path` get it too.
  for (std::size_t i = 0; i < link_copies_.size(); ++i) {
    const auto [copied, copy] = link_copies_[i];  // a copy: the list may grow meanwhile
    if (path.compare(0, copied.size() + 1, copied + "/") != 0) continue;
    const int error = CopyOf(path, copy + path.substr(copied.size()), depth + 1, true);
    if (error != 0) return error;
  }
  return 0;
}

int TreeWriter::MakeHardLink(const std::string& path, const std::string& existing) {
  const std::vector<std::string> from = path_components(existing);
  const std::vector<std::string> to = path_components(path);
  if (from.empty() || to.empty()) return EISDIR;
  UniqueFd source_dir;
  if (const int error = OpenApart(from, from.size() - 1, &source_dir); error != 0) return error;
  int dir = -1;
  if (const int error = Walk(to, to.size() - 1, true, &dir); error != 0) return error;
  const char* source = from.back().c_str();
  const std::string& name = to.back();
  if (::linkat(source_dir.get(), source, dir, name.c_str(), 0) == 0) return 0;
  int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const int in_the_way = clash(st, S_IFREG); in_the_way != 0) return in_the_way;
    }
    std::string temp;
    error = HiddenName(
        [&](const std::string& candidate) {
          return ::linkat(source_dir.get(), source, dir, candidate.c_str(), 0);
        },
        &temp);
    if (error == 0) return ReplaceName(dir, temp, name);
  }
  if (error != EXDEV && error != EPERM && error != EMLINK && error != EOPNOTSUPP) return error;

  // The file system takes no second name: a copy, with the file's own mode and time.
  return CopyFile(source_dir.get(), from.back(), path);
}

void TreeWriter::ApplyFixup(const std::string& path, const FolderFixup& fixup) {
  const std::vector<std::string> parts = path_components(path);
  int fd = -1;
  if (Walk(parts, parts.size(), false, &fd) != 0) return;  // gone meanwhile: nothing to set
  if (fixup.set_mode) static_cast<void>(::fchmod(fd, fixup.mode));
  if (fixup.set_time) {
    struct timespec times[2];
    set_times(to_timespec(fixup.time), times);
    static_cast<void>(::futimens(fd, times));
  }
}

void TreeWriter::ApplySpilled(std::uint32_t depth) {
  // The file's records, then those still in the buffer, read through a piece at a time.
  std::string carry;
  const auto apply_complete = [&] {
    std::size_t at = 0;
    SpilledFixup record;
    while (carry.size() - at >= sizeof record) {
      std::memcpy(&record, carry.data() + at, sizeof record);
      if (carry.size() - at - sizeof record < record.path_size) break;
      if (record.depth == depth) {
        FolderFixup fixup;
        fixup.set_mode = record.set_mode != 0;
        fixup.mode = static_cast<mode_t>(record.mode);
        fixup.set_time = record.set_time != 0;
        fixup.time = MemberTime{record.seconds, record.nanoseconds};
        ApplyFixup(carry.substr(at + sizeof record, record.path_size), fixup);
      }
      at += sizeof record + record.path_size;
    }
    carry.erase(0, at);
  };
  for (std::uint64_t read = 0; read < spill_size_;) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(spill_size_ - read, kSpillChunk));
    const std::size_t had = carry.size();
    carry.resize(had + count);
    if (pread_exact(spill_.get(), carry.data() + had, count, read) != 0) return;
    read += count;
    apply_complete();
  }
  carry += spill_buffer_;
  apply_complete();
}

int TreeWriter::CopyIn(int fd, std::uint64_t count) {
  if (file_error_ != 0 || !file_.valid()) return file_error_ != 0 ? file_error_ : EBADF;
  loff_t from = 0;
  std::uint64_t left = count;
  while (left > 0) {
    const ssize_t n =
        ::copy_file_range(fd, &from, file_.get(), nullptr,
                          static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  // Where the kernel copies nothing between these files (older kernels across mounts, some
  // file systems), the bytes come through a buffer.
  if (left > 0) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyChunk]);
    while (left > 0 && file_error_ == 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      if (pread_exact(fd, buffer.get(), n, static_cast<std::uint64_t>(from)) != 0) {
        file_error_ = errno != 0 ? errno : EIO;
        break;
      }
      if (write_all(file_.get(), buffer.get(), n) != 0) file_error_ = errno;
      from += static_cast<loff_t>(n);
      left -= n;
    }
  }
  file_size_ += count - left;
  ends_in_hole_ = false;
  return file_error_;
}

int TreeWriter::KeepFile(const std::string& path, int dir, const std::string& name, unsigned mode,
                         MemberTime time) {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return EISDIR;
  int folder = -1;
  if (const int error = Walk(parts, parts.size() - 1, true, &folder); error != 0) return error;
  // A symbolic link is linked itself, never what it points to (no AT_SYMLINK_FOLLOW).
  if (::linkat(dir, name.c_str(), folder, parts.back().c_str(), 0) != 0) return errno;
  struct stat st {};
  const mode_t final_mode = mode & ~umask_ & 07777;
  if (::fstatat(folder, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!S_ISLNK(st.st_mode) && (st.st_mode & 07777) != final_mode) ||
      st.st_mtim.tv_sec != time.seconds ||
      st.st_mtim.tv_nsec != static_cast<long>(time.nanoseconds)) {
    kept_.push_back(KeptFile{path, final_mode, time, S_ISLNK(st.st_mode)});
  }
  return 0;
}

void TreeWriter::FinishKept() {
  chain_.clear();
  for (const KeptFile& kept : kept_) {
    const std::vector<std::string> parts = path_components(kept.path);
    int dir = -1;
    if (Walk(parts, parts.size() - 1, false, &dir) != 0) continue;
    // The name is this writer's own second name of the file; a link has no mode of its own (a
    // mode given to it would go to what it points to).
    if (!kept.link) static_cast<void>(::fchmodat(dir, parts.back().c_str(), kept.mode, 0));
    struct timespec times[2];
    set_times(to_timespec(kept.time), times);
    static_cast<void>(::utimensat(dir, parts.back().c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
  kept_.clear();
  chain_.clear();
}

void TreeWriter::Finish() {
  std::vector<std::pair<std::string, FolderFixup>> folders(fixups_.begin(), fixups_.end());
  const auto depth_of = [](const std::string& path) {
    return static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '/') + 1);
  };
  // Deepest first: a folder's time changes when something inside it is set, and a folder that
  // becomes closed to its owner could not be entered for the ones below it.
  std::stable_sort(folders.begin(), folders.end(), [&](const auto& a, const auto& b) {
    return depth_of(a.first) > depth_of(b.first);
  });
  std::uint32_t depth = spill_depth_;
  if (!folders.empty()) depth = std::max(depth, depth_of(folders.front().first));
  chain_.clear();
  std::size_t next = 0;
  for (; depth > 0; --depth) {
    if (spill_.valid()) ApplySpilled(depth);
    for (; next < folders.size() && depth_of(folders[next].first) == depth; ++next) {
      ApplyFixup(folders[next].first, folders[next].second);
    }
  }
  chain_.clear();
}
