// installed_tree.h -- the tree that the destination holds before an unpacking, read without
// following a link: its files opened by path, and the bytes of a member compared with the
// installed file of its name as they come.
// SPDX-License-Identifier: MIT
//
// Internal to untar. An update writes only what changed: a member whose bytes are the installed
// file's is not written at all, and the installed file, its inode, stays (tar_extractor.cc). The
// comparison is of the bytes themselves, never of a hash: a member is kept only when it is the
// same. Where the bytes part, the unpacking writes the member after all, beginning with the equal
// part, which it copies from the installed file (its own data went by already).
#ifndef UNTAR_INSTALLED_TREE_H_
#define UNTAR_INSTALLED_TREE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fileio/file_io.h"

class InstalledTree {
 public:
  /// The tree below the folder open as `dest_fd` (borrowed: it must stay open while this is used).
  explicit InstalledTree(int dest_fd) : dest_fd_(dest_fd) {}
  InstalledTree(const InstalledTree&) = delete;
  InstalledTree& operator=(const InstalledTree&) = delete;

  /// Opens the regular file at `path` (normalised, below the destination) for reading when it is
  /// there, with `size` bytes, as a file of its own (folders on the way, and the file itself, are
  /// never links: a link is no installed file). Sets `dir` to a descriptor of its folder (valid
  /// until the next call) and `name` to its name there. Invalid when there is no such file.
  UniqueFd OpenFile(const std::string& path, std::uint64_t size, int* dir, std::string* name);

  /// True when `path` (normalised, below the destination) is a symbolic link of the installed
  /// tree, the folders on the way reached without following a link; `target` is then its target
  /// as stored (empty when it cannot be read whole, which leads out). A LinkLookup of the tree
  /// that an update leaves beside the new members (tree_path.h).
  bool LinkAt(const std::string& path, std::string* target) const;

  /// True when the installed tree has at `path` a symbolic link to `target`, as OpenFile finds a
  /// file, with `dir` and `name` set as it sets them.
  bool HasLink(const std::string& path, const std::string& target, int* dir, std::string* name);

 private:
  struct Level {
    std::string name;
    UniqueFd fd;
  };
  // Opens the folders on the way to `path` through the chain; sets `dir` and `name`. Returns
  // false when one is missing or no folder.
  bool Reach(const std::string& path, int* dir, std::string* name);
  int dest_fd_;
  std::vector<Level> chain_;  // the folders of the last path opened, from the top down
  std::string missing_;       // a folder found missing: nothing below it is looked for again
};

/// Compares a member's bytes, as they come, with the installed file open as `fd`, which has as
/// many bytes as the member.
class InstalledMatch {
 public:
  explicit InstalledMatch(UniqueFd fd);

  /// Compares the next `size` bytes. Returns true while every byte so far equals the file's.
  bool Next(const unsigned char* data, std::size_t size);
  /// The same for `count` zero bytes (a hole of a sparse member).
  bool NextZeros(std::uint64_t count);
  /// Counts the next `count` bytes as equal unseen, while every byte so far was: the caller knows
  /// them to be the file's (an earlier launch decoded the same member into it).
  void Skip(std::uint64_t count) {
    if (same_) equal_ += count;
  }

  /// True while every byte so far equalled the file's (and none failed to read).
  bool same() const { return same_; }
  /// The bytes compared and found equal before the current piece: what was compared before the
  /// first difference came, rounded down to the pieces given.
  std::uint64_t equal_before() const { return equal_; }
  int fd() const { return fd_.get(); }

 private:
  bool Compare(const unsigned char* data, std::size_t size);

  UniqueFd fd_;
  std::uint64_t equal_ = 0;
  bool same_ = true;
  std::unique_ptr<unsigned char[]> buffer_;
};

#endif  // UNTAR_INSTALLED_TREE_H_
