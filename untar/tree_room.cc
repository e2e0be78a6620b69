// tree_room.cc -- what a tree takes on a file system, as records at the start of its archive.
// SPDX-License-Identifier: MIT
#include "untar/tree_room.h"

#include <optional>

namespace {

// Turns a tree's room figures into pax records and reads them back from the first bytes of an
// archive. Writing and reading share one list form, decimal counts in block size order. The reader
// first checks the header block, then that the stated records lie within the bytes at hand, and
// only then goes through them one by one. Its result reaches the caller only after the last record
// has passed.
constexpr char kSeparator = ',';

// The comma-separated list of `counts`, one for each block size.
std::string block_list(const std::uint64_t* counts) {
  std::string list;
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) {
    if (i > 0) list += kSeparator;
    list += std::to_string(counts[i]);
  }
  return list;
}

// Reads a list that block_list wrote into `counts`. False when it is none.
bool parse_block_list(std::string_view list, std::uint64_t* counts) {
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) {
    const std::size_t end = list.find(kSeparator);
    // The separator may be missing at the last entry and nowhere else, so short and long lists
    // both fail. If there were three sizes, "1,2" would fail at its second entry and "1,2,3,4" at
    // its third.
    if ((end == std::string_view::npos) != (i + 1 == TreeRoom::kBlockSizes)) return false;
    const std::optional<std::uint64_t> value = tar::parse_pax_decimal(list.substr(0, end));
    if (!value) return false;
    // Entries ahead of a bad one are already stored when false is returned, so `counts` should be
    // scratch space, as parse_tree_room's local is.
    counts[i] = *value;
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return true;
}

}  // namespace

std::string format_tree_room(const TreeRoom& room) {
  std::string records = tar::format_pax_record(tar::kPaxRoomNames, std::to_string(room.names)) +
                        tar::format_pax_record(tar::kPaxRoomBlocks, block_list(room.blocks));
  // A tree without second names keeps the records it always had.
  if (room.copy_names > 0) {
    records +=
        tar::format_pax_record(tar::kPaxRoomCopyNames, std::to_string(room.copy_names)) +
        tar::format_pax_record(tar::kPaxRoomCopyBlocks, block_list(room.copies)) +
        tar::format_pax_record(tar::kPaxRoomLargestGroup, std::to_string(room.largest_group));
  }
  return records;
}

bool parse_tree_room(std::string_view archive_start, TreeRoom* room) {
  // Besides making the header readable in full, this keeps the subtraction of kBlockSize below
  // from wrapping around.
  if (archive_start.size() < tar::kBlockSize) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(archive_start.data());
  if (tar::verify_checksum(header) == 0 ||
      header[tar::kTypeFlag.offset] != static_cast<unsigned char>(tar::kTypePaxGlobal)) {
    return false;
  }
  std::int64_t size = 0;
  if (!tar::parse_numeric(header + tar::kSize.offset, tar::kSize.size, &size) || size < 0 ||
      static_cast<std::uint64_t>(size) > archive_start.size() - tar::kBlockSize) {
    return false;
  }
  // Cut to the stated size, so that whatever follows the records in the block is not parsed as
  // one.
  std::string_view records = archive_start.substr(tar::kBlockSize, static_cast<std::size_t>(size));
  TreeRoom read;
  bool names = false;
  bool blocks = false;
  while (!records.empty()) {
    tar::PaxRecord record;
    if (!tar::parse_pax_record(&records, &record).empty()) return false;
    // A key that matches no branch is skipped, and a repeated key overwrites the earlier value.
    if (record.key == tar::kPaxRoomNames) {
      const std::optional<std::uint64_t> value = tar::parse_pax_decimal(record.value);
      if (!value) return false;
      read.names = *value;
      names = true;
    } else if (record.key == tar::kPaxRoomBlocks) {
      if (!parse_block_list(record.value, read.blocks)) return false;
      blocks = true;
    } else if (record.key == tar::kPaxRoomCopyBlocks) {
      if (!parse_block_list(record.value, read.copies)) return false;
    } else if (record.key == tar::kPaxRoomCopyNames || record.key == tar::kPaxRoomLargestGroup) {
      const std::optional<std::uint64_t> value = tar::parse_pax_decimal(record.value);
      if (!value) return false;
      (record.key == tar::kPaxRoomCopyNames ? read.copy_names : read.largest_group) = *value;
    }
  }
  // Only these two records are required: format_tree_room leaves the copy records out when
  // copy_names is 0, and their fields then stay as TreeRoom initialises them.
  if (!names || !blocks) return false;
  *room = read;
  return true;
}
