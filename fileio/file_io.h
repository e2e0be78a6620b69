// file_io.h -- the lowest layer: file descriptors with one owner, reads and writes that finish
// their job, files locked while a process works on them, small files put in place whole, the
// names of a launch's files and paths as the user reads them, and whether a folder has room for
// what is to be written there.
// SPDX-License-Identifier: MIT
#ifndef FILEIO_FILE_IO_H_
#define FILEIO_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Owns one file descriptor. Close() reports the result; the destructor is only the fallback.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  /// Closes the descriptor; returns 0, or -1 with errno set when close() failed. Safe to call
  /// twice (the second call returns 0).
  int Close();

  /// Gives up ownership: returns the descriptor, which the caller (or whatever it hands it to)
  /// must close, and leaves this object empty.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// While one lives, the process may open as many descriptors as its hard limit allows; after,
/// the soft limit it had is back. The unpacking holds a folder open at every level of the trees
/// it walks (so that no path is looked up twice and no link is met on the way): a tree 1,500
/// folders deep, updated, needs some 3,000, beyond the 1,024 a desktop session gives. The
/// programs started after it get the usual limit (some still use select()).
class RaisedFileLimit {
 public:
  RaisedFileLimit();
  ~RaisedFileLimit();
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;

 private:
  unsigned long long saved_ = 0;  // the soft limit to put back
  bool raised_ = false;
};

/// The names in the folder open as `fd`, but "." and "..", in byte order (the same names in the
/// same order on every file system, run after run), read through a descriptor of its own so that
/// `fd` keeps its position; none when the folder cannot be read.
std::vector<std::string> names_in(int fd);

/// Reads up to `count` bytes into `buffer`, looping over short reads and signals until `count`
/// bytes came or the file ended. Returns the number of bytes read, or -1 with errno set.
long long read_full(int fd, void* buffer, std::size_t count);

/// Reads exactly `count` bytes at `offset`. Returns 0; -1 with errno set on a failed read, or
/// with errno 0 when the file ends first.
int pread_exact(int fd, void* buffer, std::size_t count, std::uint64_t offset);

/// Writes all `count` bytes, looping over short writes and signals. Returns 0, or -1 with errno
/// set (ENOSPC when a write stored nothing).
int write_all(int fd, const void* data, std::size_t count);

/// Writes all `count` bytes at `offset`. Returns 0, or -1 with errno set.
int pwrite_all(int fd, const void* data, std::size_t count, std::uint64_t offset);

/// The text of `error` as strerror gives it; "file ends early" for 0 (see pread_exact).
std::string error_text(int error);

// ---- names ------------------------------------------------------------------------------------

/// Decimal digits of `value`, as "%u" writes them: no sign, no leading zeros, "0" for zero.
std::string to_decimal_string(std::uint32_t value);

/// The target of "/proc/self/exe", read whole however long it is; empty when it can't be read.
std::string read_self_path();

/// The folder that holds `path`: everything before its last "/" ("/tmp" for "/tmp/x.tar"), "/"
/// when that is the first character ("/x.tar"), "." when there is none ("x.tar").
std::string folder_of(const std::string& path);

/// `path` without the "/./" that archive member names put after the destination folder: the
/// same file, as the user knows its path.
std::string without_dot_folders(const std::string& path);

/// without_dot_folders(`path`) on one line of text: a control character (a newline in a folder
/// name) shown as "?", so that a message that names it stays one line.
std::string printable_path(const std::string& path);

// ---- room for what is written ----------------------------------------------------------------
//
// Before a launch writes something large (the copy of its payload, the new tree), it asks whether
// the file system has room for all of it: a full disk then fails the launch before anything is
// written, rather than halfway, and the user learns how much room is missing.

/// Room asked for beyond the bytes to be written: file-system blocks and their bookkeeping, so
/// that a check that passes leaves the writing some slack.
constexpr std::uint64_t kRoomMargin = std::uint64_t{1} << 20;

/// A folder found to have too little room: the folder as it was asked about, the bytes needed
/// (kRoomMargin included) and the bytes an ordinary user may still fill there; for a tree, where
/// bytes were not short but names were, the names needed and free (both 0 otherwise).
struct RoomShortage {
  std::string folder;  // empty while no folder was found short
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::uint64_t names_needed = 0;
  std::uint64_t names_free = 0;
};

/// What a tree takes on a file system, as its packer counted it, whatever the block size: for
/// each block size of 512 bytes to 1 MiB, the bytes of whole blocks that its files' data take
/// (one block for a file of one byte; a sparse file's data segments alone), one block for each
/// folder and for each symbolic link too long to be kept in its inode; and its names that take an
/// inode each (folders, files, symbolic links; a second name of a file takes none).
///
/// A file's second names (hard links) take nothing where the file system makes them, and a copy
/// of the file each where it does not (FAT, exFAT) or where a file would have more names than the
/// file system allows (ext4: 65000): `copies` and `copy_names` count them all as copies, and
/// `largest_group` is the most names that one file has (0 without second names).
struct TreeRoom {
  static constexpr unsigned kSmallestBlockShift = 9;  // 512 bytes
  static constexpr unsigned kBlockSizes = 12;         // to 1 MiB
  std::uint64_t blocks[kBlockSizes] = {};
  std::uint64_t names = 0;
  std::uint64_t copies[kBlockSizes] = {};
  std::uint64_t copy_names = 0;
  std::uint64_t largest_group = 0;

  /// The bytes it takes in blocks of `block_size` bytes: the count for the smallest block size
  /// listed that is as large, or, for blocks larger than 1 MiB, the 1 MiB count and a whole block
  /// more for each name. With `with_copies`, the second names' copies are counted too.
  std::uint64_t BytesFor(std::uint64_t block_size, bool with_copies = false) const;
};

/// The most names that one file may have on the file system of the folder `folder`: 1 where it
/// makes no second names (FAT, exFAT, and FUSE file systems, which cannot be told apart: an
/// exFAT drive's driver is one), none to speak of on tmpfs, else what pathconf says (ext4: 65000;
/// 1 when it cannot say).
std::uint64_t hard_link_limit(const std::string& folder);

/// Returns 0 when the file system of the folder `folder` has room for `size` bytes and
/// kRoomMargin, as far as an ordinary user may fill it (statvfs: f_bavail blocks of f_frsize,
/// the root reserve left out), or cannot say how full it is (the writing then tells); -1 when it
/// has not, with `shortage` set unless it is null.
int check_room(const std::string& folder, std::uint64_t size, RoomShortage* shortage);

/// check_room for the tree `room`: the bytes it takes in the blocks of the folder's file system
/// (f_frsize), and, where the file system counts its inodes (f_files not 0), its names against
/// those an ordinary user may still take (f_favail). Where a file of the tree has more names than
/// the file system allows (hard_link_limit), the second names are counted as the copies that the
/// unpacking then makes, bytes and names. Returns 0 or -1 as check_room does.
int check_tree_room(const std::string& folder, const TreeRoom& room, RoomShortage* shortage);

/// `bytes` as whole megabytes (10^6 bytes, as file managers count), rounded up (what is needed)
/// or down (what is free), as the "not enough room" line and notice give them.
std::uint64_t whole_megabytes(std::uint64_t bytes, bool round_up);

// ---- files that say whether they are in use ------------------------------------------------
//
// A file that a running process is still working on holds an exclusive flock from before it has
// a name until the process is done with it. The kernel drops the lock when the process ends,
// however it ends, so a file of this kind whose lock can be taken belongs to nobody any more.

/// Creates a regular file in the folder `folder` that has no name yet (O_TMPFILE), open for
/// reading and writing, closed on exec, with mode 0666 less the umask, and takes an exclusive
/// flock on it. Returns the descriptor; -1 with errno set, for which nameless_unsupported() holds
/// when the file system or kernel cannot make nameless files.
int open_nameless_locked(const std::string& folder);

/// True for the errno values of a nameless create that the file system or kernel does not
/// support (the caller then creates a named file with create_locked_file).
bool nameless_unsupported(int error);

/// Gives the nameless file `fd` the name `path`. Returns 0; -1 with errno set, EEXIST when
/// anything has that name already (a symbolic link there is neither followed nor replaced).
int link_nameless(int fd, const std::string& path);

/// Gives the nameless file `fd` the name `name` in the folder open as `dir_fd`, as link_nameless.
int link_nameless_at(int fd, int dir_fd, const std::string& name);

/// Creates `path` as a new file only (nothing of that name, not even a dangling link, is
/// opened), for reading and writing, closed on exec, mode 0666 less the umask, and takes an
/// exclusive flock on it at once. A sweep that removes the name in the instant before the lock
/// is noticed, and the file made again. Returns the descriptor, or -1 with errno set (EEXIST when
/// anything has that name).
int create_locked_file(const std::string& path);

/// Removes `name` from the folder open as `dir_fd` when it is a regular file owned by this
/// process's effective user whose flock nobody holds: a file of a process that has ended. Links
/// are not followed, a FIFO is not waited on, and a name that was replaced meanwhile is kept.
/// Returns 1 when it removed the file, 0 when it kept it.
int remove_if_abandoned(int dir_fd, const char* name);

/// Opens `name` in the folder `dir_fd` when it is a regular file owned by this process's
/// effective user (a link is not followed, a FIFO not waited on). Invalid otherwise.
UniqueFd open_own_file(int dir_fd, const char* name);

/// Takes an exclusive flock on `fd` without waiting. True when nobody held it; the lock then
/// stays until `fd` is closed.
bool lock_if_free(int fd);

/// Removes `name` from the folder `dir_fd` when it still names the file open as `fd`. Returns 0
/// when it did, -1 otherwise.
int unlink_if_same(int dir_fd, const char* name, int fd);

// ---- small files put in place whole ---------------------------------------------------------

/// How replace_file_whole ended.
enum class WholeFileResult {
  kDone,        ///< `path` is the new file
  kNotCreated,  ///< no new file could be made in the folder (errno set); nothing changed
  kNotWritten,  ///< the new file could not be written or put in place (errno set); `path` is as
                ///< it was and no new name is left behind
};

/// Puts a file that holds `content`, with the permission bits `mode` exactly (the umask does not
/// apply), at `path`, whole: the content goes into a new, locked file in the same folder, which
/// has no name while it is written (O_TMPFILE; where the file system cannot make nameless files,
/// the hidden name "." + file name + ".new-" + process id), and is renamed over `path` once it is
/// complete and closed. A reader of `path` sees the earlier file or the new one, never a part of
/// either; a symbolic link at `path` is replaced, not followed. Hidden names of that shape that
/// ended processes left in the folder are removed first.
WholeFileResult replace_file_whole(const std::string& path, const std::string& content,
                                   mode_t mode);

#endif  // FILEIO_FILE_IO_H_
