// tar_writer.h -- header blocks of the bundle tar archive, in the subset the launcher reads.
// SPDX-License-Identifier: MIT
//
// Every header is a plain POSIX (ustar) header: name up to 99 bytes, octal numeric fields, owner
// 0/0 with empty owner names, no link name and no name prefix. The launcher reads only the
// name, mode, size, checksum and type flag; the rest is filled so that other tools agree.
#ifndef PACKAGING_TAR_WRITER_H_
#define PACKAGING_TAR_WRITER_H_

#include <cstdint>
#include <string>

#include "untar/tar_format.h"

/// What one header describes.
struct TarMember {
  std::string name;         // member name; a folder's ends in "/"
  bool directory = false;   // folder entry (type "5") or regular file (type "0")
  unsigned mode = 0;        // permission bits
  std::uint64_t size = 0;   // data bytes; 0 for a folder
  std::uint64_t mtime = 0;  // seconds since the epoch
};

/// Largest entry size that the launcher's reader holds (a signed 32-bit count).
constexpr std::uint64_t kMaxMemberSize = (std::uint64_t{1} << 31) - 1;

/// Largest modification time that 11 octal digits hold.
constexpr std::uint64_t kMaxMtime = (std::uint64_t{1} << 33) - 1;

/// Fills the 512-byte `block` with the header of `member`, checksum included. Returns 0; -1
/// when the name is empty or longer than tar::kMaxNameLength, the size exceeds kMaxMemberSize or
/// the time exceeds kMaxMtime (the block is then unspecified).
[[nodiscard]] int make_tar_header(const TarMember& member, unsigned char* block);

/// The checksum of the 512-byte header `block`: the unsigned sum of its bytes, with the bytes of
/// the checksum field counted as spaces.
unsigned tar_header_checksum(const unsigned char* block);

#endif  // PACKAGING_TAR_WRITER_H_
