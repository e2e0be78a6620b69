// tree_writer_test.cc -- the writer of the new tree, through whole launches: trees of any depth
// with a few descriptors, and every folder's mode and time however many folders there are.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;

// The descriptors a desktop session gives its programs (the soft limit of most systems).
constexpr rlim_t kDesktopFileLimit = 1024;

// Below this limit on open files for as long as it lives; the earlier limit comes back after.
class FileLimit {
 public:
  explicit FileLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min(limit, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A folder of `count` folders inside one another, named "d", below `dir`, with one file at the
// bottom. Made from the inside, one folder at a time.
void make_deep_tree(const std::string& dir, int count) {
  fs::create_directories(dir);
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << dir;
  for (int i = 0; i < count && at >= 0; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0) << "level " << i;
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  ASSERT_GE(at, 0);
  const int file = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(at);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "the bottom\n", 11), 11);
  ::close(file);
}

// `count` folders in a few levels below `dir`, each with a mode and a time of its own, and a
// file in every tenth.
void make_many_folders(const std::string& dir, int count) {
  static const mode_t kModes[] = {0755, 0750, 0700, 0555, 0511};
  for (int i = 0; i < count; ++i) {
    const std::string folder = dir + "/f" + std::to_string(i % 10) + "/g" + std::to_string(i % 97) +
                               "/h" + std::to_string(i);
    fs::create_directories(folder);
    if (i % 10 == 0) write_file(folder + "/file.txt", std::to_string(i));
  }
  // Modes and times last, deepest first, so that each stays as set.
  std::vector<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory()) folders.push_back(entry.path().string());
  }
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(1500000000 + i * 7919), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folders[i].c_str(), times, 0), 0) << folders[i];
    ASSERT_EQ(::chmod(folders[i].c_str(), kModes[i % 5]), 0) << folders[i];
  }
}

// Relative path -> mode and modification time (seconds) of every folder below `dir`, and the
// bytes of every file. Walked with a few descriptors, as deep as the tree goes.
std::map<std::string, std::string> folder_stats(const std::string& dir) {
  static std::map<std::string, std::string>* stats = nullptr;
  static std::size_t prefix = 0;
  std::map<std::string, std::string> result;
  stats = &result;
  prefix = dir.size() + 1;
  const auto visit = [](const char* path, const struct stat* st, int kind, FTW*) {
    if (std::strlen(path) < prefix) return 0;  // the folder itself
    const std::string name = path + prefix;
    if (kind == FTW_D || kind == FTW_DP) {
      char text[64];
      std::snprintf(text, sizeof text, "folder %04o %lld",
                    static_cast<unsigned>(st->st_mode & 07777),
                    static_cast<long long>(st->st_mtim.tv_sec));
      (*stats)[name] = text;
    } else if (kind == FTW_F) {
      (*stats)[name] = read_file(path);
    } else {
      (*stats)[name] = "unreadable";
    }
    return 0;
  };
  EXPECT_EQ(::nftw(dir.c_str(), visit, 16, FTW_PHYS | FTW_DEPTH), 0) << dir;
  return result;
}

class TreeWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LaunchSandbox sandbox_{dir_.path()};
};

// Each tree, packed by GNU tar and by the packaging tool, installs with the limit on open files
// of a desktop session (a 1,500 folders deep tree took a descriptor a level, and ended with "Too
// many open files"), and its folders keep their modes and times (of more folders than the writer
// keeps in memory), as the tree has them on disk.
TEST_F(TreeWriterTest, DeepAndWideTreesInstallWhole) {
  struct Row {
    const char* name;
    const char* folder;  // below the bundle folder
    std::function<void(const std::string&)> make;
    bool packer_too;  // packed by mklauncher as well (which gives every folder one mode)
  };
  const Row rows[] = {
      {"1,500 folders deep", "deep", [](const std::string& at) { make_deep_tree(at, 1500); }, true},
      {"3,000 folders with their own modes and times", "wide",
       [](const std::string& at) { make_many_folders(at, 3000); }, false},
  };
  for (const Row& row : rows) {
    const std::string work = dir_ / row.folder;
    const std::string tar_launcher = hand_packed_launcher(
        work, [&](const std::string& bundle) { row.make(bundle + "/" + row.folder); });
    const std::string source = work + "/stage/corvexiaclientsos";
    const std::map<std::string, std::string> want = folder_stats(source + "/" + row.folder);
    std::vector<std::pair<const char*, std::string>> launchers = {{"GNU tar", tar_launcher}};
    if (row.packer_too) {
      const std::string packed = work + "/mk/corvexia.run";
      fs::create_directories(work + "/mk");
      const ProcessResult pack = run_mklauncher({"-q", source, packed});
      ASSERT_EQ(pack.status, 0) << pack.err;
      launchers.emplace_back("mklauncher", packed);
    }

    for (const auto& [packer, launcher] : launchers) {
      SCOPED_TRACE(std::string(row.name) + ", packed by " + packer);
      LaunchResult run;
      {
        const FileLimit limit(kDesktopFileLimit);
        run = launch(launcher, sandbox_);
      }
      EXPECT_EQ(run.process.status, 0) << run.process.out;
      EXPECT_EQ(run.process.out, "");
      const std::string unpacked =
          fs::path(launcher).parent_path().string() + "/corvexiaclientsos/" + row.folder;
      ASSERT_TRUE(fs::is_directory(unpacked));
      EXPECT_EQ(folder_stats(unpacked), want);
    }
  }
}

}  // namespace
