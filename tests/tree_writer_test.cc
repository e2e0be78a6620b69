// tree_writer_test.cc -- the writer of the new tree: on the real disk, what it makes, what an
// earlier unpacking left in its way (by the staging check's rule), and that nothing is ever
// written through a link; through whole launches, trees of any depth with a few descriptors, and
// every folder's mode and time however many folders there are.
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
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"
#include "tests/untar_test_support.h"
#include "untar/tree_writer.h"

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
  stats = nullptr;  // `result` is gone once this returns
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
      // The first launch installs; the second updates the tree it left, folder by folder, which
      // holds the folders of both trees open and takes what the hard limit on descriptors allows.
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      const bool relaunch = files.rlim_max >= 4 * kDesktopFileLimit;
      if (!relaunch) std::cout << "no relaunch: the hard limit is " << files.rlim_max << " files\n";
      for (const char* launch_name : {"install", "relaunch"}) {
        if (!relaunch && std::string(launch_name) == "relaunch") continue;
        SCOPED_TRACE(launch_name);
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
}

// ---- The writer itself, on the real disk ----------------------------------------------------

// Writes the file `path` whole with `data`. Returns 0 or the first errno.
int write_whole(TreeWriter* writer, const std::string& path, const std::string& data,
                unsigned mode = 0644) {
  if (const int error = writer->BeginFile(path, mode, {}); error != 0) return error;
  if (const int error = writer->Write(data.data(), data.size()); error != 0) return error;
  return writer->CommitFile();
}

TEST(TreeWriter, CarriesOutWhatItIsAskedAndMeetsWhatIsOnDisk) {
  struct Step {
    const char* what;
    std::function<int(TreeWriter*)> run;
    int want;  // errno
  };
  struct Case {
    const char* name;
    untar_test::Tree before;  // below the root, as make_tree takes it
    std::vector<Step> steps;
    untar_test::Tree want;  // the root afterwards, as snapshot gives it
  };
  const Case cases[] = {
      {"new folders, files and links, and folders on the way",
       {},
       {{"folder", [](TreeWriter* w) { return w->MakeFolder("b", 0755, {}); }, 0},
        {"file", [](TreeWriter* w) { return write_whole(w, "b/d/f", "data"); }, 0},
        {"symlink", [](TreeWriter* w) { return w->MakeSymlink("b/s", "d/f", {}); }, 0},
        {"second name", [](TreeWriter* w) { return w->MakeHardLink("b/h", "b/d/f"); }, 0}},
       {{"b", "dir"},
        {"b/d", "dir"},
        {"b/d/f", "file:data"},
        {"b/h", "file:data"},
        {"b/s", "link:d/f"}}},
      // Where it writes in place, a new file takes the place of an old file or link (never writing
      // through it), and a folder the place of a link.
      {"what gives way",
       {{"a", "file:old"}, {"out", "dir"}, {"l", "link:out"}, {"k", "link:out"}},
       {{"file over a file", [](TreeWriter* w) { return write_whole(w, "a", "new"); }, 0},
        {"file over a link", [](TreeWriter* w) { return write_whole(w, "l", "x"); }, 0},
        {"folder over a link", [](TreeWriter* w) { return w->MakeFolder("k", 0755, {}); }, 0},
        {"file in it", [](TreeWriter* w) { return write_whole(w, "k/y", "y"); }, 0}},
       {{"a", "file:new"}, {"out", "dir"}, {"l", "file:x"}, {"k", "dir"}, {"k/y", "file:y"}}},
      {"what does not give way",
       {{"d", "dir"}, {"f", "file:old"}},
       {{"file over a folder", [](TreeWriter* w) { return write_whole(w, "d", "x"); }, EISDIR},
        {"symlink over a folder", [](TreeWriter* w) { return w->MakeSymlink("d", "f", {}); },
         EISDIR},
        {"second name over a folder", [](TreeWriter* w) { return w->MakeHardLink("d", "f"); },
         EISDIR},
        {"folder over a file", [](TreeWriter* w) { return w->MakeFolder("f", 0755, {}); }, EEXIST},
        {"file below a file", [](TreeWriter* w) { return write_whole(w, "f/x", "x"); }, ENOTDIR}},
       {{"d", "dir"}, {"f", "file:old"}}},
      // The planner never asks for it; the writer refuses it all the same.
      {"below a link it made",
       {{"d", "dir"}},
       {{"symlink", [](TreeWriter* w) { return w->MakeSymlink("s", "d", {}); }, 0},
        {"file below it", [](TreeWriter* w) { return write_whole(w, "s/x", "x"); }, ELOOP}},
       {{"d", "dir"}, {"s", "link:d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    untar_test::TempDir tmp;
    const std::string root = tmp / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    untar_test::make_tree(root, c.before);
    {
      TreeWriter writer(root);
      ASSERT_EQ(writer.root_error(), 0);
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.what);
        const int error = step.run(&writer);
        EXPECT_EQ(error, step.want) << std::strerror(error);
      }
      writer.Finish();
    }
    EXPECT_EQ(untar_test::snapshot(root), c.want);
  }
}

// A folder's mode and time come last, deepest first: a folder that the archive makes read-only is
// filled all the same, and what goes into it does not change its time.
TEST(TreeWriter, FolderModesAndTimesComeLast) {
  untar_test::TempDir tmp;
  const std::string root = tmp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const MemberTime old_time{1000000000, 0};
  {
    TreeWriter writer(root);
    ASSERT_EQ(writer.MakeFolder("r", 0555, old_time), 0);
    ASSERT_EQ(writer.MakeFolder("r/inner", 0500, old_time), 0);
    ASSERT_EQ(write_whole(&writer, "r/inner/f", "data"), 0);
    ASSERT_EQ(write_whole(&writer, "r/g", "more"), 0);
    writer.Finish();
  }
  EXPECT_EQ(untar_test::mode_of(root + "/r"), 0555);
  EXPECT_EQ(untar_test::mode_of(root + "/r/inner"), 0500);
  for (const char* folder : {"/r", "/r/inner"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old_time.seconds) << folder;
  }
  EXPECT_EQ(untar_test::read_file(root + "/r/inner/f"), "data");
}

}  // namespace
