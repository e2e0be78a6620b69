// tar_writer.h -- header blocks of the bundle tar archive: plain ustar headers, and pax extended
// headers for the names and link targets that do not fit them.
// SPDX-License-Identifier: MIT
//
// The fields are written by the tar format's own formatters (untar/tar_format.h), beside the
// parsers that the launch reads them with.
//
// A member whose name and link target have at most 100 bytes gets one plain POSIX (ustar)
// header: the name in the name field alone (no prefix split), octal numeric fields, owner 0/0
// with empty owner names. A longer name or link target goes in a pax extended header ("x") that
// comes first, with a "path" or "linkpath" record; the ustar header then holds the first 100
// bytes of it. The pax header is named as GNU tar names it (dirname + "/PaxHeaders/" + basename)
// and carries the member's time, so that the same member always gives the same bytes.
#ifndef PACKAGING_TAR_WRITER_H_
#define PACKAGING_TAR_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "untar/tar_format.h"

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
  std::uint64_t size = 0;   // data bytes of a file; written as 0 for the other kinds
  std::uint64_t mtime = 0;  // seconds since the epoch
  std::string link;         // the target of a symbolic link or hard link; empty for the others
};

/// Largest modification time that the octal digits of the time field hold (11 of them, the
/// twelfth byte a NUL).
constexpr std::uint64_t kMaxMtime = (std::uint64_t{1} << (3 * (tar::kMtime.size - 1))) - 1;

/// Appends the header blocks of `member` to `out`: the pax extended header and its records,
/// padded to whole blocks, when the name or the link target has more than tar::kMaxNameLength
/// bytes, then the ustar header. The member's data and their padding are the caller's to append.
/// Returns 0; -1 when the name is empty, the size exceeds tar::kMaxMemberSize or the time exceeds
/// kMaxMtime (`out` is then as it was).
[[nodiscard]] int append_tar_headers(const TarMember& member, std::string* out);

/// Fills the 512-byte `block` with the ustar header of `member` alone, checksum included: a name
/// or link target longer than its field is cut to it (append_tar_headers puts the whole in a pax
/// header before it). Returns 0; -1 as append_tar_headers does (the block is then unspecified).
[[nodiscard]] int make_tar_header(const TarMember& member, unsigned char* block);

#endif  // PACKAGING_TAR_WRITER_H_
