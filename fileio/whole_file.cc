// whole_file.cc -- small files put in place whole: written under no name, or a hidden one, in
// their target's folder and renamed over the target once complete.
// SPDX-License-Identifier: MIT
//
// For files that other programs watch and read at any moment (a menu entry that the desktop's
// menu reloads as soon as its folder changes): a reader sees the earlier file or the new one,
// never a part of either, and a write that fails leaves the earlier file as it was.
#include "fileio/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr char kHiddenInfix[] = ".new-";  // "." + file name + this + process id

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// True when `name` is `stem` followed by one or more digits.
bool is_hidden_name(const char* name, const std::string& stem) {
  if (std::strncmp(name, stem.c_str(), stem.size()) != 0) return false;
  const char* digits = name + stem.size();
  if (*digits == '\0') return false;
  for (; *digits != '\0'; ++digits) {
    if (*digits < '0' || *digits > '9') return false;
  }
  return true;
}

// Removes the hidden names of `stem` in `folder` whose process has ended (their lock is free): a
// process killed between naming its file and renaming it leaves one behind.
void sweep_hidden_names(const std::string& folder, const std::string& stem) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_hidden_name(entry->d_name, stem)) {
      static_cast<void>(remove_if_abandoned(::dirfd(dir.get()), entry->d_name));
    }
  }
}

}  // namespace

WholeFileResult replace_file_whole(const std::string& path, const std::string& content,
                                   mode_t mode) {
  // The folder with its trailing "/" ("" for a name in the working folder), and the name.
  const std::string prefix = path.substr(0, path.rfind('/') + 1);
  const std::string folder = prefix.empty() ? "." : prefix;
  const std::string stem = "." + path.substr(prefix.size()) + kHiddenInfix;
  const std::string hidden = prefix + stem + std::to_string(::getpid());
  sweep_hidden_names(folder, stem);

  bool named = false;  // the hidden name exists and must go on every way out but the rename
  UniqueFd fd(open_nameless_locked(folder));
  if (!fd.valid()) {
    if (!nameless_unsupported(errno)) return WholeFileResult::kNotCreated;
    // A file system without nameless files: the file has its hidden name while it is written.
    fd = UniqueFd(create_locked_file(hidden));
    if (!fd.valid()) return WholeFileResult::kNotCreated;
    named = true;
  }
  int error = 0;
  // The mode is given before the file has its final name, so that the name never shows another.
  if (write_all(fd.get(), content.data(), content.size()) != 0 || ::fchmod(fd.get(), mode) != 0) {
    error = errno;
  } else if (!named) {
    if (link_nameless(fd.get(), hidden) == 0) {
      named = true;
    } else {
      error = errno;
    }
  }
  if (error == 0) {
    // A second descriptor keeps the lock, so that no sweep takes the hidden name for abandoned
    // while the first is closed: close() is where a delayed write error (quota, network file
    // system) shows, and it must come before the rename.
    const UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (fd.Close() != 0 || ::rename(hidden.c_str(), path.c_str()) != 0) {
      error = errno;
    } else {
      named = false;
    }
    if (named) ::unlink(hidden.c_str());  // while the lock is still held
  } else if (named) {
    ::unlink(hidden.c_str());
  }
  if (error == 0) return WholeFileResult::kDone;
  errno = error;
  return WholeFileResult::kNotWritten;
}
