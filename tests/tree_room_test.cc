// tree_room_test.cc -- the room records at the start of an archive, read as the launch reads them.
// SPDX-License-Identifier: MIT
#include "untar/tree_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/untar_test_support.h"
#include "untar/tar_format.h"

namespace {

TreeRoom sample_room() {
  TreeRoom room;
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i)
    room.blocks[i] = std::uint64_t{1000003} * (i + 1);
  room.names = 50012;
  return room;
}

// The archive's start: a pax global header of `records`, then a file.
std::string archive_with(const std::string& records, char type = tar::kTypePaxGlobal) {
  untar_test::TarEntry header = untar_test::tar_file("GlobalHead.0.1", records);
  header.type = type;
  return untar_test::tar_header(header) + untar_test::tar_data(header) +
         untar_test::tar_header(untar_test::tar_file("a", "x"));
}

TEST(TreeRoom, ReadBackAsWrittenOrNotAtAll) {
  const TreeRoom room = sample_room();
  const std::string records = format_tree_room(room);
  TreeRoom read;
  ASSERT_TRUE(parse_tree_room(archive_with(records), &read));
  EXPECT_EQ(read.names, room.names);
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) EXPECT_EQ(read.blocks[i], room.blocks[i]);
  // Without second names (hard links) the records are the two of every tree, and say none.
  EXPECT_EQ(records.find(tar::kPaxRoomCopyNames), std::string::npos);
  EXPECT_EQ(read.copy_names, 0u);
  EXPECT_EQ(read.largest_group, 0u);

  // With them, their copies, as many and as large as written.
  TreeRoom linked = room;
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i)
    linked.copies[i] = std::uint64_t{7} * (i + 1);
  linked.copy_names = 3;
  linked.largest_group = 4;
  TreeRoom read_linked;
  ASSERT_TRUE(parse_tree_room(archive_with(format_tree_room(linked)), &read_linked));
  EXPECT_EQ(read_linked.copy_names, 3u);
  EXPECT_EQ(read_linked.largest_group, 4u);
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) {
    EXPECT_EQ(read_linked.copies[i], linked.copies[i]);
  }

  const std::string names = tar::format_pax_record(tar::kPaxRoomNames, "7");
  const std::string eleven = tar::format_pax_record(tar::kPaxRoomBlocks, "1,2,3,4,5,6,7,8,9,10,11");
  const std::string thirteen =
      tar::format_pax_record(tar::kPaxRoomBlocks, "1,2,3,4,5,6,7,8,9,10,11,12,13");
  struct Case {
    const char* name;
    std::string archive;
  } unread[] = {
      {"no global header first", archive_with(records, tar::kTypePaxHeader)},
      {"no names", archive_with(tar::format_pax_record(tar::kPaxRoomBlocks,
                                                       "1,2,3,4,5,6,7,8,9,"
                                                       "10,11,12"))},
      {"no blocks", archive_with(names)},
      {"eleven block counts", archive_with(names + eleven)},
      {"thirteen block counts", archive_with(names + thirteen)},
      {"a count that is no number",
       archive_with(tar::format_pax_record(tar::kPaxRoomNames, "x") + records)},
      {"a bad record", archive_with("99 " + records)},
      {"eleven copy counts",
       archive_with(records +
                    tar::format_pax_record(tar::kPaxRoomCopyBlocks, "1,2,3,4,5,6,7,8,9,10,11"))},
      {"a largest group that is no number",
       archive_with(records + tar::format_pax_record(tar::kPaxRoomLargestGroup, "many"))},
      {"cut short", archive_with(records).substr(0, tar::kBlockSize + 10)},
      {"a bad checksum",
       [&] {
         std::string archive = archive_with(records);
         archive[tar::kMtime.offset] = '7';
         return archive;
       }()},
      {"nothing", ""},
  };
  for (const Case& c : unread) {
    SCOPED_TRACE(c.name);
    TreeRoom untouched;
    untouched.names = 1;
    EXPECT_FALSE(parse_tree_room(c.archive, &untouched));
    EXPECT_EQ(untouched.names, 1u);
  }
}

}  // namespace
