// tar_reader.h -- the tar format's one reader: takes an archive's bytes as they come and hands
// each member's header and data to a sink.
// SPDX-License-Identifier: MIT
//
// Internal to untar. The launch's tar stage (TarExtractor::untar_file, whose sink creates the
// members) and the checker behind `mklauncher verify` and `list` (check_payload, whose sink judges
// them) read archives only through it, so that the two never disagree about an archive. The rules
// are the launch's: 512-byte blocks; a header whose checksum (over unsigned bytes) or size (octal
// digits worth 2^31 or more, or GNU's base-256 form) is wrong stops the archive; the first
// all-zero block ends it, and nothing after it is interpreted; a folder entry has no data,
// whatever its size field says; only the first 99 bytes of the name field count.
#ifndef UNTAR_TAR_READER_H_
#define UNTAR_TAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "untar/tar_format.h"

/// What one header says, as the reader takes it. The views point into the reader's copy of the
/// header and are valid during the ArchiveSink::Member call only.
struct ArchiveMember {
  enum class Kind {
    kFile,    ///< type "0" or NUL: a regular file
    kFolder,  ///< type "5"
    kOther,   ///< any other type (links, devices, long names, pax records): its data is skipped
  };
  Kind kind = Kind::kOther;
  char type = 0;             ///< the type flag as it stands
  std::string_view name;     ///< the name field up to its first NUL among its first 99 bytes
  bool name_cut = false;     ///< the name field's 100th byte is not NUL: only 99 bytes count
  std::string_view prefix;   ///< the POSIX name prefix field, which is not part of the name
  std::uint32_t size = 0;    ///< the size field (below 2^31)
  std::uint64_t data = 0;    ///< data bytes that follow the header: the size; 0 for a folder
  int mode = 0;              ///< the mode field (a created folder gets it)
  std::uint64_t number = 0;  ///< 1 for the archive's first member
  std::uint64_t offset = 0;  ///< of its header in the archive
};

/// Receives what TarReader reads, in archive order.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  /// A member's header. Its data follows through Data, then MemberEnd.
  virtual void Member(const ArchiveMember& member) = 0;
  /// The next `size` bytes of the member's data (never the zero fill of its last block).
  virtual void Data(const unsigned char* data, std::size_t size) = 0;
  /// The member's data is complete. Not called for a member that the archive's end cuts short.
  virtual void MemberEnd() = 0;
};

class TarReader {
 public:
  enum class State {
    kReading,  ///< more of the archive is expected
    kEnded,    ///< the end block has been read: the archive is complete
    kFailed,   ///< a bad header, or (after Finish) an archive cut short
  };

  /// A reader that hands what it reads to `sink`, which must outlive it.
  explicit TarReader(ArchiveSink* sink) : sink_(sink) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  /// Takes the next `size` bytes of the archive and returns the state after them. Bytes that come
  /// after the end block are only counted (bytes_after_end, nonzero_after_end); after a failure
  /// they are ignored.
  State Feed(const unsigned char* data, std::size_t size);

  /// Says that no more bytes come. Returns kEnded when the end block was read; otherwise
  /// kFailed, with error() saying where the archive is cut short.
  State Finish();

  State state() const { return state_; }
  /// What is wrong with the archive, as one line for a person; empty unless kFailed.
  const std::string& error() const { return error_; }
  /// Members read so far.
  std::uint64_t members() const { return members_; }
  /// Bytes of the archive through its end block (0 before it was read).
  std::uint64_t end() const { return end_; }
  /// Bytes fed after the end block, and how many of them are not zero.
  std::uint64_t bytes_after_end() const { return after_end_; }
  std::uint64_t nonzero_after_end() const { return nonzero_after_end_; }

 private:
  void Header(const unsigned char* block);
  void Fail(std::string error);

  ArchiveSink* sink_;
  State state_ = State::kReading;
  std::string error_;
  unsigned char block_[tar::kBlockSize] = {};  // a header that arrives in pieces
  std::size_t fill_ = 0;                       // bytes of block_ filled
  std::uint64_t data_left_ = 0;                // data bytes of the current member still to come
  std::uint64_t fill_left_ = 0;                // zero fill after them, to the end of its last block
  std::uint64_t offset_ = 0;                   // bytes fed before the current call's data
  std::uint64_t members_ = 0;
  std::string current_;  // the name of the member being read, for error()
  std::uint64_t end_ = 0;
  std::uint64_t after_end_ = 0;
  std::uint64_t nonzero_after_end_ = 0;
};

/// Why a header block can't be read.
enum class HeaderFault {
  kNone,
  kChecksum,  ///< its checksum field does not match the sum of its bytes
  kBase256,   ///< its size is in GNU's base-256 form (used from 8 GiB on)
  kTooLarge,  ///< its size is 2^31 bytes or more
};

/// Decodes the header `block` (512 bytes, not all zero) into `member` (number and offset are left
/// to the caller). Returns the fault that keeps it from being read, or kNone.
HeaderFault read_header(const unsigned char* block, ArchiveMember* member);

/// The octal number in the first `width` characters of `text`, as TarExtractor::parse_octal
/// reads it but without its 32-bit wrap, so that a size is judged by its digits. (Past 2^64 it
/// wraps too, which leaves the low 32 bits that parse_octal returns right.)
std::uint64_t parse_octal_wide(const char* text, std::size_t width);

/// True when `name` stays below the destination folder: no ".." component, and, when there is no
/// destination in front of it (`has_destination` false), not absolute.
bool stays_inside(std::string_view name, bool has_destination);

#endif  // UNTAR_TAR_READER_H_
