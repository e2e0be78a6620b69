// install_record.h -- the record of what the launches put on the machine: every entry of the
// bundle they installed, and the files they wrote outside the bundle folder. The format's one
// writer and one reader.
// SPDX-License-Identifier: MIT
//
// The record lives in the bundle folder, in the launcher's own hidden folder (kRecordFile,
// bundle_layout.h), which no payload may hold. The launch writes it anew with each install or
// update and puts it in place with the new tree; the desktop step then adds the entries it wrote
// outside the bundle. With it an update knows which entries are its own: those of the earlier
// version that the new one lacks are removed, a folder that changes type is replaced when all in it
// is the launch's own, and whatever the record does not name (files the user or the client added)
// stays. `mklauncher verify --against` and `mklauncher list` read it too.
//
// The format, UTF-8 text (names are bytes, as the file system has them), one line a record item:
//
//   corvexia-install-record 1
//   key <key>
//   entry <type> <mode> <size> <mtime> <hash> <path> [<target>]
//   piece <hash> <offset>
//   outside <role> <size> <hash> <path>
//   made <path>
//
// Fields are parted by one tab. Within a field, a backslash is written "\\", a tab "\t", a newline
// "\n", a carriage return "\r" and any other byte below 0x20 and 0x7f "\x" and two hex digits, so
// that every item keeps to one line whatever its names hold.
//   - The first line names the format and its version. A record of another version is refused
//     as a whole; lines of a kind this reader does not know (a later addition of the same version)
//     are passed over, and so are blank lines and lines that begin with "#".
//   - entry: one entry the launch installed, by its `path` relative to the launcher file's folder
//     (the bundle folder's entries begin with "corvexiaclientsos/"), normalised (member_plan.h).
//     <type> is "folder", "file" or "link"; <mode> the permission bits it was given, after the
//     umask, as four octal digits; <size> a file's bytes in decimal (0 for the others); <mtime> its
//     modification time as seconds, ".", nine digits of nanoseconds; <hash> a file's content hash
//     (content_hash.h) as 32 hex digits, "-" for the others; <target> a link's target, as made.
//   - key: the bundle's key for the hashes of its payloads' members (content_hash.h), as 64 hex
//     digits: drawn at the first install and kept by every later one. At most one.
//   - piece: follows the entry of a file, once for each member of the blocked payload that held
//     nothing but bytes of that file (blocked_gzip_format.h): <hash> is the member's compressed
//     bytes, header through trailer, hashed under the key, and <offset> (decimal) where in the file
//     its bytes begin. An update whose payload has a member of the same hash knows what it decodes
//     to without decoding it, while the installed file is as this entry says.
//   - outside: a file the launch wrote outside the bundle folder, which is its own as long as it
//     holds what was written: <role> "desktop-copy" or "menu-entry", then its <size> and <hash> as
//     written and its absolute <path>.
//   - made: a folder that a launch made outside the bundle folder to put an outside file in (the
//     menu's folder on a fresh account), by its absolute <path>: a removal takes it away again
//     once nothing is left in it.
#ifndef INSTALL_RECORD_INSTALL_RECORD_H_
#define INSTALL_RECORD_INSTALL_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install_record/content_hash.h"

/// The first line of a record, without its line end.
constexpr char kRecordSignature[] = "corvexia-install-record 1";

/// What an entry of the record is.
enum class RecordedType { kFolder, kFile, kLink };

/// A member of a blocked payload that held nothing but bytes of one file.
struct RecordedPiece {
  ContentHash hash;          ///< of the member's compressed bytes, under the record's key
  std::uint64_t offset = 0;  ///< where in the file its bytes begin
};

/// One entry that a launch installed.
struct RecordedEntry {
  RecordedType type = RecordedType::kFile;
  std::string path;        ///< relative to the launcher file's folder, normalised; never empty
  unsigned mode = 0;       ///< permission bits as given, after the umask
  std::uint64_t size = 0;  ///< a file's size; 0 otherwise
  std::int64_t mtime = 0;
  std::uint32_t mtime_nsec = 0;
  ContentHash hash;                   ///< a file's content hash
  std::string target;                 ///< a link's target
  std::vector<RecordedPiece> pieces;  ///< a file's: the members that held only its bytes
};

/// What a file outside the bundle folder is to the launch.
enum class OutsideRole {
  kDesktopCopy,  ///< the filled entry on the user's desktop
  kMenuEntry,    ///< the entry in the user's applications menu
};

/// One file that a launch wrote outside the bundle folder.
struct RecordedOutside {
  OutsideRole role = OutsideRole::kDesktopCopy;
  std::string path;  ///< absolute
  std::uint64_t size = 0;
  ContentHash hash;  ///< of the content as written: the file is the launch's own while it holds it
};

/// A whole record, as read.
struct InstallRecord {
  bool has_key = false;  ///< a record written before keys were kept has none
  HashKey key;
  std::vector<RecordedEntry> entries;  ///< in the order written
  std::vector<RecordedOutside> outside;
  std::vector<std::string> made_folders;  ///< absolute, in the order made
};

/// The first line of a record, with its line end.
std::string format_record_signature();

/// The key's line, with its line end.
std::string format_record_key(const HashKey& key);

/// One entry as its line, with its line end, followed by the lines of its pieces.
std::string format_record_entry(const RecordedEntry& entry);

/// One piece as its line, with its line end: it belongs after its file's entry.
std::string format_record_piece(const RecordedPiece& piece);

/// One outside file as its line, with its line end.
std::string format_record_outside(const RecordedOutside& outside);

/// One folder made outside the bundle folder as its line, with its line end.
std::string format_record_made(const std::string& folder);

/// The whole record: the signature, the key, the entries, the outside files, then the folders
/// made.
std::string format_install_record(const InstallRecord& record);

/// Reads a record's text. Returns 0 with `record` set; -1 with `error` set to what is wrong, as
/// "line N: ..." where a line is at fault (`record` then holds the lines before it).
int parse_install_record(std::string_view text, InstallRecord* record, std::string* error);

/// The name of a type, as a line of the record writes it ("folder", "file", "link").
const char* recorded_type_name(RecordedType type);

/// The name of a role, as a line of the record writes it ("desktop-copy", "menu-entry").
const char* outside_role_name(OutsideRole role);

/// True when the file `outside.path` holds what the record says was written there (a regular file
/// of that size and content, not reached through a link at its name): it is still the launch's
/// own, and a removal may take it.
bool outside_as_written(const RecordedOutside& outside);

/// Reads the record of the bundle folder open as `bundle_fd` (kRecordFile below it, opened without
/// following a link on the way). Returns 1 with `record` set; 0 when the bundle has no record (one
/// installed before records were kept, or none); -1 with `error` set when the record cannot be
/// read or is damaged.
int read_install_record(int bundle_fd, InstallRecord* record, std::string* error);

/// The same for the bundle folder `bundle_dir`.
int read_install_record(const std::string& bundle_dir, InstallRecord* record, std::string* error);

/// Replaces the outside files of the record of the bundle folder `bundle_dir` by `outside` and its
/// folders made by `made_folders`, keeping its entries, and puts the new record in place whole
/// (replace_file_whole). Returns 0; -1 with errno EBADMSG when the record cannot be read or is
/// damaged, or with the errno of the write; a bundle without a record gets none.
int update_record_outside(const std::string& bundle_dir,
                          const std::vector<RecordedOutside>& outside,
                          const std::vector<std::string>& made_folders);

#endif  // INSTALL_RECORD_INSTALL_RECORD_H_
