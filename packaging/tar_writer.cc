// tar_writer.cc -- header blocks of the bundle tar archive, in the subset the launcher reads.
// SPDX-License-Identifier: MIT
#include "packaging/tar_writer.h"

#include <cstring>

namespace {

// Writes `value` into `field` as zero-padded octal digits followed by a NUL, the form GNU tar
// and Python's tarfile write. Returns false when the digits don't fit.
bool put_octal(unsigned char* block, tar::Field field, std::uint64_t value) {
  const std::size_t digits = field.size - 1;
  unsigned char* out = block + field.offset;
  out[digits] = '\0';
  for (std::size_t i = digits; i > 0; --i) {
    out[i - 1] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  return value == 0;
}

void put_text(unsigned char* block, tar::Field field, const char* text, std::size_t length) {
  std::memcpy(block + field.offset, text, length);
}

}  // namespace

unsigned tar_header_checksum(const unsigned char* block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < tar::kBlockSize; ++i) {
    const bool in_field = i >= tar::kChecksum.offset && i < tar::kChecksum.end();
    sum += in_field ? tar::kChecksumFieldByte : block[i];
  }
  return sum;
}

int make_tar_header(const TarMember& member, unsigned char* block) {
  std::memset(block, 0, tar::kBlockSize);
  if (member.name.empty() || member.name.size() > tar::kMaxNameLength ||
      member.size > kMaxMemberSize || member.mtime > kMaxMtime) {
    return -1;
  }
  put_text(block, tar::kName, member.name.data(), member.name.size());
  put_octal(block, tar::kMode, member.mode & 07777);
  put_octal(block, tar::kUid, 0);
  put_octal(block, tar::kGid, 0);
  put_octal(block, tar::kSize, member.directory ? 0 : member.size);
  put_octal(block, tar::kMtime, member.mtime);
  block[tar::kTypeFlag.offset] =
      static_cast<unsigned char>(member.directory ? tar::kTypeDirectory : tar::kTypeRegular);
  put_text(block, tar::kMagic, tar::kMagicUstar, sizeof tar::kMagicUstar);
  put_text(block, tar::kVersion, tar::kVersionUstar, sizeof tar::kVersionUstar - 1);
  put_octal(block, tar::kDevMajor, 0);
  put_octal(block, tar::kDevMinor, 0);

  // Six digits, a NUL and a space: the checksum form that every tar writes and reads.
  const unsigned sum = tar_header_checksum(block);
  unsigned char* field = block + tar::kChecksum.offset;
  put_octal(block, tar::Field{tar::kChecksum.offset, tar::kChecksum.size - 1}, sum);
  field[tar::kChecksum.size - 1] = ' ';
  return 0;
}
