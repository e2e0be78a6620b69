// tar_format.h -- the tar header layout, written down once for every reader and writer, and the
// field readers that every reader of it needs.
// SPDX-License-Identifier: MIT
//
// A tar archive is a sequence of 512-byte blocks: each entry is a header block followed by its
// data, padded with zero bytes to whole blocks; an all-zero block ends the archive. Only the
// fields below are used: name, mode, size, checksum and type flag are read; the writer also fills
// the owner, time, magic and version fields so that other tools see a plain POSIX (ustar) header.
#ifndef UNTAR_TAR_FORMAT_H_
#define UNTAR_TAR_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace tar {

constexpr std::size_t kBlockSize = 512;

/// One field of the header block: its offset and width in bytes.
struct Field {
  std::size_t offset;
  std::size_t size;
  constexpr std::size_t end() const { return offset + size; }
};

constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeFlag{156, 1};
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};
constexpr Field kPadding{500, 12};

static_assert(kName.end() == kMode.offset && kMode.end() == kUid.offset &&
                  kUid.end() == kGid.offset && kGid.end() == kSize.offset &&
                  kSize.end() == kMtime.offset && kMtime.end() == kChecksum.offset &&
                  kChecksum.end() == kTypeFlag.offset && kTypeFlag.end() == kLinkName.offset &&
                  kLinkName.end() == kMagic.offset && kMagic.end() == kVersion.offset &&
                  kVersion.end() == kUname.offset && kUname.end() == kGname.offset &&
                  kGname.end() == kDevMajor.offset && kDevMajor.end() == kDevMinor.offset &&
                  kDevMinor.end() == kPrefix.offset && kPrefix.end() == kPadding.offset &&
                  kPadding.end() == kBlockSize,
              "the header fields tile one block");

/// The reader takes a name from the first 99 bytes of its field: the last byte is never part of
/// it, so a name is at most this long.
constexpr std::size_t kMaxNameLength = kName.size - 1;

/// While the checksum is summed, each byte of its own field counts as a space.
constexpr unsigned kChecksumFieldByte = ' ';

// Type flags.
constexpr char kTypeRegular = '0';
constexpr char kTypeRegularOld = '\0';  // pre-POSIX archives
constexpr char kTypeDirectory = '5';
// Types the reader skips (their data blocks are read and dropped); named for the tests.
constexpr char kTypeHardLink = '1';
constexpr char kTypeSymlink = '2';
constexpr char kTypeGnuLongName = 'L';  // data: the name of the next entry
constexpr char kTypePaxHeader = 'x';    // data: "len key=value\n" records for the next entry
constexpr char kTypePaxGlobal = 'g';    // data: records for all later entries

/// A numeric field whose first byte has this bit set holds a big-endian binary number (GNU's
/// base-256 form, used for sizes of 8 GiB and more) instead of octal text.
constexpr unsigned char kBase256Flag = 0x80;

// POSIX magic and version, written by the packaging tool; the reader does not test them.
constexpr char kMagicUstar[] = "ustar";  // with its NUL: six bytes
constexpr char kVersionUstar[] = "00";   // without its NUL: two bytes

/// The reader writes each file under a hidden name of this shape in the file's own folder, the
/// prefix followed by kPartialNameDigits hexadecimal digits, before it puts it in place; it
/// removes such names that a killed reader left. The packaging tool refuses member names that
/// begin with the prefix, so no bundle ever uses one.
constexpr char kPartialNamePrefix[] = ".corvexia-new-";
constexpr std::size_t kPartialNameDigits = 16;

/// Bytes of zero padding that follow `size` data bytes to fill their last block.
constexpr std::size_t block_padding(unsigned long long size) {
  return static_cast<std::size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

/// The octal number in the first `width` characters of `text`: leading characters that are not
/// octal digits are skipped, the first non-digit after a digit ends it, no digit gives 0. Not
/// wrapped at 2^32, so that a size is judged by its digits (past 2^64 it wraps, which leaves the
/// low 32 bits right for a caller that wants those).
std::uint64_t parse_octal(const char* text, std::size_t width);

/// 1 when the checksum field of the 512-byte `header` matches the unsigned sum of its bytes (the
/// field itself counted as spaces), else 0.
int verify_checksum(const unsigned char* header);

/// True when all 512 bytes of `block` are zero.
bool is_zero_block(const unsigned char* block);

}  // namespace tar

#endif  // UNTAR_TAR_FORMAT_H_
