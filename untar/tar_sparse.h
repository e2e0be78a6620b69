// tar_sparse.h -- GNU's sparse files in tar: the four forms of their maps, read and checked, and
// the walk that turns a sparse member's stored data into the file's data and holes.
// SPDX-License-Identifier: MIT
//
// Internal to untar; the tar reader (tar_reader.cc) keeps the state machine and asks this file
// about each sparse member. A sparse file is stored as its data segments alone, back to back; a
// map says where each segment lies in the file, and the bytes between them are holes. The map
// comes in one of four forms, as GNU tar wrote them over the years:
//   - the old GNU type "S": entries in the header's GNU fields and in extension blocks after it;
//   - pax format 0.0: repeated GNU.sparse.offset / GNU.sparse.numbytes records;
//   - pax format 0.1: one GNU.sparse.map record of comma-separated offset,size pairs;
//   - pax format 1.0: decimal numbers each ending in "\n" at the start of the member's data (the
//     count of pairs, then each offset and size), filled with zeros to a whole block.
// Functions that judge return an empty string, or what is wrong as the end of a line that the
// reader begins with the member's name.
#ifndef UNTAR_TAR_SPARSE_H_
#define UNTAR_TAR_SPARSE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tar {

/// One data segment of a sparse file: `size` bytes stored for the file's bytes from `offset`.
struct SparseSegment {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// A sparse file's segments, in file order.
using SparseMap = std::vector<SparseSegment>;

/// A map is held in memory until its member's data are read: its archive bytes (old GNU extension
/// blocks, format 1.0 map blocks) are bounded, as an extension member's data are.
constexpr std::uint64_t kMaxSparseMapBytes = std::uint64_t{1} << 20;

/// Appends the old GNU map entries among the `count` entries at `entries` (the header's GNU
/// sparse field, or an extension block's entries) to `map`; an entry whose offset begins with a
/// NUL ends them.
std::string read_old_sparse_entries(const unsigned char* entries, std::size_t count,
                                    SparseMap* map);

/// The GNU sparse records of a member's pax headers, as they come.
class PaxSparseRecords {
 public:
  /// A new pax header's records follow: its first offset record starts a format 0.0 map afresh.
  void BeginHeader() { pairs_begun_ = false; }
  /// Takes the record `key`=`value` when it is a GNU sparse one (others are left alone). Returns
  /// an empty string, or why the record is bad: "is not a number", "is out of order".
  std::string Take(std::string_view key, std::string_view value);
  /// True when the records describe a sparse file.
  bool Any() const { return major_ || minor_ || map_ || !pairs_.empty() || pair_open_; }

 private:
  friend struct PaxSparseFile;
  std::optional<std::string> major_, minor_, name_, size_, realsize_, numblocks_, map_;
  SparseMap pairs_;           // format 0.0's offset/numbytes records, in order
  bool pair_open_ = false;    // an offset record waits for its numbytes record
  bool pairs_begun_ = false;  // in the current header
};

/// What a member's pax sparse records say of its file.
struct PaxSparseFile {
  bool map_in_data = false;         ///< format 1.0: the map starts the member's data
  std::optional<std::string> name;  ///< the file's real name, in place of the header's
  std::uint64_t real_size = 0;      ///< the file's whole size
  SparseMap map;                    ///< formats 0.0 and 0.1

  /// Reads the file from `records`. On a bad record `name` is set already unless the format
  /// itself is unknown, so that the reader names the file as its records do.
  std::string Read(const PaxSparseRecords& records);
};

/// A format 1.0 map as its blocks come.
class SparseMapText {
 public:
  /// Takes the next block of the member's data. Returns an empty string, or what is wrong.
  std::string Block(const unsigned char* block);
  /// True once every number of the map was read; the rest of its last block is fill.
  bool Complete() const { return !numbers_.empty() && numbers_.size() == 1 + 2 * numbers_.front(); }
  /// Appends the map read to `map`, and starts again.
  void TakeMap(SparseMap* map);

 private:
  std::vector<std::uint64_t> numbers_;
  std::uint64_t number_ = 0;
  bool in_number_ = false;
};

/// The text of a format 1.0 map of `map`, as it starts a member's data: the count of segments,
/// then each offset and size, each number in decimal ending in "\n", filled with zeros to a whole
/// block. SparseMapText reads it back.
std::string format_sparse_map(const SparseMap& map);

/// Checks `map` against the file: in file order, not overlapping, inside its `real_size`, and
/// adding up to the `stored` data bytes that the archive holds for it.
std::string check_sparse_map(const SparseMap& map, std::uint64_t real_size, std::uint64_t stored);

/// Walks a sparse member's stored data, as they come, through the file: each piece of data is
/// handed on where it belongs, after the hole before it. The map must have passed
/// check_sparse_map.
class SparseWalk {
 public:
  /// Starts a member whose segments are `map`, which must outlive the walk.
  void Start(const SparseMap* map) {
    map_ = map;
    position_ = 0;
    segment_ = 0;
    segment_done_ = 0;
  }

  /// Hands on the next `size` stored bytes: `hole(n)` for each hole before them, `data(p, n)` for
  /// each piece of a segment.
  template <typename OnHole, typename OnData>
  void Take(const unsigned char* data, std::size_t size, OnHole hole, OnData on_data) {
    while (size > 0) {
      const SparseSegment& current = (*map_)[segment_];
      if (segment_done_ == current.size) {
        ++segment_;
        segment_done_ = 0;
        continue;
      }
      if (position_ < current.offset) {
        hole(current.offset - position_);
        position_ = current.offset;
      }
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, current.size - segment_done_));
      on_data(data, n);
      position_ += n;
      segment_done_ += n;
      data += n;
      size -= n;
    }
  }

  /// The file's bytes handed on so far, data and holes: the hole at its end is the rest.
  std::uint64_t position() const { return position_; }

 private:
  const SparseMap* map_ = nullptr;
  std::uint64_t position_ = 0;
  std::size_t segment_ = 0;         // the segment the next data byte belongs to
  std::uint64_t segment_done_ = 0;  // its bytes handed on
};

}  // namespace tar

#endif  // UNTAR_TAR_SPARSE_H_
