// update_test.cc -- updates of an installed bundle, by whole launches of launcher files: the new
// version's tree exactly, with what the user added; the running client unharmed; unchanged files
// left alone; and what the launch refuses before anything is written.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBundle[] = "corvexiaclientsos";

// The client of both versions: it runs until the bundle folder holds "stop", then writes its log
// into the bundle, as a client writes its data. The two versions differ in one byte.
std::string client_of(int version) {
  return "#!/bin/sh\n# version " + std::to_string(version) +
         "\ndir=$(dirname \"$0\")/..\nwhile [ ! -e \"$dir/stop\" ]; do sleep 0.05; done\n"
         "echo \"version " +
         std::to_string(version) + " ran\" > \"$dir/log/client.log\"\n";
}

// Version 1 or 2 of a bundle, in `dir`: the small bundle, plus what changes between them. From 1
// to 2 a folder becomes a file (dirA), a file a folder (fileB), an empty folder a link (emptyC), a
// link a folder (linkD); files go at several depths, with Cyrillic and CJK names; a file changes
// its bytes but not its size, one its mode; a large file stays the same.
void make_version(const std::string& dir, int version) {
  make_small_bundle(dir);
  write_file(dir + "/bin/corvexiaclientsos", client_of(version), 0755);
  write_file(dir + "/res/big.bin", std::string(std::size_t{3} << 20, 'b'), 0644);
  write_file(dir + "/res/data.txt", "data of version " + std::to_string(version) + "\n");
  write_file(dir + "/res/run.sh", "#!/bin/sh\n", version == 1 ? 0644 : 0755);
  fs::create_directories(dir + "/lib");
  if (version == 1) {
    write_file(dir + "/dirA/x", "x");
    write_file(dir + "/fileB", "b");
    fs::create_directories(dir + "/emptyC");
    fs::create_symlink("README", dir + "/linkD");
    write_file(dir + "/lib/old.so", "old");
    write_file(
        dir + "/lib/plugins/\xE6\xB7\xB1/\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x8B\xD0\xB9.txt",
        "old plug-in");
    write_file(dir + "/share/\xD0\xB4\xD0\xBE\xD0\xBA/\xE6\x96\x87\xE4\xBB\xB6.txt", "old doc");
  } else {
    write_file(dir + "/dirA", "now a file");
    write_file(dir + "/fileB/inside", "now a folder");
    fs::create_symlink("README", dir + "/emptyC");
    write_file(dir + "/linkD/y", "now a folder");
  }
}

// Every entry below `dir` but the launcher's own folder: "dir", "file MODE bytes" or "link ->
// target". The template and the two programs take the launch's own mode (0775), and the template
// its filled text, so only their kind is compared.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (is_launcher_own_folder(path)) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string relative = path.substr(dir.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot read " << path;
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      tree[relative] = "link -> " + fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      tree[relative] = std::string("dir ") + mode;
    } else if (relative == "corvexia.desktop" || relative.rfind("bin/", 0) == 0) {
      tree[relative] = "file";
    } else {
      tree[relative] = std::string("file ") + mode + " " + read_file(path);
    }
  }
  return tree;
}

// The inodes below `dir`, but the template's (rewritten by every launch) and the record's.
std::map<std::string, ino_t> inodes_of(const std::string& dir) {
  std::map<std::string, ino_t> inodes;
  for (const auto& [path, what] : tree_of(dir)) {
    if (path == "corvexia.desktop") continue;
    struct stat st {};
    if (lstat(std::string(dir).append("/").append(path).c_str(), &st) == 0) {
      inodes[path] = st.st_ino;
    }
  }
  return inodes;
}

enum class Packer { kMklauncher, kGnuTar, kBsdtar };

const char* packer_name(Packer packer) {
  switch (packer) {
    case Packer::kMklauncher:
      return "mklauncher";
    case Packer::kGnuTar:
      return "GNU tar";
    case Packer::kBsdtar:
      break;
  }
  return "bsdtar";
}

// Packs the bundle folder below `parent` into the launcher file `out`, with the tool `packer`.
void pack(Packer packer, const std::string& parent, const std::string& out) {
  const std::string bundle = parent + "/" + kBundle;
  if (packer == Packer::kMklauncher) {
    const ProcessResult packed = run_mklauncher({"-q", LAUNCHER_IMAGE, bundle, out});
    ASSERT_EQ(packed.status, 0) << packed.err;
    return;
  }
  const std::string tgz = out + ".tar.gz";
  const ProcessResult packed =
      run_process({packer == Packer::kGnuTar ? "/bin/tar" : "/usr/bin/bsdtar", "czf", tgz, "-C",
                   parent, kBundle},
                  {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  write_launcher_file(out, LAUNCHER_IMAGE, read_file(tgz));
}

// A running client of the bundle: the program started from its file, until it is told to stop.
struct Client {
  StartedProcess process;
  ProcessResult Stop(const std::string& bundle) {
    write_file(bundle + "/stop", "");
    return finish_process(process);
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_version(dir_ / "v1" + "/" + kBundle, 1);
    make_version(dir_ / "v2" + "/" + kBundle, 2);
    fs::create_directories(apps_);
  }

  std::string bundle() const { return apps_ + "/" + kBundle; }

  TempDir dir_;
  std::string apps_ = dir_ / "apps";
  LaunchSandbox sandbox_{dir_ / "sandbox"};
};

// v1, then v2 over it while v1's client runs, for payloads of each packer: the bundle is v2's tree
// and the user's files; the client runs on and writes its log; the large file that both versions
// share keeps its inode; a second launch of v2 changes nothing; going back to v1 gives v1.
TEST_F(UpdateTest, GivesTheNewTreeExactly) {
  for (const Packer packer : {Packer::kMklauncher, Packer::kGnuTar, Packer::kBsdtar}) {
    SCOPED_TRACE(packer_name(packer));
    fs::remove_all(apps_);
    fs::create_directories(apps_);
    pack(packer, dir_ / "v1", apps_ + "/app-1.run");
    pack(packer, dir_ / "v2", apps_ + "/app-2.run");
    ASSERT_EQ(launch(apps_ + "/app-1.run", sandbox_).process.status, 0);
    EXPECT_EQ(tree_of(bundle()), tree_of(dir_ / "v1" + "/" + kBundle));

    // The user's files: at the top, and in a folder that both versions have.
    write_file(bundle() + "/notes.txt", "mine");
    write_file(bundle() + "/lib/mine.txt", "mine too");
    Client client{
        start_process(emulated({bundle() + "/bin/corvexiaclientsos"}), {}, apps_, dir_ / "client")};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its loop
    const ino_t big = inodes_of(bundle())["res/big.bin"];

    const LaunchResult updated = launch(apps_ + "/app-2.run", sandbox_);
    EXPECT_EQ(updated.process.status, 0) << updated.process.out;
    EXPECT_EQ(updated.process.out, "");
    std::map<std::string, std::string> want = tree_of(dir_ / "v2" + "/" + kBundle);
    want["notes.txt"] = "file 0644 mine";
    want["lib/mine.txt"] = "file 0644 mine too";
    EXPECT_EQ(tree_of(bundle()), want);
    EXPECT_EQ(inodes_of(bundle())["res/big.bin"], big) << "an unchanged file was written again";
    EXPECT_EQ(read_file(bundle() + "/.corvexia-launcher/installed")
                  .rfind("corvexia-install-record 1\n", 0),
              0u);

    // The client that ran from version 1 runs on, and writes into the bundle afterwards.
    const ProcessResult ran = client.Stop(bundle());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_file(bundle() + "/log/client.log"), "version 1 ran\n");
    want["log/client.log"] = "file 0644 version 1 ran\n";
    want["stop"] = "file 0644 ";

    // Once more: nothing changes, not even an inode.
    const std::map<std::string, ino_t> before = inodes_of(bundle());
    const LaunchResult again = launch(apps_ + "/app-2.run", sandbox_);
    EXPECT_EQ(again.process.status, 0) << again.process.out;
    EXPECT_EQ(tree_of(bundle()), want);
    EXPECT_EQ(inodes_of(bundle()), before);

    // Back to version 1: its tree exactly, with the user's and the client's files.
    const LaunchResult back = launch(apps_ + "/app-1.run", sandbox_);
    EXPECT_EQ(back.process.status, 0) << back.process.out;
    std::map<std::string, std::string> want_v1 = tree_of(dir_ / "v1" + "/" + kBundle);
    for (const char* own : {"notes.txt", "lib/mine.txt", "log/client.log", "stop"}) {
      want_v1[own] = want[own];
    }
    EXPECT_EQ(tree_of(bundle()), want_v1);
  }
}

// What the user changed stays: a changed file of v1 that v2 lacks is kept, with its line; a folder
// of v1 that v2 has as a file, holding a file of the user's, refuses the update, which changes
// nothing.
TEST_F(UpdateTest, KeepsWhatTheUserChanged) {
  pack(Packer::kMklauncher, dir_ / "v1", apps_ + "/app-1.run");
  pack(Packer::kMklauncher, dir_ / "v2", apps_ + "/app-2.run");
  ASSERT_EQ(launch(apps_ + "/app-1.run", sandbox_).process.status, 0);
  write_file(bundle() + "/lib/old.so", "changed by the user");
  write_file(bundle() + "/dirA/mine.txt", "mine");
  const std::map<std::string, std::string> before = tree_of(bundle());

  // verify says first what the launch then does.
  const ProcessResult judged =
      run_mklauncher({"verify", "--against", bundle(), apps_ + "/app-2.run"});
  EXPECT_EQ(judged.status, 1) << judged.out << judged.err;
  EXPECT_NE(judged.out.find("\nrefuse corvexiaclientsos/dirA: it holds files the launcher did not "
                            "install: corvexiaclientsos/dirA/mine.txt\n"),
            std::string::npos)
      << judged.out;
  const LaunchResult refused = launch(apps_ + "/app-2.run", sandbox_);
  EXPECT_EQ(refused.process.status, 255);
  const std::string folder = real_path(apps_) + "/" + kBundle;
  EXPECT_EQ(refused.process.out, "[ERROR] cannot replace the folder " + folder +
                                     "/dirA: it holds files the launcher did not install: " +
                                     folder + "/dirA/mine.txt\n[ERROR] unzip file failed\n");
  EXPECT_EQ(tree_of(bundle()), before);

  fs::remove(bundle() + "/dirA/mine.txt");
  const ProcessResult judged_again =
      run_mklauncher({"verify", "--against", bundle(), apps_ + "/app-2.run"});
  EXPECT_EQ(judged_again.status, 0) << judged_again.err;
  const std::vector<std::string> lines = lines_of(judged_again.out);
  for (const char* want :
       {"replace corvexiaclientsos/dirA", "replace corvexiaclientsos/fileB",
        "replace corvexiaclientsos/emptyC", "replace corvexiaclientsos/linkD",
        "replace corvexiaclientsos/res/data.txt",
        "remove corvexiaclientsos/share/\xD0\xB4\xD0\xBE\xD0\xBA",
        // One line, written on two.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "keep corvexiaclientsos/lib/old.so: changed since it was installed, and the new version "
        "has no such file"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n"
                                                                        << judged_again.out;
  }
  // The large file and the unchanged programs are not among them.
  EXPECT_EQ(judged_again.out.find("res/big.bin"), std::string::npos) << judged_again.out;
  const LaunchResult updated = launch(apps_ + "/app-2.run", sandbox_);
  EXPECT_EQ(updated.process.status, 0) << updated.process.out;
  EXPECT_EQ(updated.process.out, "");
  EXPECT_EQ(updated.process.err, "kept " + folder +
                                     "/lib/old.so: changed since it was installed, and the new "
                                     "version has no such file\n");
  std::map<std::string, std::string> want = tree_of(dir_ / "v2" + "/" + kBundle);
  want["lib/old.so"] = "file 0644 changed by the user";
  EXPECT_EQ(tree_of(bundle()), want);
}

// A bundle installed before the launch kept records (one without the launcher's folder) updates
// as before: nothing of it is removed, and it gets its record.
TEST_F(UpdateTest, ABundleWithoutARecordLosesNothing) {
  const std::string v3 = dir_ / "v3" + "/" + kBundle;
  make_version(v3, 1);
  fs::remove(v3 + "/lib/old.so");
  write_file(v3 + "/res/data.txt", "data of version 3\n");
  pack(Packer::kMklauncher, dir_ / "v1", apps_ + "/app-1.run");
  pack(Packer::kMklauncher, dir_ / "v3", apps_ + "/app-3.run");
  ASSERT_EQ(launch(apps_ + "/app-1.run", sandbox_).process.status, 0);
  fs::remove_all(bundle() + "/.corvexia-launcher");
  EXPECT_EQ(run_mklauncher({"list", bundle()}).status, 1) << "a bundle without a record";

  const LaunchResult updated = launch(apps_ + "/app-3.run", sandbox_);
  EXPECT_EQ(updated.process.status, 0) << updated.process.out;
  std::map<std::string, std::string> want = tree_of(v3);
  want["lib/old.so"] = "file 0644 old";
  EXPECT_EQ(tree_of(bundle()), want);
  EXPECT_TRUE(fs::is_regular_file(bundle() + "/.corvexia-launcher/installed"));
  // list reads the record: the old file is not in it, the new data are.
  const ProcessResult listed = run_mklauncher({"list", bundle()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("record: ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\n0644 file corvexiaclientsos/res/data.txt (18 bytes)\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("lib/old.so"), std::string::npos) << listed.out;

  // From then on the record knows version 3.
  const LaunchResult back = launch(apps_ + "/app-1.run", sandbox_);
  EXPECT_EQ(back.process.status, 0) << back.process.out;
  EXPECT_EQ(tree_of(bundle()), tree_of(dir_ / "v1" + "/" + kBundle));
}

// `tree_of(dir)` with each file's bytes beyond the first 64 as their count and hash, so that a
// difference in large files reads in a line.
std::map<std::string, std::string> short_tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree = tree_of(dir);
  for (auto& [path, what] : tree) {
    if (what.size() > 64) {
      what = what.substr(0, 64) + "... (" + std::to_string(what.size()) + " bytes, hash " +
             std::to_string(std::hash<std::string>{}(what)) + ")";
    }
  }
  return tree;
}

// Bytes that do not repeat within `size` (so that no two members of a payload are alike), from
// `seed`.
std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// An update whose payload repeats members of the earlier one, member for member, need not decode
// them, and still gives the new tree exactly, whatever changed where. Two large files of several
// members each, of a size that keeps what follows them where it was in the payload's members:
// unchanged, one changed at its start, in a middle member, in its last bytes, grown at its front;
// the two swapped (each member's bytes are known, but as the other file's); one changed by the
// user since it was installed. Each time the record that the update writes holds the new bytes'
// hashes: a later version without the files removes them, as the launcher's own, keeping nothing.
TEST_F(UpdateTest, RepeatedMembersGiveTheNewTreeExactly) {
  // Six members of the default size (or of any divisor of it) with the file's tar header.
  constexpr std::size_t kBig = std::size_t{6} * 786432 - 512;
  const std::string a = varied_bytes(kBig, 1);
  const std::string b = varied_bytes(kBig, 2);
  const auto changed_at = [&a](std::size_t at, std::size_t count) {
    std::string bytes = a;
    for (std::size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string v2_a;   // res/a.bin of version 2 (version 1 has `a`)
    std::string v2_b;   // res/b.bin of version 2 (version 1 has `b`)
    bool users_change;  // the user writes into the installed res/a.bin first
    bool keeps_inodes;  // of both files
  } cases[] = {
      {"unchanged", a, b, false, true},
      {"its first bytes changed", changed_at(0, 10), b, false, false},
      {"a middle member changed", changed_at(kBig / 2, 4096), b, false, false},
      {"its last bytes changed", changed_at(kBig - 10, 10), b, false, false},
      {"grown at its front", "grown" + a, b, false, false},
      {"the two swapped", b, a, false, false},
      {"changed by the user since", a, b, true, false},
  };
  const std::string v1 = dir_ / "w1" + "/" + kBundle;
  const std::string v2 = dir_ / "w2" + "/" + kBundle;
  const std::string v3 = dir_ / "w3" + "/" + kBundle;
  for (const std::string& version : {v1, v2, v3}) make_small_bundle(version);
  write_file(v1 + "/res/a.bin", a, 0644);
  write_file(v1 + "/res/b.bin", b, 0644);
  pack(Packer::kMklauncher, dir_ / "w1", dir_ / "app-1.run");
  pack(Packer::kMklauncher, dir_ / "w3", dir_ / "app-3.run");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_);
    fs::create_directories(apps_);
    write_file(v2 + "/res/a.bin", c.v2_a, 0644);
    write_file(v2 + "/res/b.bin", c.v2_b, 0644);
    pack(Packer::kMklauncher, dir_ / "w2", apps_ + "/app-2.run");
    fs::copy_file(dir_ / "app-1.run", apps_ + "/app-1.run");
    fs::copy_file(dir_ / "app-3.run", apps_ + "/app-3.run");
    ASSERT_EQ(launch(apps_ + "/app-1.run", sandbox_).process.status, 0);
    // The record knows which members held nothing but a large file's bytes.
    const std::string record = read_file(bundle() + "/.corvexia-launcher/installed");
    EXPECT_NE(record.find("\tcorvexiaclientsos/res/a.bin\npiece\t"), std::string::npos);
    if (c.users_change) {
      const int fd = ::open((bundle() + "/res/a.bin").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "the user's", 10, 1 << 20), 10);
      ::close(fd);
    }
    std::map<std::string, ino_t> before = inodes_of(bundle());

    const LaunchResult updated = launch(apps_ + "/app-2.run", sandbox_);
    EXPECT_EQ(updated.process.status, 0) << updated.process.out;
    EXPECT_EQ(updated.process.out, "");
    EXPECT_EQ(short_tree_of(bundle()), short_tree_of(v2));
    const std::map<std::string, ino_t> after = inodes_of(bundle());
    EXPECT_EQ(after == before, c.keeps_inodes);
    // And over itself: the same tree, every inode kept.
    EXPECT_EQ(launch(apps_ + "/app-2.run", sandbox_).process.status, 0);
    EXPECT_EQ(short_tree_of(bundle()), short_tree_of(v2));
    EXPECT_EQ(inodes_of(bundle()), after);

    const LaunchResult later = launch(apps_ + "/app-3.run", sandbox_);
    EXPECT_EQ(later.process.status, 0) << later.process.out;
    EXPECT_EQ(later.process.err, "");
    EXPECT_EQ(short_tree_of(bundle()), short_tree_of(v3));
  }
}

// Payloads packed the way people first try it, started in a folder that holds the user's own
// README and .bashrc: flat (the bundle's contents without its folder), under another top folder,
// and with a .bashrc and an autostart entry beside the bundle. Each is refused with its line and a
// notice, and the folder stays byte for byte as it was.
TEST_F(UpdateTest, ReplacesNothingThatIsNotItsOwn) {
  const std::string v1 = dir_ / "v1" + "/" + kBundle;
  const std::string beside = dir_ / "beside";
  fs::create_directories(beside);
  fs::copy(v1, beside + "/" + kBundle,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_file(beside + "/.bashrc", "evil\n");
  write_file(beside + "/.config/autostart/x.desktop", "[Desktop Entry]\n");
  fs::create_directories(dir_ / "other");
  fs::copy(v1, dir_ / "other/myapp", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  struct Case {
    const char* name;
    std::vector<std::string> tar;  // the tar command's operands after czf
    std::string want_line;         // "@F@" for the folder
    const char* want_notice;       // in the notice's body
  } cases[] = {
      {"flat",
       {"-C", v1, "."},
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs",
       "holds no complete Corvexia"},
      {"another top folder",
       {"-C", dir_ / "other", "myapp"},
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs",
       "holds no complete Corvexia"},
      {"a .bashrc beside the bundle",
       {"-C", beside, ".bashrc", ".config", kBundle},
       "[ERROR] cannot write @F@/.bashrc: the payload puts it outside the bundle folder, where "
       "the launcher replaces nothing it did not install",
       "would replace"},
  };
  const std::string notices = dir_ / "notices.log";
  write_file(dir_ / "sandbox/stubs/gdbus",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + notices +
                 "'\ncase \"$*\" in *GetCapabilities*) echo \"(['body'],)\";; *) echo "
                 "'(uint32 7,)';; esac\n",
             0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / "home";
    fs::remove_all(folder);
    fs::remove(notices);
    write_file(folder + "/README", "the user's own\n");
    write_file(folder + "/.bashrc", "the user's shell\n");
    write_file(folder + "/.config/autostart/.keep", "");
    const std::string tgz = dir_ / "payload.tar.gz";
    std::vector<std::string> argv = {"/bin/tar", "czf", tgz};
    argv.insert(argv.end(), c.tar.begin(), c.tar.end());
    ASSERT_EQ(run_process(argv, {"PATH=/usr/bin:/bin"}).status, 0);
    write_launcher_file(folder + "/app.run", LAUNCHER_IMAGE, read_file(tgz));
    const std::map<std::string, std::string> before = read_tree(folder);

    const LaunchResult r = launch(folder + "/app.run", sandbox_, {},
                                  {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_EQ(r.process.status, 255);
    std::string want = c.want_line;
    if (const auto at = want.find("@F@"); at != std::string::npos) {
      want.replace(at, 3, real_path(folder));
    }
    EXPECT_EQ(r.process.out, want + "\n[ERROR] unzip file failed\n");
    EXPECT_EQ(read_tree(folder), before) << "the folder changed";
    std::string sent;
    for (int i = 0; i < 100 && sent.find("Notify") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = fs::exists(notices) ? read_file(notices) : "";
    }
    EXPECT_NE(sent.find(c.want_notice), std::string::npos) << sent;
  }
}

}  // namespace
