// tar_writer.h -- header blocks of the bundle tar archive: plain ustar headers, and pax extended
// headers for the names and link targets that do not fit them.
// SPDX-License-Identifier: MIT
//
// The fields are written by the tar format's own formatters (untar/tar_format.h), beside the
// parsers that the launch reads them with.
//
// A member whose name and link target have at most 100 bytes and whose size fits the octal size
// field (below 8 GiB) gets one plain POSIX (ustar) header: the name in the name field alone (no
// prefix split), octal numeric fields, owner 0/0 with empty owner names. What does not fit goes
// in a pax extended header ("x") that comes first: a longer name or link target in a "path" or
// "linkpath" record (the ustar header then holds the first 100 bytes of it), a size of 8 GiB or
// more in a "size" record (the ustar header then holds it in GNU's base-256 form, which GNU tar,
// bsdtar and Go read too). The pax header is named as GNU tar names it (dirname + "/PaxHeaders/"
// + basename) and carries the member's time, so that the same member always gives the same
// bytes.
//
// A file with holes is written as GNU tar writes it in its sparse format 1.0, which GNU tar,
// bsdtar, Go and Python's tarfile all restore with its holes: the pax header holds
// "GNU.sparse.major=1", "GNU.sparse.minor=0", "GNU.sparse.name" (its name) and
// "GNU.sparse.realsize" (its whole size); the ustar header names it
// dirname + "/GNUSparseFile.0/" + basename and counts the data that follow it: the map (the
// untar/tar_sparse.h text, whole blocks), then the data segments back to back, each of whole
// blocks but the last (GNU tar reads each from a block of its own). A reader that
// knows no sparse files unpacks that placeholder name with the map at its start, beside the
// member's folder rather than in place of the file.
#ifndef PACKAGING_TAR_WRITER_H_
#define PACKAGING_TAR_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "untar/tar_format.h"
#include "untar/tar_sparse.h"

/// What a member is; each kind has its own type flag.
enum class TarKind {
  kFile,      // "0": a regular file, its data follow the header
  kFolder,    // "5"
  kSymlink,   // "2": `link` is the target, as the link holds it
  kHardLink,  // "1": `link` is the name of an earlier member, the same file
};

/// What the header of one member says.
struct TarMember {
  std::string name;  // member name; a folder's ends in "/"
  TarKind kind = TarKind::kFile;
  unsigned mode = 0;        // permission bits
  std::uint64_t size = 0;   // bytes of a file (all of them, holes too); 0 for the other kinds
  std::uint64_t mtime = 0;  // seconds since the epoch
  std::string link;         // the target of a symbolic link or hard link; empty for the others
  tar::SparseMap sparse;    // a file with holes: its data segments in order; empty: all is data
};

/// The data bytes that follow the headers of `member` (append_tar_headers), before their padding
/// to whole blocks: a file's size, a sparse file's segments (its map is in the headers), 0 for the
/// other kinds.
std::uint64_t tar_data_size(const TarMember& member);

/// Largest modification time that the octal digits of the time field hold (11 of them, the
/// twelfth byte a NUL).
constexpr std::uint64_t kMaxMtime = (std::uint64_t{1} << (3 * (tar::kMtime.size - 1))) - 1;

/// Appends the header blocks of `member` to `out`: the pax extended header and its records,
/// padded to whole blocks, when something does not fit the ustar header, then the ustar header,
/// then for a sparse file its map. The member's data (tar_data_size bytes: a sparse file's
/// segments, in order) and their padding are the caller's to append. Returns 0; -1 when the name
/// is empty, the size exceeds what 63 bits hold, the time exceeds kMaxMtime, or the sparse map is
/// out of order, runs past the size or is larger than readers take (tar::kMaxSparseMapBytes)
/// (`out` is then as it was).
[[nodiscard]] int append_tar_headers(const TarMember& member, std::string* out);

/// Appends a pax global header that holds `records` (pax records, tar::format_pax_record),
/// padded to whole blocks: named as GNU tar names its own, with no time, so that the same records
/// always give the same bytes. Returns 0; -1 when the records do not fit (`out` is then as it was).
[[nodiscard]] int append_global_header(const std::string& records, std::string* out);

/// Fills the 512-byte `block` with the ustar header of `member` alone, checksum included: a name
/// or link target longer than its field is cut to it (append_tar_headers puts the whole in a pax
/// header before it); a sparse file's gets its placeholder name and stored size. Returns 0; -1 as
/// append_tar_headers does (the block is then unspecified).
[[nodiscard]] int make_tar_header(const TarMember& member, unsigned char* block);

#endif  // PACKAGING_TAR_WRITER_H_
