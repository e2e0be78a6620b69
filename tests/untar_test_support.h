// untar_test_support.h -- temp folders, hand-made tar archives and tree snapshots for the
// unpacking tests.
// SPDX-License-Identifier: MIT
#ifndef TESTS_UNTAR_TEST_SUPPORT_H_
#define TESTS_UNTAR_TEST_SUPPORT_H_

#include <map>
#include <string>
#include <vector>

namespace untar_test {

/// A folder's content as snapshot gives it: relative path -> what is there.
using Tree = std::map<std::string, std::string>;

/// `size` bytes from a generator seeded with `seed`: no two 512-byte blocks alike, so that a
/// lost or doubled block shows.
std::string random_bytes(std::size_t size, unsigned seed);

/// A new, empty folder below "/tmp" (never a name with a "."), removed with all it holds when
/// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's path, without a trailing "/".
  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Removes `path` and everything below it; links are removed, never followed.
void remove_tree(const std::string& path);

/// One entry of a hand-made archive.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;  // written as the entry's data blocks
  int mode = 0644;
  std::string link_name;   // for link entries
  std::string size_field;  // when set, written into the size field instead of data's length
};

/// A regular file entry.
TarEntry tar_file(const std::string& name, const std::string& data, int mode = 0644);

/// A directory entry.
TarEntry tar_dir(const std::string& name, int mode = 0755);

/// A 512-byte header for `entry`, with a valid checksum.
std::string tar_header(const TarEntry& entry);

/// Rewrites the checksum field of `header` (512 bytes) as the unsigned sum of its bytes, or the
/// signed sum when `signed_bytes` is set, as some old writers did.
void set_checksum(std::string& header, bool signed_bytes = false);

/// The data of `entry` filled up to whole blocks.
std::string tar_data(const TarEntry& entry);

/// Headers and data of `entries`, then `zero_blocks` all-zero blocks.
std::string make_tar(const std::vector<TarEntry>& entries, int zero_blocks = 2);

/// A zero block.
std::string zero_block();

/// The whole content of a file ("" when it can't be read).
std::string read_file(const std::string& path);

/// Creates or replaces `path` with `content`.
void write_bytes(const std::string& path, const std::string& content);

/// Makes below `root` each path of `tree`: "dir" a folder (0755), "link:" + target a symbolic
/// link, "file:" + content a file.
void make_tree(const std::string& root, const std::map<std::string, std::string>& tree);

/// How snapshot shows a file of `content`: "file:" + the content when it is short, else its size
/// and a hash (so that a failing comparison stays readable).
std::string file_entry(const std::string& content);

/// Everything below `root`: relative path -> "dir", file_entry(content), or "link:" + target.
/// Empty when `root` does not exist.
std::map<std::string, std::string> snapshot(const std::string& root);

/// Runs `argv` as a process (PATH searched), with its output sent to `output_path` when given
/// or to /dev/null. Returns its exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& output_path = "");

/// True when `program` is found on PATH.
bool have_program(const std::string& program);

/// The permission bits of `path`, or -1 when it does not exist.
int mode_of(const std::string& path);

/// Moves this process into a mount namespace of its own and mounts a tmpfs of `size_kib` KiB on
/// `dir`. Returns "" on success, else why it could not (for a skip message).
std::string mount_small_tmpfs(const std::string& dir, int size_kib);

/// Undoes mount_small_tmpfs.
void unmount(const std::string& dir);

}  // namespace untar_test

#endif  // TESTS_UNTAR_TEST_SUPPORT_H_
