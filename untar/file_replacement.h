// file_replacement.h -- a file written whole beside its target, then put in its place at once.
// SPDX-License-Identifier: MIT
//
// Internal to the untar library: the tar readers write every regular file through it. The new
// content goes into a file of its own in the target's folder, locked and without a name while it
// is written; only when it is complete and closed does it get a hidden name of the shape
// tar::kPartialNamePrefix + hex digits, which is renamed over the target. So a program that runs
// from the old file keeps it (the kernel keeps the old inode), and a write that fails leaves the
// old file exactly as it was. Hidden names that a killed reader left are removed, once per
// folder, the first time a file is written into that folder.
#ifndef UNTAR_FILE_REPLACEMENT_H_
#define UNTAR_FILE_REPLACEMENT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "fileio/file_io.h"

/// Folders made on the way to a file or folder that the archive names get this mode, less the
/// umask.
constexpr int kParentFolderMode = 0755;

/// Collapses every run of "/" in the NUL-terminated `path` to one "/", in place.
void collapse_slashes(char* path);

class FileReplacement {
 public:
  /// `buffer_size` bytes of write buffer; 0 hands each Write to the file at once.
  explicit FileReplacement(std::size_t buffer_size);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() { Discard(); }

  /// Starts the new content of the file `target`, a NUL-terminated buffer that may be changed in
  /// place (repeated "/" are collapsed). Missing parent folders are created with 0755 less the
  /// umask. Returns 0, or the errno that says why not: EISDIR when a folder has the name, ETXTBSY
  /// when it is this program's own file, or that of the failed create (EROFS, EACCES, ENOTDIR...).
  /// An earlier file that was begun and not committed is discarded first.
  int Begin(char* target);

  /// Appends `count` bytes. Returns 0, or the errno of the first write that failed; after that,
  /// nothing more is written and the same errno is returned.
  int Write(const void* data, std::size_t count);

  /// Puts the new file in place of the target: an earlier regular file's permission bits are
  /// kept, a new file has 0666 less the umask, and a symbolic link or anything else but a folder
  /// at the name is replaced, never written through. Returns 0; on failure the errno of the first
  /// failed write or of the failed step, with the target as it was and no name left behind.
  int Commit();

  /// Drops the new file, if any: the target stays as it was and no name is left behind.
  void Discard();

 private:
  int Flush();
  // Makes the locked, nameless (or, without O_TMPFILE, hidden-named) file in `folder_`.
  int Create();
  // Gives the file a new hidden name in `folder_`, by `make` (a link or a create).
  template <typename Make>
  int NameIn(Make make);
  void SweepOnce();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  UniqueFd fd_;    // the new file, while it is written
  UniqueFd lock_;  // keeps the new file's lock after fd_ is closed, until it is in place
  std::string target_;
  std::string folder_;
  std::string temp_path_;  // its hidden name, once it has one
  bool keep_mode_ = false;
  mode_t mode_ = 0;
  int error_ = 0;
  std::uint64_t names_made_ = 0;
  std::set<std::string> swept_;  // folders already cleared of stale hidden names
};

#endif  // UNTAR_FILE_REPLACEMENT_H_
