// install_location_test.cc -- where a launch installs: only where no other user of the computer
// can change the way to the bundle folder. Two ordinary users, a victim and an attacker; real
// launcher files run as the victim, each launch in a private "/tmp".
// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/exfat_drive.h"
#include "tests/launcher_files.h"
#include "tests/two_users.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLauncherName[] = "corvexia.run";
constexpr char kBundleName[] = "corvexiaclientsos";
constexpr char kCheckFailed[] = "[ERROR] check dest folder failed\n";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The POSIX access list of `path` set to its mode's entries plus one entry that lets the user
// `uid` read, write and enter, as `setfacl -m u:UID:rwx` sets it: the kernel's binary form.
// Returns "" or why it could not.
std::string grant_user(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path;
  const auto le16 = [](std::string* out, unsigned v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>((v >> 8) & 0xff));
  };
  const auto le32 = [&le16](std::string* out, std::uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
  };
  std::string acl;
  le32(&acl, 2);  // the version
  const auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
    le16(&acl, tag);
    le16(&acl, perm);
    le32(&acl, id);
  };
  constexpr std::uint32_t kUndefinedId = 0xffffffff;
  entry(0x01, (st.st_mode >> 6) & 07, kUndefinedId);  // the owner
  entry(0x02, 07, uid);                               // the user granted
  entry(0x04, (st.st_mode >> 3) & 07, kUndefinedId);  // the owning group
  entry(0x10, 07, kUndefinedId);                      // the mask
  entry(0x20, st.st_mode & 07, kUndefinedId);         // all others
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return "cannot give " + path + " an access list: " + std::strerror(errno);
  }
  return "";
}

class InstallLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(SAMPLE_LAUNCHER)) GTEST_SKIP() << "the sample launcher file is not built";
  }
};

// Each way in which the attacker can change a folder on the way to the bundle folder: the launch
// refuses it with the folder and why, exit status 255, and changes nothing anywhere (neither the
// attacker's folders nor the victim's home: no bundle, no entry that names such a folder, no
// lock file). The paths: @V@ is the victim's home, @A@ and @S@ the attacker's uid and the group
// of both.
TEST_F(InstallLocationTest, FoldersOthersCanChangeAreRefused) {
  struct Case {
    const char* name;
    // Prepares the folders as `users` and returns the launcher file that the victim starts.
    std::function<std::string(const TwoUsers& users)> prepare;
    const char* want_out;
  };
  const Case cases[] = {
      {"the launcher file in /tmp, the attacker's 0777 bundle folder there",
       [](const TwoUsers& u) {
         TwoUsers::make_folder("/tmp/corvexiaclientsos", 0777, u.attacker().uid, u.attacker().gid);
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, "/tmp/corvexia.run", u.victim());
         return std::string("/tmp/corvexia.run");
       },
       "[ERROR] unsafe folder /tmp: other users can write to it\n"},
      {"the launcher file in /var/tmp",
       [](const TwoUsers& u) {
         EXPECT_EQ(
             // Room for the launcher file whatever its size (a sanitizer build's is some 18 MB).
             mount_test::PrivateMounts::mount_tmpfs(
                 "/var/tmp", fs::file_size(SAMPLE_LAUNCHER) + (std::size_t{16} << 20), "mode=1777"),
             "");
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, "/var/tmp/corvexia.run", u.victim());
         return std::string("/var/tmp/corvexia.run");
       },
       "[ERROR] unsafe folder /var/tmp: other users can write to it\n"},
      {"a shared 0777 folder of root's",
       [](const TwoUsers& u) {
         TwoUsers::make_folder("/tmp/share", 0777, 0, 0);
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, "/tmp/share/corvexia.run", u.victim());
         return std::string("/tmp/share/corvexia.run");
       },
       "[ERROR] unsafe folder /tmp/share: other users can write to it\n"},
      {"started through the attacker's link into the attacker's 0777 folder",
       [](const TwoUsers& u) {
         TwoUsers::make_folder("/tmp/att", 0777, u.attacker().uid, u.attacker().gid);
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, "/tmp/att/corvexia.run", u.attacker());
         fs::create_symlink("/tmp/att/corvexia.run", "/tmp/corvexia-link.run");
         EXPECT_EQ(::lchown("/tmp/corvexia-link.run", u.attacker().uid, u.attacker().gid), 0);
         return std::string("/tmp/corvexia-link.run");
       },
       "[ERROR] unsafe folder /tmp/att: it belongs to another user (uid @A@)\n"},
      {"a folder of the victim's inside a folder of the attacker's",
       [](const TwoUsers& u) {
         TwoUsers::make_folder("/tmp/att", 0755, u.attacker().uid, u.attacker().gid);
         TwoUsers::make_folder("/tmp/att/mine", 0700, u.victim().uid, u.victim().gid);
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, "/tmp/att/mine/corvexia.run", u.victim());
         return std::string("/tmp/att/mine/corvexia.run");
       },
       "[ERROR] unsafe folder /tmp/att: it belongs to another user (uid @A@)\n"},
      {"a folder that a group holding the attacker can write",
       [](const TwoUsers& u) {
         const std::string folder = u.home() + "/shared";
         TwoUsers::make_folder(folder, 0775, u.victim().uid, u.shared_group());
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, folder + "/corvexia.run", u.victim());
         return folder + "/corvexia.run";
       },
       "[ERROR] unsafe folder @V@/shared: its group (gid @S@) can write to it\n"},
      {"a folder whose access list lets the attacker write",
       [](const TwoUsers& u) {
         const std::string folder = u.home() + "/Downloads";
         TwoUsers::make_folder(folder, 0755, u.victim().uid, u.victim().gid);
         const std::string why = grant_user(folder, u.attacker().uid);
         if (!why.empty()) return "skip: " + why;
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, folder + "/corvexia.run", u.victim());
         return folder + "/corvexia.run";
       },
       "[ERROR] unsafe folder @V@/Downloads: user @A@ (through its access list) can write to "
       "it\n"},
      {"an earlier bundle folder that others can write",
       [](const TwoUsers& u) {
         const std::string folder = u.home() + "/Downloads";
         TwoUsers::make_folder(folder, 0755, u.victim().uid, u.victim().gid);
         TwoUsers::make_folder(folder + "/corvexiaclientsos", 0777, u.victim().uid, u.victim().gid);
         TwoUsers::place_launcher(SAMPLE_LAUNCHER, folder + "/corvexia.run", u.victim());
         return folder + "/corvexia.run";
       },
       "[ERROR] unsafe folder @V@/Downloads/corvexiaclientsos: other users can write to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoUsers users;
    if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
    const std::string launcher = c.prepare(users);
    if (launcher.rfind("skip: ", 0) == 0) {
      std::cout << c.name << ": skipped: " << launcher.substr(6) << "\n";
      continue;
    }
    // The launcher file's own folder may lie outside "/tmp" (/var/tmp).
    const std::string folder = fs::path(fs::canonical(launcher)).parent_path().string();
    const std::vector<std::string> before = TwoUsers::snapshot("/tmp");
    const std::vector<std::string> before_folder = TwoUsers::snapshot(folder);

    const ProcessResult r = users.launch(launcher);
    EXPECT_EQ(r.status, 255) << r.err;
    std::string want = replace_all(c.want_out, "@V@", users.home());
    want = replace_all(want, "@A@", std::to_string(users.attacker().uid));
    want = replace_all(want, "@S@", std::to_string(users.shared_group()));
    EXPECT_EQ(r.out, want + kCheckFailed);
    // Nothing was written, anywhere: no bundle, no entry, no lock file, no temporary archive.
    EXPECT_EQ(TwoUsers::snapshot("/tmp"), before);
    EXPECT_EQ(TwoUsers::snapshot(folder), before_folder);
    EXPECT_FALSE(fs::exists(users.desktop() + "/corvexia.desktop"));
    EXPECT_FALSE(fs::exists(users.menu_entry()));
  }
}

// Folders only the victim (and root) can change: ~/Downloads as a 0755 folder, and as a 0775 one
// of the victim's private group, into which a launch under umask 002 installs (and then updates,
// judging the bundle folder it made, 0775 too); a 0700 folder of the victim's inside /tmp. Each
// installs the whole bundle and an entry that names it.
TEST_F(InstallLocationTest, FoldersOnlyTheUserCanChangeInstall) {
  struct Case {
    const char* name;
    const char* folder;  // @V@: the victim's home; the folder's group is its private group
    mode_t mode;
    mode_t umask;
  };
  const Case cases[] = {
      {"~/Downloads, 0755", "@V@/Downloads", 0755, 022},
      {"~/Downloads, 0775 of a user private group, umask 002", "@V@/Downloads", 0775, 002},
      {"a 0700 folder of the victim's in /tmp", "/tmp/mine", 0700, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoUsers users;
    if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
    const std::string folder = replace_all(c.folder, "@V@", users.home());
    TwoUsers::make_folder(folder, c.mode, users.victim().uid, users.victim().gid);
    const std::string launcher = folder + "/" + kLauncherName;
    TwoUsers::place_launcher(SAMPLE_LAUNCHER, launcher, users.victim());

    const mode_t old_umask = ::umask(c.umask);
    const ProcessResult first = users.launch(launcher);
    const ProcessResult update = users.launch(launcher);
    ::umask(old_umask);
    for (const ProcessResult* r : {&first, &update}) {
      EXPECT_EQ(r->status, 0) << r->out << r->err;
      EXPECT_EQ(r->out, "");
    }
    const std::string bundle = folder + "/" + kBundleName;
    expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, bundle, TemplateState::kFilled);
    EXPECT_NE(read_file(users.desktop() + "/corvexia.desktop").find(bundle + "/bin/"),
              std::string::npos);
  }
}

// A FAT drive, as a desktop mounts it for the user: an exFAT image mounted with the victim's uid
// (and every folder 0777, as FAT has no modes) below a folder that only the victim can enter,
// which shields it. The launch installs there.
TEST_F(InstallLocationTest, DriveBelowAFolderOnlyTheUserCanEnterInstalls) {
  const TwoUsers users;
  if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
  const std::string media = users.home() + "/media";  // as /media/USER: only the user enters
  TwoUsers::make_folder(media, 0700, users.victim().uid, users.victim().gid);
  const std::string drive = media + "/DRIVE";
  TwoUsers::make_folder(drive, 0755, 0, 0);
  const ExfatDrive mounted("/tmp/drive.img", drive, std::size_t{64} << 20, users.victim().uid,
                           users.victim().gid, 0);
  if (!mounted.skip_reason().empty()) GTEST_SKIP() << mounted.skip_reason();
  struct stat st {};
  ASSERT_EQ(::stat(drive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "FAT's folders are open to all";
  EXPECT_EQ(st.st_uid, users.victim().uid);
  const std::string launcher = drive + "/" + kLauncherName;
  write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);

  const ProcessResult r = users.launch(launcher);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, drive + "/" + kBundleName, TemplateState::kFilled);
}

// A payload whose folders and files everyone may write (0777 and 0666: packed from a tree copied
// onto a drive without modes, say), launched under umask 000: the launch gives nobody but the user
// (and the user's group) write permission on anything it unpacks, so no other user can change the
// client it installed.
TEST_F(InstallLocationTest, NothingUnpackedIsWritableByOthers) {
  const TwoUsers users;
  if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
  const std::string work = users.home() + "/work";
  TwoUsers::make_folder(work, 0700, 0, 0);
  // GNU tar keeps the modes as they are (mklauncher packs 0775 and 0664 only).
  const std::string packed = hand_packed_launcher(work, [](const std::string& bundle_copy) {
    for (const auto& entry : fs::recursive_directory_iterator(bundle_copy)) {
      if (entry.is_symlink()) continue;
      ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666), 0);
    }
    ASSERT_EQ(::chmod(bundle_copy.c_str(), 0777), 0);
  });

  const std::string folder = users.home() + "/Downloads";
  TwoUsers::make_folder(folder, 0755, users.victim().uid, users.victim().gid);
  const std::string launcher = folder + "/" + kLauncherName;
  TwoUsers::place_launcher(packed, launcher, users.victim());
  const mode_t old_umask = ::umask(0);
  const ProcessResult first = users.launch(launcher);
  ::umask(old_umask);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string bundle = folder + "/" + kBundleName;
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << entry.path();
    ++seen;
  }
  EXPECT_GT(seen, 10u);
  struct stat top {};
  ASSERT_EQ(::stat(bundle.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0775u);
}
}  // namespace
