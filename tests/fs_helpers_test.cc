// fs_helpers_test.cc -- make_dirs, open_output_file and write_file on the real disk.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "untar/tar_extractor.h"
#include "untar_test_support.h"

namespace {

using untar_test::snapshot;
using untar_test::TempDir;
using untar_test::Tree;

// A modifiable, NUL-terminated copy of `path`, as the helpers take it.
std::vector<char> buffer_of(const std::string& path) {
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  return buffer;
}

// Runs each case in a fresh folder of its own, which is also the working folder, under a known
// umask.
class FsHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = umask(022);
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
  }
  void TearDown() override {
    umask(old_mask_);
    ASSERT_EQ(chdir(old_cwd_), 0);
  }

  // Makes a new case folder, enters it and fills it with `before` ("dir" or "file:" + content).
  void enter_case(const Tree& before) {
    dir_ = tmp_ / std::to_string(++cases_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    untar_test::make_tree(dir_, before);
  }

  // `path` with a leading "@" standing for the case folder.
  std::string expand(const std::string& path) const {
    return path.rfind('@', 0) == 0 ? dir_ + path.substr(1) : path;
  }

  TempDir tmp_;
  std::string dir_;  // the current case folder
  int cases_ = 0;
  mode_t old_mask_ = 0;
  char old_cwd_[4096] = {};
};

TEST_F(FsHelpers, MakeDirs) {
  struct Case {
    const char* name;
    Tree before;
    std::string path;  // a leading "@" stands for the case folder
    int mode;
    Tree want;
    std::string want_buffer;
    std::map<std::string, int> want_modes;
  } cases[] = {
      {"missing parent",
       {},
       "@/a/b/",
       0700,
       {{"a", "dir"}, {"a/b", "dir"}},
       "@/a/b",
       {{"a", 0755}, {"a/b", 0700}}},
      {"mode less the umask", {}, "@/c", 0777, {{"c", "dir"}}, "@/c", {{"c", 0755}}},
      {"existing folder keeps its mode",
       {{"e", "dir"}},
       "@/e/",
       0700,
       {{"e", "dir"}},
       "@/e",
       {{"e", 0755}}},
      {"repeated slashes",
       {},
       "@//a//b///c//",
       0750,
       {{"a", "dir"}, {"a/b", "dir"}, {"a/b/c", "dir"}},
       "@/a/b/c",
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0750}}},
      {"relative, from the working folder",
       {},
       "r/s",
       0755,
       {{"r", "dir"}, {"r/s", "dir"}},
       "r/s",
       {}},
      {"single name that cannot be made", {{"f", "file:x"}}, "f", 0755, {{"f", "file:x"}}, "f", {}},
      {"below a file", {{"f", "file:x"}}, "@/f/g/h", 0755, {{"f", "file:x"}}, "@/f/g/h", {}},
      {"empty path", {}, "", 0755, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enter_case(c.before);
    std::vector<char> buffer = buffer_of(expand(c.path));
    make_dirs(buffer.data(), c.mode);
    EXPECT_EQ(snapshot(dir_), c.want);
    EXPECT_STREQ(buffer.data(), expand(c.want_buffer).c_str());
    for (const auto& [dir, mode] : c.want_modes) {
      EXPECT_EQ(untar_test::mode_of(dir), mode) << dir;
    }
  }
}

TEST_F(FsHelpers, OpenOutputFile) {
  struct Case {
    const char* name;
    Tree before;
    std::string path;  // relative names stand in the temp folder, the working folder
    bool want_open;
    Tree want;  // after "new" was written and the stream closed
  } cases[] = {
      {"missing parents",
       {},
       "new/sub/file",
       true,
       {{"new", "dir"}, {"new/sub", "dir"}, {"new/sub/file", "file:new"}}},
      {"existing file is emptied", {{"f", "file:old and longer"}}, "f", true, {{"f", "file:new"}}},
      {"repeated slashes",
       {},
       "a//b///f",
       true,
       {{"a", "dir"}, {"a/b", "dir"}, {"a/b/f", "file:new"}}},
      {"folder in the way, name without slash", {{"d", "dir"}}, "d", false, {{"d", "dir"}}},
      {"folder in the way below a folder",
       {{"d", "dir"}, {"d/e", "dir"}},
       "d/e",
       false,
       {{"d", "dir"}, {"d/e", "dir"}}},
      {"parent is a file", {{"f", "file:x"}}, "f/g", false, {{"f", "file:x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enter_case(c.before);
    std::vector<char> buffer = buffer_of(c.path);
    std::ofstream out;
    TarExtractor::open_output_file(buffer.data(), out);
    EXPECT_EQ(out.is_open(), c.want_open);
    if (out.is_open()) {
      EXPECT_TRUE(out.good());  // the failed first attempt left no failure state behind
      out << "new";
      out.close();
      EXPECT_FALSE(out.fail());
      EXPECT_EQ(untar_test::mode_of(c.path), 0644);
    }
    EXPECT_EQ(snapshot(dir_), c.want);
  }
}

TEST_F(FsHelpers, WriteFile) {
  struct Case {
    const char* name;
    Tree before;
    std::string path;
    std::string data;
    std::int32_t length;
    Tree want;
  } cases[] = {
      {"new file in new folders",
       {},
       "a/b/f",
       "hello",
       5,
       {{"a", "dir"}, {"a/b", "dir"}, {"a/b/f", "file:hello"}}},
      {"length 0 creates it empty", {}, "f", "hello", 0, {{"f", "file:"}}},
      {"length 0 empties an existing file", {{"f", "file:old"}}, "f", "", 0, {{"f", "file:"}}},
      {"part of the data", {}, "f", "hello", 3, {{"f", "file:hel"}}},
      {"existing file replaced",
       {{"f", "file:old and longer"}},
       "f",
       "new",
       3,
       {{"f", "file:new"}}},
      {"negative length writes nothing", {}, "f", "hello", -1, {{"f", "file:"}}},
      {"cannot be opened", {{"d", "dir"}}, "d", "hello", 5, {{"d", "dir"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enter_case(c.before);
    std::vector<char> buffer = buffer_of(c.path);
    TarExtractor::write_file(buffer.data(), reinterpret_cast<const unsigned char*>(c.data.data()),
                             c.length);
    EXPECT_EQ(snapshot(dir_), c.want);
  }
}

}  // namespace
