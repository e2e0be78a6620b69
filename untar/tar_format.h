// tar_format.h -- the tar format's primitives, written down once for every reader and writer: the
// header layout, the type flags and magics, the limits, and each field's parser beside its
// formatter (numbers, the checksum, pax records).
// SPDX-License-Identifier: MIT
//
// A tar archive is a sequence of 512-byte blocks: each entry is a header block followed by its
// data, padded with zero bytes to whole blocks; an all-zero block ends the archive. The reader
// (untar/tar_reader.cc) reads the POSIX (ustar) header and GNU's variant of it, whose last bytes
// hold other fields than the POSIX prefix; the writer (packaging/tar_writer.cc) fills the POSIX
// fields so that other tools see a plain ustar header. The extension members below (pax records,
// GNU long names, GNU sparse maps) are those that GNU tar, bsdtar and Python's tarfile write; the
// reader takes them all (the sparse maps themselves: untar/tar_sparse.h).
#ifndef UNTAR_TAR_FORMAT_H_
#define UNTAR_TAR_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// The longest name or link target that the header holds by itself: its whole field, which then
/// has no NUL (readers take all 100 bytes of a field without one). The packaging tool writes a
/// longer one in a pax record.
constexpr std::size_t kMaxNameLength = kName.size;
static_assert(kLinkName.size == kMaxNameLength, "the name and link fields match");

/// The largest octal number that the digits of `width` bytes hold with a NUL after them: a size
/// field holds sizes below 8 GiB so. Larger ones go in a pax "size" record, and in base 256.
constexpr std::uint64_t max_octal(std::size_t width) {
  return (std::uint64_t{1} << (3 * (width - 1))) - 1;
}

/// While the checksum is summed, each byte of its own field counts as a space.
constexpr unsigned kChecksumFieldByte = ' ';

// Type flags.
constexpr char kTypeRegular = '0';
constexpr char kTypeRegularOld = '\0';  // pre-POSIX archives
constexpr char kTypeContiguous = '7';   // a regular file to everyone but its own system
constexpr char kTypeDirectory = '5';
constexpr char kTypeHardLink = '1';  // link name: an earlier member
constexpr char kTypeSymlink = '2';   // link name: the target
constexpr char kTypeCharDevice = '3';
constexpr char kTypeBlockDevice = '4';
constexpr char kTypeFifo = '6';
// GNU's own member types that are no extension: a dumped folder, whose data list what it held
// (incremental archives); the archive's volume label; the rest of a file begun in another volume.
constexpr char kTypeGnuDumpDir = 'D';
constexpr char kTypeGnuVolumeLabel = 'V';
constexpr char kTypeGnuMultiVolume = 'M';
// Extension members: their data describe the next entry (or, "g", every later one).
constexpr char kTypeGnuLongName = 'L';  // data: the name of the next entry, NUL-terminated
constexpr char kTypeGnuLongLink = 'K';  // data: the link name of the next entry
constexpr char kTypePaxHeader = 'x';    // data: "len key=value\n" records for the next entry
constexpr char kTypePaxSolaris = 'X';   // the same, as Solaris' tar wrote it first
constexpr char kTypePaxGlobal = 'g';    // data: records for all later entries
constexpr char kTypeGnuSparse = 'S';    // GNU's old sparse file: see the GNU fields below

/// A numeric field whose first byte has this bit set holds a big-endian binary number (GNU's
/// base-256 form, used for sizes of 8 GiB and more, and times before 1970 or after 2242) instead
/// of octal text, two's complement with kBase256Negative set too.
constexpr unsigned char kBase256Flag = 0x80;
constexpr unsigned char kBase256Negative = 0x40;

// POSIX magic and version, written by the packaging tool. Only a header with this magic has a
// prefix field.
constexpr char kMagicUstar[] = "ustar";  // with its NUL: six bytes
constexpr char kVersionUstar[] = "00";   // without its NUL: two bytes
/// GNU's magic and version together, over both fields: "ustar " and " \0".
constexpr char kMagicGnu[] = "ustar  ";  // with its NUL: eight bytes
static_assert(sizeof kMagicUstar == kMagic.size && sizeof kMagicGnu == kMagic.size + kVersion.size,
              "the magics fill their fields");

// GNU's header (magic kMagicGnu) in place of the POSIX prefix: times, and the old sparse format's
// map. Only the sparse fields are read.
constexpr Field kGnuAtime{345, 12};
constexpr Field kGnuCtime{357, 12};
constexpr Field kGnuOffset{369, 12};    // multi-volume archives
constexpr Field kGnuLongNames{381, 4};  // never used
constexpr Field kGnuUnused{385, 1};
constexpr Field kGnuSparse{386, 96};     // kGnuSparseHeaderEntries entries of the sparse map
constexpr Field kGnuIsExtended{482, 1};  // not 0: an extension block follows the header
constexpr Field kGnuRealSize{483, 12};   // a sparse file's whole size
constexpr Field kGnuPadding{495, 17};

static_assert(kGnuAtime.offset == kPrefix.offset && kGnuAtime.end() == kGnuCtime.offset &&
                  kGnuCtime.end() == kGnuOffset.offset &&
                  kGnuOffset.end() == kGnuLongNames.offset &&
                  kGnuLongNames.end() == kGnuUnused.offset &&
                  kGnuUnused.end() == kGnuSparse.offset &&
                  kGnuSparse.end() == kGnuIsExtended.offset &&
                  kGnuIsExtended.end() == kGnuRealSize.offset &&
                  kGnuRealSize.end() == kGnuPadding.offset && kGnuPadding.end() == kBlockSize,
              "GNU's fields tile the rest of the block");

// One entry of an old-format sparse map: `numbytes` bytes of data stored for the file's bytes
// from `offset`; the bytes between entries are holes. An entry whose offset field begins with a
// NUL ends the map.
constexpr Field kSparseEntryOffset{0, 12};
constexpr Field kSparseEntryNumBytes{12, 12};
constexpr std::size_t kSparseEntrySize = kSparseEntryNumBytes.end();
constexpr std::size_t kGnuSparseHeaderEntries = kGnuSparse.size / kSparseEntrySize;  // 4

// The extension block that follows an old sparse header while its "is extended" byte is set:
// more entries, and the same byte for the block after it.
constexpr Field kSparseExtEntries{0, 504};  // kSparseExtBlockEntries entries
constexpr Field kSparseExtIsExtended{504, 1};
constexpr Field kSparseExtPadding{505, 7};
constexpr std::size_t kSparseExtBlockEntries = kSparseExtEntries.size / kSparseEntrySize;  // 21
static_assert(kGnuSparse.size % kSparseEntrySize == 0 &&
                  kSparseExtEntries.size % kSparseEntrySize == 0 &&
                  kSparseExtEntries.end() == kSparseExtIsExtended.offset &&
                  kSparseExtIsExtended.end() == kSparseExtPadding.offset &&
                  kSparseExtPadding.end() == kBlockSize,
              "the sparse entries and the extension block's fields tile their blocks");

// pax records ("len key=value\n", len counting the whole record in decimal) that the reader and the
// writer use.
constexpr char kPaxPath[] = "path";
constexpr char kPaxLinkPath[] = "linkpath";
constexpr char kPaxSize[] = "size";    // decimal: overrides the size field
constexpr char kPaxMtime[] = "mtime";  // decimal seconds, maybe negative, maybe with a fraction
// GNU's sparse files in pax archives. Format 0.0: repeated offset/numbytes pairs; 0.1: one
// "map" of comma-separated offset,size pairs; both with "size", the file's whole size, and
// "numblocks", the pairs' count. Format 1.0 (major 1, minor 0): "realsize", and the map at the
// start of the member's data as decimal numbers each ending in "\n" (the count of pairs, then
// each offset and size), filled with zeros to a whole block. "name" is the file's real name.
constexpr char kPaxGnuSparseMajor[] = "GNU.sparse.major";
constexpr char kPaxGnuSparseMinor[] = "GNU.sparse.minor";
constexpr char kPaxGnuSparseName[] = "GNU.sparse.name";
constexpr char kPaxGnuSparseSize[] = "GNU.sparse.size";
constexpr char kPaxGnuSparseRealSize[] = "GNU.sparse.realsize";
constexpr char kPaxGnuSparseNumBlocks[] = "GNU.sparse.numblocks";
constexpr char kPaxGnuSparseOffset[] = "GNU.sparse.offset";
constexpr char kPaxGnuSparseNumBytes[] = "GNU.sparse.numbytes";
constexpr char kPaxGnuSparseMap[] = "GNU.sparse.map";

// What the tree takes on a file system, as the packer counts it (fileio's TreeRoom), in the pax
// global header that begins its archives: the names that take an inode, and the bytes of whole
// blocks for each block size, comma-separated, from 512 bytes up. Vendor records: other readers
// pass them by, GNU tar and bsdtar without a word.
constexpr char kPaxRoomNames[] = "CORVEXIA.room.names";
constexpr char kPaxRoomBlocks[] = "CORVEXIA.room.blocks";
// Only where the tree has second names of files (hard links): how many, the bytes they take as
// copies (as kPaxRoomBlocks counts them), and the most names one file has.
constexpr char kPaxRoomCopyNames[] = "CORVEXIA.room.copy_names";
constexpr char kPaxRoomCopyBlocks[] = "CORVEXIA.room.copy_blocks";
constexpr char kPaxRoomLargestGroup[] = "CORVEXIA.room.largest_group";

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

/// True when all 512 bytes of `block` are zero.
bool is_zero_block(const unsigned char* block);

// ---- Numbers ----------------------------------------------------------------------------------

/// The octal number in the first `width` characters of `text`: leading characters that are not
/// octal digits are skipped, the first non-digit after a digit ends it, no digit gives 0. Not
/// wrapped at 2^32, so that a size is judged by its digits (past 2^64 it wraps, which leaves the
/// low 32 bits right for a caller that wants those).
std::uint64_t parse_octal(const char* text, std::size_t width);

/// Writes `value` into the `width` bytes at `field` as zero-padded octal digits followed by a NUL,
/// the form GNU tar and Python's tarfile write. Returns false, with the field holding the low
/// digits, when the digits don't fit in `width` - 1 bytes.
bool format_octal(unsigned char* field, std::size_t width, std::uint64_t value);

/// The number in the numeric field of `width` bytes at `field`: octal text as parse_octal reads
/// it, or GNU's base-256 form (kBase256Flag), which may be negative. Returns false, with `value`
/// unchanged, for a base-256 number that does not fit 64-bit signed.
bool parse_numeric(const unsigned char* field, std::size_t width, std::int64_t* value);

/// Writes `value` into the numeric field of `width` bytes at `field` as parse_numeric reads it:
/// octal when its digits fit, else GNU's base-256 form. Returns false when neither holds it (the
/// field is then unspecified).
bool format_numeric(unsigned char* field, std::size_t width, std::int64_t value);

// ---- The checksum -----------------------------------------------------------------------------

/// The checksum of the 512-byte `header`: the unsigned sum of its bytes, each byte of the checksum
/// field itself counted as a space.
unsigned header_checksum(const unsigned char* header);

/// Writes the checksum of `header` into its field: six octal digits, a NUL and a space, the form
/// that every tar writes and reads.
void format_checksum(unsigned char* header);

/// 1 when the checksum field of the 512-byte `header` matches header_checksum, else 0.
int verify_checksum(const unsigned char* header);

// ---- pax records ------------------------------------------------------------------------------

/// One pax record, "<length> <key>=<value>\n".
struct PaxRecord {
  std::string_view key;
  std::string_view value;
};

/// Takes the record at the start of `data` off it, into `record` (whose views point into
/// `data`). Returns an empty string, or what is wrong with the data where a record should begin.
std::string parse_pax_record(std::string_view* data, PaxRecord* record);

/// The pax record of `key` and `value`, its length in decimal counting the whole record, its own
/// digits included.
std::string format_pax_record(std::string_view key, std::string_view value);

/// A pax record's decimal number (a size, a sparse map's offset): digits only, below 2^63.
std::optional<std::uint64_t> parse_pax_decimal(std::string_view text);

/// A pax time: seconds since the epoch and nanoseconds.
struct PaxTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

/// A pax time record's value: decimal seconds, maybe negative, maybe with a fraction, whose
/// digits past the ninth are dropped. "-1.25" is a quarter of a second after -2.
std::optional<PaxTime> parse_pax_time(std::string_view text);

}  // namespace tar

#endif  // UNTAR_TAR_FORMAT_H_
