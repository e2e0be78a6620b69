// room_test.cc -- the room check, on a tmpfs of a known size in a private mount namespace.
// SPDX-License-Identifier: MIT
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/mount_namespace.h"

namespace {

using mount_test::PrivateMounts;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A folder has room for what fits with the margin; one byte more is short, and the shortage
// says the folder, what was needed and what was free. What cannot be asked about is not judged.
TEST(Room, FitsWithTheMarginOrNamesTheShortage) {
  PrivateMounts mounts;
  if (!mounts.skip_reason().empty()) GTEST_SKIP() << mounts.skip_reason();
  char pattern[] = "/tmp/corvexia-room-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string why = PrivateMounts::mount_tmpfs(folder, 4 * kMiB);
  if (!why.empty()) {
    ::rmdir(folder.c_str());
    GTEST_SKIP() << why;
  }
  const std::uint64_t free_bytes = 4 * kMiB;  // an empty tmpfs of that size

  struct Case {
    const char* name;
    std::string folder;
    std::uint64_t size;
    int want;
  };
  const Case cases[] = {
      {"nothing", folder, 0, 0},
      {"all but the margin", folder, free_bytes - kRoomMargin, 0},
      {"a byte more", folder, free_bytes - kRoomMargin + 1, -1},
      {"far more", folder, 100 * kMiB, -1},
      {"a folder that is not there", folder + "/missing", 100 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomShortage shortage;
    shortage.folder = "untouched";
    EXPECT_EQ(check_room(c.folder, c.size, &shortage), c.want);
    if (c.want == 0) {
      EXPECT_EQ(shortage.folder, "untouched");
      continue;
    }
    EXPECT_EQ(shortage.folder, c.folder);
    EXPECT_EQ(shortage.needed, c.size + kRoomMargin);
    EXPECT_EQ(shortage.available, free_bytes);
    EXPECT_EQ(check_room(c.folder, c.size, nullptr), -1);  // the shortage is optional
  }
  EXPECT_EQ(PrivateMounts::unmount(folder), "");
  ::rmdir(folder.c_str());
}

// A tree is judged by the bytes it takes in the file system's own blocks (a tmpfs's are pages:
// the count for 4 KiB), and by its names where the file system has only so many inodes.
TEST(Room, TreesByTheirBlocksAndTheirNames) {
  PrivateMounts mounts;
  if (!mounts.skip_reason().empty()) GTEST_SKIP() << mounts.skip_reason();
  char pattern[] = "/tmp/corvexia-room-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,nr_inodes=100") != 0) {
    ::rmdir(folder.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs on " << folder;
  }
  constexpr unsigned k4KiB = 3;  // TreeRoom::blocks index of 4096-byte blocks
  const auto tree = [](std::uint64_t pages_bytes, std::uint64_t names) {
    TreeRoom room;
    for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) room.blocks[i] = 100 * kMiB;
    room.blocks[k4KiB] = pages_bytes;  // the only count that a tmpfs asks about
    room.names = names;
    return room;
  };
  struct Case {
    const char* name;
    TreeRoom room;
    int want;
    std::uint64_t needed;        // bytes, when they are short
    std::uint64_t names_needed;  // names, when they are short
  };
  const Case cases[] = {
      {"fits", tree(2 * kMiB, 50), 0, 0, 0},
      {"its blocks do not fit", tree(4 * kMiB, 50), -1, 4 * kMiB + kRoomMargin, 0},
      {"its names do not fit", tree(kMiB, 150), -1, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomShortage shortage;
    EXPECT_EQ(check_tree_room(folder, c.room, &shortage), c.want);
    EXPECT_EQ(shortage.needed, c.needed);
    EXPECT_EQ(shortage.names_needed, c.names_needed);
    if (c.want != 0) {
      EXPECT_EQ(shortage.folder, folder);
    }
    if (c.names_needed != 0) {
      EXPECT_GT(shortage.names_free, 90u);  // the tmpfs's own root takes one
      EXPECT_LT(shortage.names_free, 100u);
    }
  }
  EXPECT_EQ(PrivateMounts::unmount(folder), "");
  ::rmdir(folder.c_str());

  // Block sizes between those counted take the next larger count; beyond 1 MiB, a block more
  // for each name.
  TreeRoom room;
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) room.blocks[i] = i;
  room.names = 3;
  EXPECT_EQ(room.BytesFor(512), 0u);
  EXPECT_EQ(room.BytesFor(1000), 1u);
  EXPECT_EQ(room.BytesFor(4096), k4KiB);
  EXPECT_EQ(room.BytesFor(4 * kMiB), 11 + 3 * (3 * kMiB));
}

}  // namespace
