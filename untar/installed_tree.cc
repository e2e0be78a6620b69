// installed_tree.cc -- the destination's tree before an unpacking, and members compared with its
// files.
// SPDX-License-Identifier: MIT
#include "untar/installed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "untar/tree_path.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The folders on the way to a link: only looked into, whatever their read permission.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// No waiting on a FIFO, no terminal taken over, no link followed.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr std::size_t kCompareChunk = std::size_t{128} * 1024;

}  // namespace

bool InstalledTree::Reach(const std::string& path, int* dir, std::string* name) {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return false;
  const std::size_t folders = parts.size() - 1;
  // A path below a folder found missing has nothing installed either: most members of a first
  // install cost no system call here.
  if (!missing_.empty() && path.compare(0, missing_.size(), missing_) == 0 &&
      path.size() > missing_.size() && path[missing_.size()] == '/') {
    return false;
  }
  std::size_t keep = 0;
  while (keep < chain_.size() && keep < folders && chain_[keep].name == parts[keep]) ++keep;
  chain_.resize(keep);
  while (chain_.size() < folders) {
    const int parent = chain_.empty() ? dest_fd_ : chain_.back().fd.get();
    Level level;
    level.name = parts[chain_.size()];
    level.fd = UniqueFd(::openat(parent, level.name.c_str(), kDirFlags));
    if (!level.fd.valid()) {
      if (errno == ENOENT) missing_ = joined_path(parts, chain_.size() + 1);
      return false;
    }
    chain_.push_back(std::move(level));
  }
  *dir = chain_.empty() ? dest_fd_ : chain_.back().fd.get();
  *name = parts.back();
  return true;
}

bool InstalledTree::HasLink(const std::string& path, const std::string& target, int* dir,
                            std::string* name) {
  if (!Reach(path, dir, name)) return false;
  std::string found(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(*dir, name->c_str(), found.data(), found.size());
  return n >= 0 && static_cast<std::size_t>(n) == target.size() &&
         found.compare(0, target.size(), target) == 0;
}

UniqueFd InstalledTree::OpenFile(const std::string& path, std::uint64_t size, int* dir,
                                 std::string* name) {
  if (!Reach(path, dir, name)) return UniqueFd();
  struct stat st {};
  if (::fstatat(*dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return UniqueFd();
  }
  UniqueFd fd(::openat(*dir, name->c_str(), kFileFlags));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return UniqueFd();
  }
  return fd;
}

bool InstalledTree::LinkAt(const std::string& path, std::string* target) const {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return false;
  UniqueFd folder;
  int at = dest_fd_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder = UniqueFd(::openat(at, parts[i].c_str(), kWalkFlags));
    if (!folder.valid()) return false;  // missing, no folder, or a link: the lookup asks for it
    at = folder.get();
  }
  struct stat st {};
  if (::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return false;
  }
  std::string text(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlinkat(at, parts.back().c_str(), text.data(), text.size());
  text.resize(n > 0 && static_cast<std::size_t>(n) < text.size() ? static_cast<std::size_t>(n) : 0);
  *target = std::move(text);
  return true;
}

InstalledMatch::InstalledMatch(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(new unsigned char[kCompareChunk]) {}

bool InstalledMatch::Compare(const unsigned char* data, std::size_t size) {
  // `data` null: zeros.
  std::uint64_t at = equal_;
  while (size > 0) {
    const std::size_t n = std::min(size, kCompareChunk);
    if (pread_exact(fd_.get(), buffer_.get(), n, at) != 0) return false;  // changed meanwhile
    if (data != nullptr ? std::memcmp(buffer_.get(), data, n) != 0
                        : std::any_of(buffer_.get(), buffer_.get() + n,
                                      [](unsigned char c) { return c != 0; })) {
      return false;
    }
    if (data != nullptr) data += n;
    size -= n;
    at += n;
  }
  return true;
}

bool InstalledMatch::Next(const unsigned char* data, std::size_t size) {
  if (!same_) return false;
  same_ = Compare(data, size);
  if (same_) equal_ += size;
  return same_;
}

bool InstalledMatch::NextZeros(std::uint64_t count) {
  // Equal only as a whole: a hole is written whole when any of it differs.
  if (!same_) return false;
  same_ = Compare(nullptr, static_cast<std::size_t>(count));
  if (same_) equal_ += count;
  return same_;
}
