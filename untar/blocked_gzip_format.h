// blocked_gzip_format.h -- the blocked payload's layout, written down once for its writer and
// its readers.
// SPDX-License-Identifier: MIT
//
// A blocked payload is plain multi-member gzip (RFC 1952) that every gzip reader decodes as one
// stream: the tar archive cut into pieces of one fixed size, each piece compressed on its own
// into a complete gzip member, the members back to back with nothing before, between or after
// them. Each member's header carries one extra subfield of our own that gives the member's
// length and the piece size, so that a reader finds every member from the headers alone and can
// decode them independently, on as many cores as it has, into buffers of a known size:
//
//   bytes 0-9    gzip header: 1f 8b 08, flags FEXTRA only, time, XFL, system
//   bytes 10-11  XLEN: 12, the one subfield below
//   bytes 12-15  subfield ID kSubfieldId1 kSubfieldId2, subfield length 8
//   bytes 16-19  member length: bytes of the whole member, header through trailer
//   bytes 20-23  piece size: the most bytes that any member of the payload decompresses to
//   then         the deflate stream, ending exactly where the trailer begins
//   last 8       CRC-32 and size of the piece (ISIZE), as in every gzip member
//
// All numbers are little-endian. Every member states the same piece size (1 to kMaxPieceSize).
// Every member but the last holds exactly one piece; the last holds fewer bytes (0 when the
// archive is a whole number of pieces), so that a payload cut short at a member boundary shows
// as such: its last member is a full one.
#ifndef UNTAR_BLOCKED_GZIP_FORMAT_H_
#define UNTAR_BLOCKED_GZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace blocked_gzip {

/// One field of a member's header or trailer: its offset and width in bytes.
struct Field {
  std::size_t offset;
  std::size_t size;
  constexpr std::size_t end() const { return offset + size; }
};

constexpr Field kMagic{0, 2};
constexpr Field kMethod{2, 1};
constexpr Field kFlags{3, 1};
constexpr Field kMtime{4, 4};
constexpr Field kExtraFlags{8, 1};
constexpr Field kSystem{9, 1};
constexpr Field kExtraLength{10, 2};
constexpr Field kSubfieldId{12, 2};
constexpr Field kSubfieldLength{14, 2};
constexpr Field kMemberLength{16, 4};
constexpr Field kPieceSize{20, 4};

static_assert(kMagic.end() == kMethod.offset && kMethod.end() == kFlags.offset &&
                  kFlags.end() == kMtime.offset && kMtime.end() == kExtraFlags.offset &&
                  kExtraFlags.end() == kSystem.offset && kSystem.end() == kExtraLength.offset &&
                  kExtraLength.end() == kSubfieldId.offset &&
                  kSubfieldId.end() == kSubfieldLength.offset &&
                  kSubfieldLength.end() == kMemberLength.offset &&
                  kMemberLength.end() == kPieceSize.offset,
              "the header fields follow one another");

/// Bytes of a member's header, up to its deflate stream.
constexpr std::size_t kHeaderSize = kPieceSize.end();
/// XLEN: the bytes of the extra field, which holds the one subfield.
constexpr std::size_t kExtraSize = kHeaderSize - kSubfieldId.offset;
/// The subfield's own length field: the bytes after it.
constexpr std::size_t kSubfieldDataSize = kHeaderSize - kMemberLength.offset;

/// The gzip magic (RFC 1952), with which every gzip member begins, a blocked one or not: the
/// payload reader tells a gzip payload from a plain archive by it.
constexpr unsigned char kMagic1 = 0x1f;
constexpr unsigned char kMagic2 = 0x8b;
constexpr unsigned char kMethodDeflate = 8;
constexpr unsigned char kFlagExtra = 0x04;  // FEXTRA; no name, comment or header CRC
constexpr unsigned char kSystemUnix = 3;
constexpr unsigned char kSubfieldId1 = 'C';
constexpr unsigned char kSubfieldId2 = 'L';

/// A reader that sees these first bytes, as written by write_header, knows the payload for a
/// blocked one: the bytes after them vary from member to member.
constexpr std::size_t kIdentifyingSize = kMemberLength.offset;

// The trailer, at the member's last 8 bytes.
constexpr Field kTrailerCrc{0, 4};
constexpr Field kTrailerIsize{4, 4};
constexpr std::size_t kTrailerSize = kTrailerIsize.end();

/// The largest piece a reader accepts: it holds a piece and a member in memory per core.
constexpr std::uint32_t kMaxPieceSize = std::uint32_t{4} * 1024 * 1024;

/// The shortest member: an empty piece is a deflate stream of two bytes (one empty final
/// block with fixed codes).
constexpr std::size_t kMinMemberLength = kHeaderSize + 2 + kTrailerSize;

/// The header of deflate's uncompressed (stored) block: BFINAL and BTYPE padded to a byte, LEN,
/// NLEN.
constexpr std::uint64_t kStoredBlockHeader = 5;

/// The longest deflate data that a piece of `piece_size` bytes may take in a member: its bytes
/// stored, with a stored block's header for every 1024 of them and 16 bytes to spare. A sound
/// compressor never needs more, since it stores whatever does not shrink; libdeflate's own bound
/// allows a block header for every 5,000 bytes or more and 9 bytes to spare (the writer's test
/// checks it against this). Written down here rather than asked of libdeflate, so that writer
/// and reader agree whatever libdeflate they were built with, and so that the launcher does not
/// link libdeflate's compressor for the sake of one number.
constexpr std::uint64_t max_deflate_length(std::uint32_t piece_size) {
  return piece_size + kStoredBlockHeader * (piece_size / 1024 + 1) + 16;
}

/// The longest member that a piece of `piece_size` bytes compresses to.
constexpr std::uint64_t max_member_length(std::uint32_t piece_size) {
  return kHeaderSize + max_deflate_length(piece_size) + kTrailerSize;
}

inline std::uint32_t get_le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline void put_le32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

/// Writes the kHeaderSize bytes of a member's header into `header`: no time, `extra_flags` as
/// XFL, Unix as the system.
inline void write_header(unsigned char* header, std::uint32_t member_length,
                         std::uint32_t piece_size, unsigned char extra_flags) {
  const unsigned char fixed[kIdentifyingSize] = {kMagic1,
                                                 kMagic2,
                                                 kMethodDeflate,
                                                 kFlagExtra,
                                                 0,
                                                 0,
                                                 0,
                                                 0,
                                                 extra_flags,
                                                 kSystemUnix,
                                                 kExtraSize,
                                                 0,
                                                 kSubfieldId1,
                                                 kSubfieldId2,
                                                 kSubfieldDataSize,
                                                 0};
  for (std::size_t i = 0; i < kIdentifyingSize; ++i) header[i] = fixed[i];
  put_le32(header + kMemberLength.offset, member_length);
  put_le32(header + kPieceSize.offset, piece_size);
}

/// True when the `size` bytes at `bytes` begin with the identifying bytes of a member header:
/// the magic, deflate, FEXTRA alone, one subfield of ours of 8 bytes. Time, XFL and system may
/// be anything. Fewer than kIdentifyingSize bytes never count.
inline bool is_member_header(const unsigned char* bytes, std::size_t size) {
  if (size < kIdentifyingSize) return false;
  return bytes[kMagic.offset] == kMagic1 && bytes[kMagic.offset + 1] == kMagic2 &&
         bytes[kMethod.offset] == kMethodDeflate && bytes[kFlags.offset] == kFlagExtra &&
         bytes[kExtraLength.offset] == kExtraSize && bytes[kExtraLength.offset + 1] == 0 &&
         bytes[kSubfieldId.offset] == kSubfieldId1 &&
         bytes[kSubfieldId.offset + 1] == kSubfieldId2 &&
         bytes[kSubfieldLength.offset] == kSubfieldDataSize &&
         bytes[kSubfieldLength.offset + 1] == 0;
}

}  // namespace blocked_gzip

#endif  // UNTAR_BLOCKED_GZIP_FORMAT_H_
