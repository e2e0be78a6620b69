// payload_test.cc -- the copy-out of the payload, through launcher files run as processes.
// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"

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
  const std::string why = mount_test::PrivateMounts::mount_tmpfs(other_fs, 64 << 20);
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

}  // namespace
