// fs_helpers.cc -- creates the folders and files that the tar reader unpacks.
// SPDX-License-Identifier: MIT
//
// The helpers work on the reader's NUL-terminated path buffer and cut it in place to reach a
// parent folder; every cut is put back, except the one trailing "/" that make_dirs drops.
// make_dirs reports nothing: the caller tests whether the folder exists afterwards.
// FileReplacement, through which the readers write their files, returns the errno of what failed.
// (The helpers that open a stream, open_output_file and write_file, are in output_stream.cc.)
#include "untar/tar_extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "untar/file_replacement.h"
#include "untar/tar_format.h"

void collapse_slashes(char* path) {
  // make_dirs drops a trailing "/" at each level of its walk and does not put it back, so on
  // "a//b" it would leave the buffer cut at "a/" and never create "a/b"; with one "/" between
  // names no level ends in "/".
  char* out = path;
  for (const char* in = path; *in != '\0'; ++in) {
    if (*in == '/' && out != path && out[-1] == '/') continue;
    *out++ = *in;
  }
  *out = '\0';
}

namespace {

bool is_folder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// make_dirs on a path without repeated "/".
void make_dirs_collapsed(char* path, int mode) {
  const std::size_t length = std::strlen(path);
  if (length == 0) return;
  if (path[length - 1] == '/') path[length - 1] = '\0';
  if (is_folder(path)) return;  // an existing folder keeps its mode
  if (mkdir(path, static_cast<mode_t>(mode)) == 0) return;

  // Most likely a parent is missing. Walk up even when mkdir failed for another reason: the
  // parent then exists, the walk stops there, and the last mkdir fails again harmlessly.
  char* const slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  make_dirs_collapsed(path, kParentFolderMode);
  *slash = '/';
  (void)mkdir(path, static_cast<mode_t>(mode));  // the caller checks whether the folder exists
}

}  // namespace

void make_dirs(char* path, int mode) {
  collapse_slashes(path);
  make_dirs_collapsed(path, mode);
}

// ---- FileReplacement ---------------------------------------------------------------------------

namespace {

// Tries at a fresh hidden name before giving up: a name is taken only when a killed reader left
// one of the same process id and count, or by chance.
constexpr int kNameTries = 100;

// The identity of this program's own file: an archive entry that names it (the launcher file
// beside the bundle) must not replace it, whatever the archive says. Opened, not stat()ed: an
// emulator that runs the launcher (qemu-user) answers an open of "/proc/self/exe" with the
// launcher file, while the link itself names the emulator.
bool is_own_program(const struct stat& st) {
  static const struct stat self = [] {
    struct stat s {};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &s) != 0) s.st_ino = 0;
    if (fd >= 0) ::close(fd);
    return s;
  }();
  return self.st_ino != 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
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

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

FileReplacement::FileReplacement(std::size_t buffer_size)
    : buffer_(buffer_size > 0 ? new char[buffer_size] : nullptr), capacity_(buffer_size) {}

int FileReplacement::Begin(char* target) {
  Discard();
  error_ = 0;
  used_ = 0;
  keep_mode_ = false;
  collapse_slashes(target);
  target_ = target;
  if (target_.empty()) return ENOENT;
  if (target_.back() == '/') return EISDIR;
  char* const slash = std::strrchr(target, '/');
  folder_ = slash == nullptr ? "." : slash == target ? "/" : std::string(target, slash);

  struct stat st {};
  if (lstat(target, &st) == 0) {
    // A folder is never replaced by a file; a link is replaced, not followed.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode)) {
      if (is_own_program(st)) return ETXTBSY;
      keep_mode_ = true;  // a chmod of the user's or of an earlier launch survives
      mode_ = st.st_mode & 07777;
    }
  }
  int error = Create();
  if (error == ENOENT && slash != nullptr && slash != target) {
    *slash = '\0';
    make_dirs(target, kParentFolderMode);
    *slash = '/';
    error = Create();
  }
  return error;
}

int FileReplacement::Create() {
  fd_ = UniqueFd(open_nameless_locked(folder_));
  if (!fd_.valid()) {
    if (!nameless_unsupported(errno)) return errno;
    // A file system without nameless files: the file has its hidden name while it is written,
    // locked from (nearly) the start; create_locked_file makes it again should a sweep remove
    // it in the instant before its lock.
    const int error = NameIn([this](const std::string& path) {
      fd_ = UniqueFd(create_locked_file(path));
      return fd_.valid() ? 0 : -1;
    });
    if (error != 0) return error;
  }
  SweepOnce();
  return 0;
}

template <typename Make>
int FileReplacement::NameIn(Make make) {
  const std::string stem = (folder_ == "/" ? "" : folder_) + "/" + tar::kPartialNamePrefix;
  for (int i = 0; i < kNameTries; ++i) {
    // Process id and count make the name unique among running readers; the clock varies it
    // for a reader that got the process id of a killed one.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t unique = (static_cast<std::uint64_t>(getpid()) << 40) ^
                                 static_cast<std::uint64_t>(now.tv_nsec) ^ (++names_made_ << 30);
    char digits[tar::kPartialNameDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(unique));
    const std::string path = stem + digits;
    if (make(path) == 0) {
      temp_path_ = path;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void FileReplacement::SweepOnce() {
  if (!swept_.insert(folder_).second) return;
  const std::unique_ptr<DIR, DirCloser> dir(opendir(folder_.c_str()));
  if (!dir) return;
  // A name that a running reader holds is locked and stays, this reader's own included.
  while (const dirent* entry = readdir(dir.get())) {
    if (is_partial_name(entry->d_name)) (void)remove_if_abandoned(dirfd(dir.get()), entry->d_name);
  }
}

int FileReplacement::Flush() {
  if (error_ == 0 && used_ > 0 && write_all(fd_.get(), buffer_.get(), used_) != 0) error_ = errno;
  used_ = 0;
  return error_;
}

int FileReplacement::Write(const void* data, std::size_t count) {
  if (error_ != 0 || !fd_.valid()) return error_ != 0 ? error_ : EBADF;
  if (capacity_ == 0) {
    if (write_all(fd_.get(), data, count) != 0) error_ = errno;
    return error_;
  }
  const auto* in = static_cast<const char*>(data);
  while (count > 0) {
    if (used_ == capacity_ && Flush() != 0) return error_;
    const std::size_t n = std::min(count, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, in, n);
    used_ += n;
    in += n;
    count -= n;
  }
  return 0;
}

int FileReplacement::Commit() {
  if (!fd_.valid()) return error_ != 0 ? error_ : EBADF;
  Flush();
  // Given before the file has a name, so that the name never shows another mode.
  if (error_ == 0 && keep_mode_ && fchmod(fd_.get(), mode_) != 0) error_ = errno;
  if (error_ == 0 && temp_path_.empty()) {
    error_ = NameIn([this](const std::string& path) { return link_nameless(fd_.get(), path); });
  }
  if (error_ == 0) {
    // The second descriptor holds the lock while the first is closed: close() is where a
    // delayed write error (quota, network file system) shows, and it must come before the
    // rename. No fsync: ext4 and btrfs write out a file that replaces another by rename before
    // the rename itself, so a crash leaves the old file or the new one, not an empty one.
    lock_ = UniqueFd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    const bool placed = fd_.Close() == 0 && rename(temp_path_.c_str(), target_.c_str()) == 0;
    if (placed) {
      temp_path_.clear();
    } else {
      error_ = errno;
    }
  }
  const int error = error_;
  Discard();
  return error;
}

void FileReplacement::Discard() {
  // The name goes while the lock is still held, so that no sweep can meet it unlocked.
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  fd_.Close();
  lock_.Close();
  used_ = 0;
}
