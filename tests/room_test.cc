// room_test.cc -- the room check, on a tmpfs of a known size in a private mount namespace.
// SPDX-License-Identifier: MIT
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

}  // namespace
