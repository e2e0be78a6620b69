// going_back_test.cc -- going back to the version before an update with the entries' desktop
// action, started as GLib starts desktop actions, on a private desktop session as an ordinary
// user, with a notification daemon.
// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_session.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::DesktopSession;
using desktop_test::exists;
using desktop_test::NoticeSession;
using desktop_test::NotifyCall;
using desktop_test::read_file;
using desktop_test::ToolResult;
using desktop_test::write_file;

constexpr char kGoBackAction[] = "corvexia-go-back";
constexpr char kLauncherFolder[] = ".corvexia-launcher";

// The sample bundle below `work`/`name`, changed by `change`, packed. Returns the launcher file.
template <typename Change>
std::string pack_version(const std::string& work, const std::string& name, Change change) {
  const std::string bundle = work + "/" + name + "/corvexiaclientsos";
  fs::create_directories(work + "/" + name);
  fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive);
  change(bundle);
  std::string out = work + "/" + name + ".run";
  const ProcessResult packed = run_mklauncher({bundle, out});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return out;
}

// The bundle folder as the user's eye and a program see it: each path below it (links not
// followed; the launcher's own folder left out) with its type, mode and, for a file, its time
// and a hash of its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string().substr(dir.size() + 1);
    if (path == kLauncherFolder) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << path;
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      tree[path] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      tree[path] = "folder " + mode;
    } else {
      tree[path] = "file " + mode + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + " " +
                   std::to_string(std::hash<std::string>()(read_file(it->path().string())));
    }
  }
  return tree;
}

// The bytes of the files below `dir` that have no other name: what a kept version costs beside
// the bundle, whose unchanged files it shares.
std::uintmax_t bytes_of_own_files(const std::string& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      bytes += static_cast<std::uintmax_t>(st.st_size);
    }
  }
  return bytes;
}

// True while the bundle's own program runs below `root`.
bool manage_runs(const std::string& root) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/" + pid + "/exe", ec).string();
    found |=
        !ec && exe.compare(0, root.size(), root) == 0 && exe.find("/manage") != std::string::npos;
  }
  ::closedir(proc);
  return found;
}

class Versions {
 public:
  explicit Versions(const DesktopSession& session) : session_(session) {}

  std::string bundle() const { return session_.home() + "/Downloads/corvexiaclientsos"; }
  std::string previous() const { return bundle() + "/" + kLauncherFolder + "/previous"; }
  std::string menu_entry() const { return session_.data_home() + "/applications/corvexia.desktop"; }
  std::string desktop_copy() const { return session_.desktop() + "/corvexia.desktop"; }

  void install(const std::string& launcher) const {
    const desktop_test::ChildResult r = session_.launch(launcher, "home/Downloads");
    EXPECT_EQ(r.exit_status, 0) << r.output;
  }

  // The ids of the desktop actions that GLib lists for `entry` (a path or a desktop id).
  std::vector<std::string> actions(const std::string& entry) const {
    const ToolResult r =
        desktop_test::run_tool({GLIB_ACTION_PROBE, entry}, session_.env(), 30, session_.user());
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (std::string::size_type nul; (nul = r.output.find('\0', start)) != std::string::npos;
         start = nul + 1) {
      fields.push_back(r.output.substr(start, nul - start));
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) ids.push_back(fields[i]);
    return ids;
  }

  bool offers_going_back(const std::string& entry) const {
    const std::vector<std::string> ids = actions(entry);
    return std::find(ids.begin(), ids.end(), kGoBackAction) != ids.end();
  }

  // Starts the action as GLib starts a desktop action, and waits until the program has ended.
  void go_back_from(const std::string& entry) const {
    const ToolResult r = desktop_test::run_tool({GLIB_ACTION_PROBE, entry, kGoBackAction},
                                                session_.env(), 30, session_.user());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(desktop_test::wait_until([this] { return !manage_runs(session_.root()); }, 60))
        << session_.describe_programs("manage");
  }

 private:
  const DesktopSession& session_;
};

// v1 installed (and launched again: nothing to go back to), used, updated to v2 (one file
// changed, one added, one removed): the entries offer going back, the kept version costs the
// changed and the removed file only; going back from the menu gives v1's tree exactly (modes,
// times, contents), the user's files and the client's log kept, v1's entries, no action left and
// nothing kept; a second go-back has nothing to do. Updated twice, the kept version is the last.
TEST(GoingBackTest, PutsBackTheVersionBeforeTheUpdate) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  const std::string work = session.root() + "/work";
  const std::string v1 = pack_version(work, "v1", [](const std::string&) {});
  const std::string v2 = pack_version(work, "v2", [](const std::string& bundle) {
    write_file(bundle + "/res/skin/skin.skin", "the second version's skin\n");
    write_file(bundle + "/res/added.txt", "new in the second version\n");
    fs::remove(bundle + "/res/icon/offline.ico");
  });
  const std::string v3 = pack_version(work, "v3", [](const std::string& bundle) {
    write_file(bundle + "/res/skin/skin.skin", "the third version's skin\n");
  });
  const Versions versions(session);

  versions.install(v1);
  versions.install(v1);
  EXPECT_FALSE(versions.offers_going_back("corvexia.desktop"));
  EXPECT_FALSE(exists(versions.previous()));
  const ToolResult started = session.run({versions.bundle() + "/bin/corvexiaclientsos"});
  EXPECT_EQ(started.status, 0) << started.output;
  write_file(versions.bundle() + "/notes.txt", "the user's own file\n");
  session.give_to_user(versions.bundle() + "/notes.txt");
  const auto before = snapshot(versions.bundle());
  const std::string desktop_copy = read_file(versions.desktop_copy());
  const std::string menu_entry = read_file(versions.menu_entry());
  const std::uintmax_t changed = fs::file_size(work + "/v1/corvexiaclientsos/res/skin/skin.skin") +
                                 fs::file_size(work + "/v1/corvexiaclientsos/res/icon/offline.ico");

  versions.install(v2);
  EXPECT_EQ(read_file(versions.bundle() + "/res/skin/skin.skin"), "the second version's skin\n");
  for (const std::string& entry : {std::string("corvexia.desktop"), versions.desktop_copy(),
                                   versions.bundle() + "/corvexia.desktop"}) {
    EXPECT_TRUE(versions.offers_going_back(entry)) << entry;
  }
  // The kept version costs the files that the update replaced or removed (the filled template
  // among them, which every launch writes anew), and its record, entries and list.
  EXPECT_EQ(bytes_of_own_files(versions.previous()),
            changed + fs::file_size(versions.previous() + "/corvexia.desktop") +
                fs::file_size(versions.previous() + "/" + kLauncherFolder + "/installed") +
                fs::file_size(versions.previous() + "/" + kLauncherFolder + "/desktop-copy") +
                fs::file_size(versions.previous() + "/" + kLauncherFolder + "/menu-entry") +
                fs::file_size(versions.previous() + "/" + kLauncherFolder + "/kept"));

  const std::size_t from = notices.monitor_log().size();
  versions.go_back_from("corvexia.desktop");
  const std::vector<NotifyCall> told = notices.calls_after(from, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0][2], "Corvexia went back to its previous version");
  std::cout << "notice: " << told[0][2] << " / " << told[0][3] << "\n";
  EXPECT_EQ(snapshot(versions.bundle()), before);
  EXPECT_EQ(read_file(versions.desktop_copy()), desktop_copy);
  EXPECT_EQ(read_file(versions.menu_entry()), menu_entry);
  EXPECT_FALSE(versions.offers_going_back("corvexia.desktop"));
  EXPECT_FALSE(exists(versions.previous()));
  EXPECT_TRUE(session.becomes_trusted(versions.desktop_copy()));

  // Nothing left to go back to: the program says so and changes nothing.
  const ToolResult again =
      session.run({versions.bundle() + "/" + kLauncherFolder + "/manage", "go-back"});
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_EQ(snapshot(versions.bundle()), before);

  // Two updates: the version kept is the one the second replaced.
  versions.install(v2);
  versions.install(v3);
  EXPECT_EQ(read_file(versions.previous() + "/res/skin/skin.skin"), "the second version's skin\n");
  EXPECT_TRUE(exists(versions.previous() + "/res/added.txt"));
  EXPECT_FALSE(exists(versions.previous() + "/res/icon/offline.ico"));
}

}  // namespace
