// payload_test.cc -- the copy-out of the payload, through launcher files run as processes, and
// the payload read where it lies when "/tmp" has no room for it.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launch_world.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/private_tmp.h"
#include "tests/traced_launch.h"

namespace {

namespace fs = std::filesystem;

constexpr char kExtractFailed[] = "[ERROR] extract file failed\n";

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = dir_ / "apps";
    fs::create_directories(apps_);
    make_small_bundle(dir_ / "bundle");
  }

  // A launcher file of the small bundle, packed by the packaging tool.
  std::string PackSmall() {
    std::string launcher = dir_ / "small.run";
    if (!fs::exists(launcher)) {
      const ProcessResult packed = run_mklauncher({LAUNCHER_IMAGE, dir_ / "bundle", launcher});
      EXPECT_EQ(packed.status, 0) << packed.err;
    }
    return launcher;
  }

  TempDir dir_;
  LaunchSandbox sandbox_{dir_.path()};
  std::string apps_;
};

TEST_F(PayloadTest, TheBareImageSaysTheRecordIsNotSet) {
  const std::string launcher = apps_ + "/bare.run";
  write_file(launcher, read_file(LAUNCHER_IMAGE), 0755);
  const LaunchResult run = launch(launcher, sandbox_);
  // printf's "[ERROR file size not set\n]": the "]" begins the next line, without a line end.
  EXPECT_EQ(run.process.out, "[ERROR file size not set\n][ERROR] extract file failed\n");
  EXPECT_EQ(run.process.status, 255);
  EXPECT_TRUE(run.left_archives.empty()) << run.left_archives.front();
  EXPECT_FALSE(fs::exists(apps_ + "/corvexiaclientsos"));
}

TEST_F(PayloadTest, ARecordBeyondTheFileEndsInAReadError) {
  const std::string payload = payload_of(PackSmall());
  const std::uint64_t file_size = fs::file_size(LAUNCHER_IMAGE) + payload.size();
  struct Case {
    const char* name;
    std::uint64_t record;
  };
  const Case cases[] = {
      {"one byte more than the file", file_size + 1},
      {"largest file offset", std::numeric_limits<std::int64_t>::max()},
      {"beyond any file offset", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = apps_ + "/large-record.run";
    write_launcher_file(launcher, LAUNCHER_IMAGE, payload, c.record);
    const LaunchResult run = launch(launcher, sandbox_);
    EXPECT_EQ(run.process.out, std::string("[ERROR] read elf file failed\n") + kExtractFailed);
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.left_archives.empty()) << run.left_archives.front();
    EXPECT_FALSE(fs::exists(apps_ + "/corvexiaclientsos"));
  }
}

// Whatever already has the temporary archive's name is passed over for the next number: the
// launcher creates its archive only as a new file, so a link or a folder there stays as it was,
// and the launch goes on. A regular file of the user's own that no launch holds is what a killed
// launch leaves, and the launch's sweep removes it. The names follow from the clock, so those of
// the next seconds are all taken before the launch.
TEST_F(PayloadTest, SomethingAtTheTemporaryArchiveNameIsPassedOver) {
  const std::string launcher = PackSmall();
  const std::string target = dir_ / "target";
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& target);
    bool kept;
  };
  const Case cases[] = {
      {"regular file of the user's own",
       [](const std::string& at, const std::string&) { write_file(at, "someone's file", 0600); },
       false},
      {"symbolic link to a file",
       [](const std::string& at, const std::string& target) { fs::create_symlink(target, at); },
       true},
      {"dangling symbolic link",
       [](const std::string& at, const std::string& target) {
         fs::create_symlink(target + ".missing", at);
       },
       true},
      {"folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "the link's target", 0640);
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> planted;
    for (const std::string& name : temp_archive_names(now, now + 5)) {
      struct stat info;
      if (::lstat(name.c_str(), &info) == 0) continue;  // not ours: left alone
      c.plant(name, target);
      planted.push_back(name);
    }

    const LaunchResult run = launch(launcher, sandbox_);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.status, 0);

    EXPECT_EQ(read_file(target), "the link's target");
    EXPECT_FALSE(fs::exists(target + ".missing"));
    for (const std::string& name : planted) {
      const fs::file_status status = fs::symlink_status(name);
      if (!c.kept) {
        EXPECT_FALSE(fs::exists(status)) << name;
      } else if (fs::is_directory(status)) {
        EXPECT_TRUE(fs::is_empty(name));
      } else {
        EXPECT_TRUE(fs::is_symlink(status)) << name;
        EXPECT_EQ(fs::read_symlink(name).string().rfind(target, 0), 0u) << name;
      }
      std::error_code ec;
      fs::remove(name, ec);
    }
    expect_unpacked_bundle(dir_ / "bundle", real_path(dir_.path()) + "/corvexiaclientsos",
                           TemplateState::kFilled);
  }
}

// The kernel copies the payload where the launcher file and "/tmp" share a file system; across
// file systems copy_file_range refuses (EXDEV) and the read/write loop of 4096-byte passes does
// it. Payloads of one byte less, exactly one and two passes, and one byte more arrive whole
// either way. The gzip header's name field pads a payload to the size wanted.
TEST_F(PayloadTest, PayloadsAroundTheCopyPassSizeArriveWhole) {
  const std::string member = gzip(make_tar(small_bundle_entries()));
  ASSERT_LT(member.size() + 2, 4095u) << "the small bundle no longer fits the smallest payload";
  mount_test::PrivateMounts mounts;
  if (!mounts.skip_reason().empty()) GTEST_SKIP() << mounts.skip_reason();
  const std::string other_fs = dir_ / "other-fs";
  fs::create_directories(other_fs);
  // Four launcher files, each of them the launcher image (a sanitizer build's is some 18 MB) and a
  // small bundle beside it, which holds the bundle's own program that the image carries (less
  // than the image).
  const std::string why = mount_test::PrivateMounts::mount_tmpfs(
      other_fs, 8 * fs::file_size(LAUNCHER_IMAGE) + (std::size_t{16} << 20));
  if (!why.empty()) GTEST_SKIP() << why;

  for (const std::string& where : {apps_, other_fs}) {
    for (const std::size_t size : {4095u, 4096u, 4097u, 8192u}) {
      SCOPED_TRACE(where + ", " + std::to_string(size) + " bytes");
      const std::string folder = where + "/" + std::to_string(size);
      const std::string launcher = folder + "/app.run";
      const std::string payload = with_gzip_name(member, size);
      ASSERT_EQ(payload.size(), size);
      write_launcher_file(launcher, LAUNCHER_IMAGE, payload);
      const ProcessResult verified = run_mklauncher({"verify", launcher});
      EXPECT_EQ(verified.status, 0) << verified.err;

      const LaunchResult run = launch(launcher, sandbox_);
      EXPECT_EQ(run.process.out.find("[ERROR] read elf file failed"), std::string::npos);
      EXPECT_EQ(run.process.out.find(kExtractFailed), std::string::npos) << run.process.out;
      EXPECT_EQ(run.process.out.find("[ERROR] unzip file failed"), std::string::npos)
          << run.process.out;
      // The copy-out is what is tested here; whether the desktop steps filled the template is
      // the whole launch's business.
      const std::string unpacked = real_path(folder) + "/corvexiaclientsos";
      const bool filled = fs::exists(unpacked + "/corvexia.desktop") &&
                          read_file(unpacked + "/corvexia.desktop") != small_template();
      expect_unpacked_bundle(dir_ / "bundle", unpacked,
                             filled ? TemplateState::kFilled : TemplateState::kAsPacked);
    }
  }
}

// Launches of the sample launcher file, in private mount namespaces.
class PayloadInPlaceTest : public SampleLaunchTest {};

// "/tmp" without room for the copy of the payload: the launch reads the payload where it lies, at
// the end of the launcher file, and succeeds, leaving nothing in "/tmp", whatever the payload's
// form.
TEST_F(PayloadInPlaceTest, TmpFullReadsThePayloadInPlace) {
  ASSERT_GT(payload_of(SAMPLE_LAUNCHER).size(), 2 * kPage) << "the payload must not fit one page";
  struct Row {
    const char* name;
    std::function<void(World&)> break_it;
  } rows[] = {
      {"/tmp full (a blocked payload)", [](World& w) { w.fill("/tmp", kPage); }},
      {"/tmp full (a gzip payload)",
       [](World& w) {
         payload_where([](const std::string&) {})(w);
         w.fill("/tmp", kPage);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    row.break_it(w);
    const ProcessResult r = w.run(w.launcher());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    const bool complete = expect_complete_launch(w, w.bundle(), {});
    print_row(row.name, one_line(r.out), complete ? "complete bundle" : "INCOMPLETE", complete);
  }
}

// The copy-out runs beside the unpacking, which reads the payload where it lies meanwhile: by the
// time the new tree goes in, the temporary archive holds exactly the payload, byte for byte, and
// once the launch has ended it is gone.
TEST_F(PayloadInPlaceTest, TheCopyIsWholeBeforeTheTreeGoesIn) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  TracedLaunch stopped =
      run_traced(w, w.launcher(), tree_going_in(w), TraceAction::kStop, w.folder("stopped"));
  if (!stopped.skip_reason.empty()) GTEST_SKIP() << stopped.skip_reason;
  ASSERT_GT(stopped.stopped, 0) << "the launch was not stopped: " << stopped.result.out;
  const std::vector<std::string> archives = w.tmp_leftovers();
  ASSERT_EQ(archives.size(), 1u);
  const bool whole = read_file(archives.front()) == payload_of(w.launcher());
  EXPECT_TRUE(whole) << archives.front() << " is not the payload";
  resume(stopped);
  EXPECT_EQ(stopped.result.status, 0) << stopped.result.out;
  EXPECT_EQ(stopped.result.out, "");
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  print_row("the launch stopped as the new tree goes in",
            "then status " + std::to_string(stopped.result.status),
            whole ? "the temporary archive is the payload, byte for byte; gone at the end"
                  : "the temporary archive is NOT the payload",
            !HasFailure());
}

// A bundle far larger than "/tmp" (a 64 MiB tmpfs, as "/tmp" in memory on a small machine),
// launched from a folder on disk: the payload is read where it lies and decoded straight into the
// new tree. The tree is the bundle, "/tmp" takes nothing but the empty temporary archive, and the
// launch's memory stays within 4 MiB. (The benchmark runs the 1 GiB bundle the same way.)
TEST_F(PayloadInPlaceTest, BundleLargerThanTmp) {
  if (under_emulator()) GTEST_SKIP() << "300 MB under the emulator take too long";
  const mount_test::PrivateMounts mounts;
  if (!mounts.skip_reason().empty()) GTEST_SKIP() << mounts.skip_reason();
  // On disk, beside the test's working folder (the build tree), not below "/tmp".
  const std::string disk = fs::current_path().string() + "/bundle-larger-than-tmp";
  std::error_code ec;
  fs::remove_all(disk, ec);
  const std::string bundle = disk + "/source/corvexiaclientsos";
  fs::create_directories(bundle + "/res/data");
  fs::copy(SAMPLE_BUNDLE_DIR, bundle,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const char* pack : {"a.bin", "b.bin", "c.bin"}) {
    write_random_file(bundle + "/res/data/" + pack, 100);  // 100 MB each
  }
  const std::string launcher = disk + "/apps/corvexia.run";
  fs::create_directories(disk + "/apps");
  const ProcessResult packed = run_mklauncher({"-q", "-l", "1", bundle, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const LaunchSandbox sandbox(disk + "/sandbox");
  ASSERT_EQ(
      mount_test::PrivateMounts::mount_tmpfs_keeping("/tmp", std::size_t{64} << 20, kept_in_tmp()),
      "");

  const auto used = [] {
    struct statvfs st {};
    return ::statvfs("/tmp", &st) == 0 ? (st.f_blocks - st.f_bfree) * st.f_frsize : 0;
  };
  const std::uint64_t used_before = used();
  std::vector<char*> envp = c_strings(sandbox.env);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::chdir(sandbox.home.c_str()) != 0) ::_exit(125);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    ::execve(launcher.c_str(), argv, envp.data());
    ::_exit(127);
  }
  std::uint64_t peak = used_before;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    peak = std::max<std::uint64_t>(peak, used());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::map<std::string, std::string> source = read_tree(bundle);
  const std::map<std::string, std::string> unpacked = read_tree(disk + "/apps/corvexiaclientsos");
  std::vector<std::string> differing = differing_names(source, unpacked);
  differing.erase(std::remove(differing.begin(), differing.end(), "corvexia.desktop"),
                  differing.end());  // filled for its folder
  EXPECT_EQ(differing, std::vector<std::string>{});
  EXPECT_LT(peak - used_before, std::uint64_t{1} << 20) << "bytes of /tmp at the peak";
  if (!kAddressSanitizer) {
    EXPECT_LE(usage.ru_maxrss, 4096) << "KiB of memory at the peak";
  }
  print_row("a 300 MB bundle, /tmp a 64 MiB tmpfs, the destination on disk",
            "status " + std::to_string(WEXITSTATUS(status)),
            "the bundle whole; /tmp at the peak: " + std::to_string((peak - used_before) / 1024) +
                " KiB more; peak memory " + std::to_string(usage.ru_maxrss) + " KiB",
            !HasFailure());
  fs::remove_all(disk, ec);
}

}  // namespace
