// tar_reader.h -- the tar format's one reader: takes an archive's bytes as they come and hands
// each finished member, its header merged with the extension records that came before it, and
// its data to a sink.
// SPDX-License-Identifier: MIT
//
// Internal to untar. The launch's tar stage (TarExtractor::untar_file and untar_buffer, whose sink
// creates the members) and the checker behind `mklauncher verify` and `list` (check_payload, whose
// sink judges them) read archives only through it, so that the two never disagree about an
// archive. The rules: 512-byte blocks; a header whose checksum (over unsigned bytes) or size is
// wrong stops the archive; the first all-zero block ends it, and nothing after it is interpreted;
// so does the end of the bytes right after a member, as GNU tar, bsdtar and Go's reader take an
// archive without end blocks (bytes that end anywhere else cut the archive short). Hard links,
// symbolic links, devices and FIFOs have no data, whatever their size field says; GNU's dumped
// folders ("D") are folders, and every type flag that no tool here defines is a regular file, as
// POSIX has readers take it.
//
// Extension members never reach the sink; what they say is merged into the member they belong to,
// as GNU tar, bsdtar, Python's tarfile and Go's archive/tar read them:
//   - pax extended headers ("x", and Solaris' "X") for the next member, and pax global headers
//     ("g") for every later one: "path", "linkpath", "size", "mtime", and the GNU sparse records
//     of formats 0.0, 0.1 and 1.0 ("GNU.sparse.*");
//   - GNU long-name ("L") and long-link ("K") members for the next member;
//   - the POSIX name prefix (field "prefix", in headers with the POSIX magic "ustar\0" only:
//     in GNU's own headers those bytes hold other fields);
//   - GNU's old sparse type "S", with its sparse map in the header and its extension blocks.
// A name from a pax record wins over a GNU long name, which wins over prefix + "/" + name field.
// The name field counts up to its first NUL, all 100 bytes when there is none.
//
// Of pax headers one after another, the last alone describes the member. Sizes are read whole,
// as 64-bit numbers: octal, GNU's base-256, or a pax "size" record.
//
// What else stops the archive, with error() saying so: a size that is negative or does not fit
// 64 bits; an extension member of more than 1 MiB, which would be held in memory; a pax record
// whose length is not its own or that has no "key="; a sparse map that is out of order, runs
// past the file's size, or does not add up to the data the archive stores.
#ifndef UNTAR_TAR_READER_H_
#define UNTAR_TAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "untar/tar_format.h"

/// One member as the archive describes it, its extension records applied. The views point into
/// the reader's own storage and are valid during the ArchiveSink::Member call only.
struct ArchiveMember {
  enum class Kind {
    kFile,      ///< type "0", NUL, "7" (contiguous), or a sparse file ("S", pax sparse)
    kFolder,    ///< type "5", or NUL with a name that ends in "/" (as before POSIX)
    kSymlink,   ///< type "2": `link` is the target, as stored
    kHardLink,  ///< type "1": `link` names an earlier member
    kOther,     ///< devices, FIFOs, types nobody defines: nothing to create; its data is skipped
  };
  Kind kind = Kind::kOther;
  char type = 0;                 ///< the type flag of the member's own header
  std::string_view name;         ///< the whole name, byte for byte (empty if the archive has none)
  std::string_view link;         ///< link target or earlier member's name; empty for other kinds
  unsigned mode = 0;             ///< the mode field, all 12 bits (set-ID and sticky bits included)
  std::uint64_t size = 0;        ///< the file's size (a sparse file's whole size); 0 unless kFile
  std::int64_t mtime = 0;        ///< modification time, seconds since the epoch
  std::uint32_t mtime_nsec = 0;  ///< its nanoseconds (a pax "mtime" may have them)
  bool sparse = false;           ///< a sparse file: its data come as Data and Hole calls
  std::uint64_t number = 0;  ///< 1 for the archive's first member (extension members not counted)
  std::uint64_t offset = 0;  ///< of its first header (its first extension member's) in the archive
};

/// Receives what TarReader reads, in archive order.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  /// A member. A file's data follow through Data (and, for a sparse file, Hole), then MemberEnd.
  virtual void Member(const ArchiveMember& member) = 0;
  /// The next `size` bytes of the file (never the zero fill of a block).
  virtual void Data(const unsigned char* data, std::size_t size) = 0;
  /// The next `size` bytes of a sparse file are a hole: zeros that the archive does not store.
  virtual void Hole(std::uint64_t size) = 0;
  /// The member is complete: every byte of its size has come through Data and Hole (and
  /// Passed). Not called for a member that the archive's end cuts short.
  virtual void MemberEnd() = 0;
  /// The next `size` bytes of the file went by unseen (TarReader::Pass): the reader's caller knows
  /// what they are and has told the sink so itself. The default takes nothing from it: only a sink
  /// whose feeder passes bytes over needs it.
  virtual void Passed(std::uint64_t /*size*/) {}
};

class TarReader {
 public:
  enum class State {
    kReading,  ///< more of the archive is expected
    kEnded,    ///< the end block has been read: the archive is complete
    kFailed,   ///< a bad header, or (after Finish) an archive cut short
  };

  /// A reader that hands what it reads to `sink`, which must outlive it.
  explicit TarReader(ArchiveSink* sink);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  /// Takes the next `size` bytes of the archive and returns the state after them. Bytes that come
  /// after the end block are only counted (bytes_after_end, nonzero_after_end); after a failure
  /// they are ignored.
  State Feed(const unsigned char* data, std::size_t size);

  /// True when the next byte to feed is one of a regular file's data (not a sparse file's): sets
  /// `position` to the bytes of the file before it and `left` to those from it to the file's end.
  bool InFileData(std::uint64_t* position, std::uint64_t* left) const;

  /// Goes past the next `size` bytes of the archive without seeing them: they must lie within the
  /// current file's data (InFileData, with `left` at least `size`). The sink gets Passed(size) in
  /// place of Data, and MemberEnd when they end the file. Returns false, doing nothing, when they
  /// do not lie there.
  bool Pass(std::uint64_t size);

  /// Says that no more bytes come. Returns kEnded when the end block was read, or when the bytes
  /// ended right after a member (not after extension members alone, nor an empty archive);
  /// otherwise kFailed, with error() saying where the archive is cut short.
  State Finish();

  /// True once an all-zero end block was read. A caller whose bytes stopped before their source
  /// ended (a gzip stream cut short) has a complete archive only then.
  bool end_block_read() const { return end_block_read_; }

  State state() const { return state_; }
  /// True when the bytes fed so far end exactly after a member or an end block: no header, data,
  /// fill or extension member is in progress (untar_buffer's end rule needs it).
  bool AtMemberBoundary() const;
  /// What is wrong with the archive, as one line for a person; empty unless kFailed.
  const std::string& error() const { return error_; }
  /// Members handed to the sink so far.
  std::uint64_t members() const { return members_; }
  /// Bytes of the archive through its end block, or through its last member when it ended
  /// without one (0 before it ended).
  std::uint64_t end() const { return end_; }
  /// Bytes fed after the end block, and how many of them are not zero.
  std::uint64_t bytes_after_end() const { return after_end_; }
  std::uint64_t nonzero_after_end() const { return nonzero_after_end_; }

 private:
  struct Impl;
  ArchiveSink* sink_;
  State state_ = State::kReading;
  std::string error_;
  std::uint64_t members_ = 0;
  std::uint64_t end_ = 0;
  bool end_block_read_ = false;
  std::uint64_t after_end_ = 0;
  std::uint64_t nonzero_after_end_ = 0;
  std::unique_ptr<Impl> impl_;  // the parse state: blocks in pieces, extension records, sparse map
};

#endif  // UNTAR_TAR_READER_H_
