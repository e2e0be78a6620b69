// names_test.cc -- the names that the launch gives and shows: decimal numbers, folders of paths.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fileio/file_io.h"

namespace {

TEST(Names, DecimalStrings) {
  struct Case {
    std::uint32_t value;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {999999, "999999"}, {4294967295u, "4294967295"}};
  for (const Case& c : cases) {
    EXPECT_EQ(to_decimal_string(c.value), c.want) << c.value;
  }
}

TEST(Names, FolderOfAPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/corvexialite_7.tar.gz", "/tmp"}, {"/x.tar", "/"}, {"x.tar", "."}, {"a/b/c", "a/b"},
      {"/a b/c\nd/e", "/a b/c\nd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_of(c.path), c.want) << c.path;
  }
}

}  // namespace
