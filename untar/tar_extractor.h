// tar_extractor.h -- unpacks the gzip-compressed bundle archive into a folder.
// SPDX-License-Identifier: MIT
//
// Two stages: the gzip stage turns the temporary archive into a ".tar" file beside it (or into
// memory), and the tar stage creates the archive's folders and regular files below `dest_dir`.
// The launch step runs both at once, the decoded bytes going straight into the tar reader.
// Operations of the stages return 1 for success and 0 for failure and print nothing; the launch
// step `unpack_bundle` turns that into 0 / -1 and names the first file that could not be written.
#ifndef UNTAR_TAR_EXTRACTOR_H_
#define UNTAR_TAR_EXTRACTOR_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fileio/file_io.h"  // RoomShortage
#include "untar/bundle_staging.h"

class TarExtractor {
 public:
  /// Sets `dest_dir` to `path` unchanged (its trailing "/" included) when `path` is not empty
  /// and opens as a folder; otherwise keeps the earlier value.
  void set_destination(const std::string& path);

  /// Decompresses the gzip file `gz_path` into a new file named like it without its last "."
  /// part (/tmp/x_7.tar.gz gives /tmp/x_7.tar), which becomes `tar_path`: a blocked payload on
  /// several cores, anything else by zlib's gzread rules (payload_reader.h). Returns 1 on success;
  /// 0 when the input can't be opened (`tar_path` unchanged), when the output name exists
  /// already (left untouched), on a damaged stream or on a failed write (both noted as the
  /// failure of `tar_path`), and, before anything is written, when a blocked payload's archive
  /// would not fit the room an ordinary user has left beside `tar_path`.
  int gunzip_to_tar(const std::string& gz_path);

  /// Decompresses the gzip file `gz_path` into `data`, which is emptied first, as gunzip_to_tar
  /// reads it. Returns 1 or 0.
  int gunzip_to_memory(const std::string& gz_path, std::vector<unsigned char>& data);

  /// Unpacks the archive file `tar_path` into `dest_dir`, reading it strictly in sequence up to
  /// its first all-zero block, as member_plan.h decides for each member: folders, regular files
  /// (sparse ones with their holes), and at the end symbolic links that stay inside their bundle
  /// folder and second names of files of the archive; files get their mode's permission bits and
  /// everything its time (folders last). Names come whole, from pax records, GNU long-name members
  /// or the POSIX prefix. Each regular file is written whole beside its target and then put in its
  /// place (tree_writer.h): a program running from the earlier file keeps it, a link at the name
  /// is replaced, and a file that could not be written completely leaves the earlier one exactly
  /// as it was. Nothing is ever written through a link. Returns 1 when every entry was unpacked.
  /// Returns 0 at once when the archive can't be opened, is cut short, or has a header that can't
  /// be read (a bad checksum, bad extension records, an entry of 2^31 bytes or more); returns 0
  /// after the rest of the archive is unpacked when an entry was refused (a ".." component, an
  /// absolute name with an empty `dest_dir`, a name longer than the system takes) or could not be
  /// created or written completely.
  int untar_file();

  /// Unpacks an archive held whole in memory, by the rules of untar_file, except that it must
  /// end exactly with two all-zero blocks, which are not examined, right after its last entry.
  /// Returns 1 or 0; never reads outside `archive` (1024 bytes or fewer, or an entry that runs
  /// into the end blocks: 0, and nothing is created for that entry).
  int untar_buffer(const std::vector<unsigned char>& archive);

  /// The octal number in the first `width` characters of `text`: leading non-digits are
  /// skipped, the first non-digit after a digit ends it, no digit gives 0; wraps at 2^32.
  static std::uint32_t parse_octal(const char* text, std::size_t width);

  /// 1 when the checksum field of the 512-byte `header` matches the unsigned sum of its bytes
  /// (the field itself counted as spaces), else 0.
  static int verify_checksum(const unsigned char* header);

  /// True when all 512 bytes of `block` are zero.
  static bool is_zero_block(const unsigned char* block);

  /// Opens `out` for writing on `path` (a NUL-terminated buffer that may be changed in place:
  /// repeated "/" are collapsed), emptying an existing file; when that fails, creates the missing
  /// parent folders with 0755 and opens it for appending. Afterwards `out` is open, or closed.
  static void open_output_file(char* path, std::ofstream& out);

  /// Creates or empties the file `path` and writes `length` bytes from `data` in one write.
  static void write_file(char* path, const unsigned char* data, std::int32_t length);

  std::string dest_dir;  // destination prefix of every entry name; ends in "/" in the launcher
  std::string tar_path;  // the ".tar" file that gunzip_to_tar writes and untar_file reads

 private:
  friend int unpack_payload(const std::string& tgz_path, const std::string& dest_dir, bool bundle);

  // Whether the new tree must be a bundle that the launch can use (unpack_bundle), or may be any
  // tree (unpack_archive).
  bool require_bundle_ = true;

  // The first entry that untar_file could not create or write completely: its target path (never
  // the hidden name it was written under) and the errno of the call that failed. The reader
  // stays silent; the launch step names it.
  struct EntryFailure {
    std::string path;  // empty while every entry has been written
    int error = 0;
  };
  EntryFailure first_failure_;

  // Set when the staging check refused the new tree before anything was written (a payload
  // without the files the launch needs, one that would replace what is not the launch's own, a
  // folder of the user's files that the new version replaces): why, at which path (as the user
  // knows it), and the user's files. Its refusal is kNone otherwise.
  StagingFailure refused_;

  // Set when the file system of the ".tar" (gunzip_to_tar), or the destination (unpack_bundle),
  // has less room than the archive needs (check_room, for a payload that states its archive's
  // size, before anything is written there); its folder is empty while there was room, or it was
  // not checked.
  RoomShortage room_shortage_;

  // Unpacks the payload, the `size` bytes at `offset` of `fd`, decoding it straight into the tar
  // reader, into the staging folder of `staging`, and puts the new tree in place only when every
  // member was written: the destination is otherwise left as it was. `archive_size` is the decoded
  // size when the payload states it (0 otherwise), for the progress. Returns 1 or 0, with
  // first_failure_ set for a file that could not be written.
  int untar_payload(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t archive_size,
                    BundleStaging* staging);

  // Keeps `path` and `error` as first_failure_ unless an earlier entry failed already.
  void note_failure(const char* path, int error);

  // The tar stage's sink, which creates what the tar reader hands it (tar_extractor.cc).
  class Extraction;
};

/// Creates the folder `path` (a NUL-terminated buffer; repeated "/" are collapsed and one
/// trailing "/" is removed, for good) with `mode`, and any missing parents with 0755, both less
/// the umask. An existing folder is left as it is. Reports nothing: the caller checks whether the
/// folder exists afterwards.
void make_dirs(char* path, int mode);

/// The launch step: unpacks the temporary archive `tgz_path` (or, when the copy-out left it empty
/// or `tgz_path` is empty, and the payload is read in place, the payload at the end of the
/// launcher file: launch_state.h) into `dest_dir`, then removes the temporary archive, whatever
/// the result. The payload is decoded
/// straight into the tar reader: no ".tar" is written. The archive is unpacked into a hidden
/// folder in `dest_dir` and put in place only once every member was written (bundle_staging.h):
/// a failure of any kind (a damaged payload, a full disk, a conflict, a stop signal) leaves
/// `dest_dir` as it was, an earlier bundle included, and a first install leaves no bundle.
/// Returns 0 on success, -1 on failure (also when `dest_dir` is given but does not open as a
/// folder: nothing is unpacked then). When an entry could not be created or written (a full disk,
/// a read-only folder, a folder in the way), it prints one line naming the first such file and
/// the reason, "[ERROR] cannot write <path>: <reason>"; when a blocked payload's archive would not
/// fit in `dest_dir`, "[ERROR] not enough room in <folder>: <N> MB needed, <M> MB free", before
/// anything is written; otherwise it prints nothing. Either failure is also noted for the notice
/// (note_launch_failure, note_launch_room_failure).
/// Before anything is written, it also judges the new tree where it meets what `dest_dir` holds
/// (bundle_staging.h, update_judge.h): a payload without the files that the launch needs, one
/// that would replace anything outside the bundle folder that is not the launch's own, or whose
/// new version replaces a folder that holds the user's files, is refused with one line ("[ERROR]
/// the bundle has no <file>, which the launcher needs", "[ERROR] cannot write <path>: the payload
/// puts it outside the bundle folder, ...", "[ERROR] cannot replace the folder <path>: it holds
/// files the launcher did not install: <files>"), noted for the notice (note_launch_refusal). An
/// update writes only what changed, removes what the earlier version installed and the new one
/// lacks, keeps what the user changed (a line on standard error names each such file) and
/// everything the record of the earlier install does not name, and writes the new record.
[[nodiscard]] int unpack_bundle(const std::string& tgz_path, const std::string& dest_dir);

/// unpack_bundle for an archive that need not be a bundle: everything but the check for the files
/// that the launch needs, for tools that unpack any archive as the launch would (untar_tool).
[[nodiscard]] int unpack_archive(const std::string& tgz_path, const std::string& dest_dir);

/// What both of them run; `bundle` says which.
[[nodiscard]] int unpack_payload(const std::string& tgz_path, const std::string& dest_dir,
                                 bool bundle);

#endif  // UNTAR_TAR_EXTRACTOR_H_
