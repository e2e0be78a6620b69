// tree_writer.h -- creates folders, files and links below a destination folder, never through a
// link, each file put in place only once it is complete.
// SPDX-License-Identifier: MIT
//
// Internal to the untar library: the tar readers create what they unpack through it. Paths are
// normalised (tree_path.h) and relative to the destination. How it works:
//   - Folders on the way are opened one component at a time without following links, from the
//     destination down (the chain of the last folder used stays open, so members in one folder
//     cost one open; of a deep chain only the deepest kOpenLevels folders stay open, so that a tree
//     of any depth takes a few descriptors). A link where a folder is wanted is replaced by a
//     folder, unless this writer made it: nothing is ever written through a link.
//   - In a folder that this writer made, nothing has a name but what it put there: a file is
//     created under its own name and written there; a file that fails is removed. Elsewhere (a
//     folder that was there before, or a name that an earlier member took), a file is written into
//     a file of its own in its folder that has no name yet (O_TMPFILE), with its mode and time, and
//     linked to its name once complete. Where a file already has the name (an update), the new one
//     is locked and given a hidden name of the shape tar::kPartialNamePrefix + hex digits, then
//     renamed over it: a program that runs from the old file keeps it (the kernel keeps the old
//     inode), and a write that fails leaves the old file exactly as it was. Hidden names that a
//     killed writer left are removed, once per folder that was there before, the first time a file
//     is written into it.
//   - Links replace what has their name, a file or an old link, but never a folder.
//   - It judges nothing about the archive: the planner's verdicts (member_plan.h) leave nothing of
//     the archive's own in the way of what it is asked to make. What an earlier unpacking left in
//     the way, where a writer writes in place (untar_file), gives way or not by the staging check's
//     rule (disk_clash.h).
//   - Folder modes and times are kept in a list and applied by Finish, deepest folder first, once
//     everything inside them is made: a folder that the archive makes read-only can still be
//     filled, and its time is not changed by what goes into it afterwards. Past kFixupsInMemory
//     folders, the rest of the list goes to a file of its own without a name in the root, so that
//     the writer's memory does not grow with the tree.
#ifndef UNTAR_TREE_WRITER_H_
#define UNTAR_TREE_WRITER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fileio/file_io.h"

/// Folders made on the way to a file or folder that the archive names get this mode, less the
/// umask.
constexpr int kParentFolderMode = 0755;

/// Collapses every run of "/" in the NUL-terminated `path` to one "/", in place.
void collapse_slashes(char* path);

/// A modification time: seconds since the epoch and nanoseconds.
struct MemberTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

/// The folders of a deep chain that stay open at once.
constexpr std::size_t kOpenLevels = 16;

/// The folders whose modes and times the writer keeps in memory; the others wait in a file.
constexpr std::size_t kFixupsInMemory = 1024;

class TreeWriter {
 public:
  /// Whether the root is a folder made for this writer alone.
  enum class Root {
    kExisting,  ///< a folder that may hold anything: an earlier tree, other writers' files
    kNew,       ///< an empty folder that nobody else writes into (a staging folder): everything
                ///< that will be in it is this writer's, links included
  };

  /// A writer below the folder `root` ("" for the working folder), which must exist; it is opened
  /// (following a link, as the user named it) when the writer is made.
  explicit TreeWriter(const std::string& root, Root kind = Root::kExisting);
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter() { DiscardFile(); }

  /// 0, or the errno with which the root could not be opened.
  int root_error() const { return root_error_; }

  /// The process's file-creation mask, as read when the writer was made.
  mode_t umask_bits() const { return umask_; }

  /// The root folder, open (-1 when it could not be opened).
  int root_fd() const { return root_.get(); }

  // Each operation returns 0 or the errno that says why not: clash's for what stands in the way
  // (EISDIR when a folder has the name, EEXIST when something else has a folder's, ETXTBSY for
  // this program's own file), ENOTDIR when a file is in the way of a folder on the way, or that of
  // the failed call (EROFS, EACCES, ENOSPC...). ELOOP, for a link this writer made on the way,
  // means that a verdict was not followed.

  /// Makes the folder `path` (with missing folders on the way) unless it is there, which then
  /// keeps its mode; gives it `mode` less the umask and `time`, at Finish.
  int MakeFolder(const std::string& path, unsigned mode, MemberTime time);

  /// Starts the new file `path` with the permission bits `mode` (less the umask) and `time`. An
  /// earlier file that was begun and not committed is discarded first.
  int BeginFile(const std::string& path, unsigned mode, MemberTime time);
  /// Appends `count` bytes. After a failure nothing more is written; the same errno comes back.
  int Write(const void* data, std::size_t count);
  /// Appends `count` zero bytes as a hole.
  int Hole(std::uint64_t count);
  /// Puts the new file in place of whatever but a folder has its name. On failure the name is as it
  /// was and no new name is left behind.
  int CommitFile();
  /// Drops the new file, if any.
  void DiscardFile();

  /// Makes `path` a symbolic link to `target`, with `time` as its own time. Where the file system
  /// refuses symbolic links (exFAT, FAT, some network shares: EPERM, ENOSYS, EOPNOTSUPP), `path`
  /// becomes a copy of what the link leads to, resolved from its folder by name (no link is on
  /// the way there: the file system has none): a file, or a folder and all in it, each with its
  /// own mode and time; links made later inside a copied folder are copied into the copy too.
  /// Nothing is made for a target that is not there; a copy that would hold itself is ELOOP.
  int MakeSymlink(const std::string& path, const std::string& target, MemberTime time);
  /// Makes `path` a second name of the file `existing`, which this writer wrote; a copy of it where
  /// the file system refuses a hard link.
  int MakeHardLink(const std::string& path, const std::string& existing);

  /// True when MakeSymlink has made copies in place of links: the file system takes none.
  bool copies_links() const { return !link_copies_.empty() || copied_links_; }

  /// Appends the first `count` bytes of the file open as `fd` to the new file (copied by the
  /// kernel where it can). Returns as Write does.
  int CopyIn(int fd, std::uint64_t count);

  /// Makes `path` a second name of the installed file `name` in the folder open as `dir` (the
  /// same file system): a file whose content is the new one's goes into the new tree as it is, the
  /// same inode; so does a symbolic link with the new one's target. It is to take `mode` (less the
  /// umask) and `time`, at FinishKept, if they differ. Returns 0 or the errno; EXDEV, EPERM, EMLINK
  /// or EOPNOTSUPP where the file system takes no second name (the caller then writes the file
  /// after all).
  int KeepFile(const std::string& path, int dir, const std::string& name, unsigned mode,
               MemberTime time);

  /// Applies the folders' modes and times, deepest first. Call once, after everything else.
  void Finish();

  /// Gives the kept files their new modes and times: the installed files themselves, so only
  /// once the new tree is to go in. Call once, after Finish.
  void FinishKept();

 private:
  struct Level {
    std::string name;
    UniqueFd fd;
    bool created = false;  // by this writer: it holds no stale hidden names
  };
  struct FolderFixup {
    bool set_mode = false;
    mode_t mode = 0;
    bool set_time = false;
    MemberTime time;
  };
  // A folder's fixup as it waits in the spill file, followed by the path's bytes.
  struct SpilledFixup {
    std::uint32_t depth = 0;  // the path's components
    std::uint32_t path_size = 0;
    std::uint32_t mode = 0;
    std::uint32_t set_mode = 0;
    std::uint32_t set_time = 0;
    std::uint32_t nanoseconds = 0;
    std::int64_t seconds = 0;
  };

  // Adds what `change` sets to the fixup of the folder `path`: in memory when the folder has one
  // there or there is room, else as a record in the spill file (in memory after all when that
  // file can't be had or written).
  void NoteFixup(const std::string& path, const FolderFixup& change);
  // Writes the spill buffer out. Returns false when it could not.
  bool FlushSpill();
  // Applies the fixups of depth `depth` that wait in the spill file.
  void ApplySpilled(std::uint32_t depth);
  // Applies one folder's fixup.
  void ApplyFixup(const std::string& path, const FolderFixup& fixup);
  // Makes chain_[index], whose descriptor was closed, open again from the nearest open folder
  // above it. Returns 0 or the errno.
  int Reopen(std::size_t index);

  // Opens the folder made of the first `count` of `parts` through the chain, making missing ones
  // (0755 less the umask) when `create`. Returns 0 with `*fd` set (valid until the next call), or
  // the errno.
  int Walk(const std::vector<std::string>& parts, std::size_t count, bool create, int* fd);
  // The same for a folder that must stay open beside the chain's: a descriptor of its own.
  int OpenApart(const std::vector<std::string>& parts, std::size_t count, UniqueFd* fd);
  // Writes `path` as a copy of the file `name` in the folder `source_dir`, with its mode and time.
  int CopyFile(int source_dir, const std::string& name, const std::string& path);
  // Makes `path` a copy of what is at `source` (paths below the root), folders with all in them,
  // `depth` copies deep. A `whole` copy (not a part of a folder's) is then copied into the earlier
  // copies of folders that hold `path` as well.
  int CopyOf(const std::string& source, const std::string& path, unsigned depth, bool whole);
  // Makes `name` a folder in `parent` for the folder `path`, replacing a link that an earlier
  // unpacking left there. Returns 0 or the errno.
  int MakeLevel(int parent, const std::string& path, const std::string& name, mode_t mode);
  // Puts the file or link now named `temp` in `dir` over `name` there. Returns 0 or the errno;
  // `temp` is gone either way.
  int ReplaceName(int dir, const std::string& temp, const std::string& name);
  // A fresh hidden name in the folder `dir`, made by `make(name)` (0 or -1 with errno set).
  template <typename Make>
  int HiddenName(Make make, std::string* name);
  void SweepOnce(int dir, const std::string& folder);
  int CommitFileStep();

  int root_error_ = 0;
  UniqueFd root_;
  bool new_root_ = false;     // Root::kNew: every folder and link below it is this writer's
  std::vector<Level> chain_;  // the folders of the last Walk, from the top down
  mode_t umask_ = 022;
  std::map<std::string, FolderFixup> fixups_;  // by folder path
  // Fixups past kFixupsInMemory: records in a file without a name, written through a buffer.
  UniqueFd spill_;
  std::string spill_buffer_;
  std::uint64_t spill_size_ = 0;      // bytes written to the spill file
  std::uint32_t spill_depth_ = 0;     // the deepest spilled folder's depth
  bool spill_failed_ = false;         // the spill file can't be had: everything stays in memory
  bool copied_links_ = false;         // a file copied in place of a link (a drive without links)
  std::set<std::string> swept_;       // folders cleared of stale hidden names
  std::set<std::string> made_links_;  // links this writer made (Root::kExisting only)
  // Where the file system takes no links: the folders copied in place of links, (source, copy).
  std::vector<std::pair<std::string, std::string>> link_copies_;
  std::set<std::string> created_folders_;  // folders this writer made (Root::kExisting only)
  struct KeptFile {
    std::string path;
    mode_t mode = 0;  // after the umask
    MemberTime time;
    bool link = false;  // a symbolic link: its time only
  };
  std::vector<KeptFile> kept_;  // kept files whose mode or time is to change

  // The file being written.
  UniqueFd file_;
  int folder_ = -1;  // its folder: the chain's last, which no Walk changes until it is committed
  std::string file_path_;
  std::string file_name_;
  std::string hidden_;  // its hidden name in its folder, where it has one while written
  bool named_ = false;  // it was created under its own name, in a folder this writer made
  MemberTime file_time_;
  std::uint64_t file_size_ = 0;
  bool ends_in_hole_ = false;
  int file_error_ = 0;
  std::uint64_t names_made_ = 0;
};

#endif  // UNTAR_TREE_WRITER_H_
