// removal_test.cc -- removing an installed bundle with its entries' desktop action, started as
// GLib starts desktop actions, on a private desktop session as an ordinary user: asked with a
// notification daemon that offers actions (dunst), with one that does not (notify-osd) through
// zenity, and without any way to ask.
// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_session.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::Clock;
using desktop_test::DesktopSession;
using desktop_test::exists;
using desktop_test::NoticeSession;
using desktop_test::NotifyCall;
using desktop_test::read_file;
using desktop_test::SessionOptions;
using desktop_test::ToolResult;
using desktop_test::write_file;

constexpr char kRemoveAction[] = "corvexia-remove";
constexpr char kLauncherName[] = "corvexia-sample.run";  // as DesktopSession::launch names it
constexpr char kNotifyMatch[] =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";

// The sample bundle with a MimeType line in its template, so that the menu's cache has a line
// for it, packed below `work`. Returns the launcher file.
std::string pack_bundle_with_mime_type(const std::string& work) {
  const std::string bundle = work + "/corvexiaclientsos";
  fs::create_directories(work);
  fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive);
  const std::string entry = bundle + "/corvexia.desktop";
  write_file(entry, read_file(entry) + "MimeType=x-scheme-handler/corvexia;\n", 0664);
  std::string out = work + "/corvexia.run";
  const ProcessResult packed = run_mklauncher({bundle, out});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return out;
}

// What a folder tree holds: each path below it (links not followed) with its type and, for a
// file, its content; the paths that `passed_over` begins with are left out.
std::map<std::string, std::string> snapshot(const std::string& dir,
                                            const std::vector<std::string>& passed_over) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string().substr(dir.size() + 1);
    bool skip = false;
    for (const std::string& prefix : passed_over)
      skip |= path.compare(0, prefix.size(), prefix) == 0;
    if (skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      tree[path] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      tree[path] = "folder";
    } else {
      tree[path] = "file " + read_file(it->path().string());
    }
  }
  return tree;
}

// The paths in which `a` and `b` differ, each with a sign: "+" only in `b`, "-" only in `a`,
// "~" changed.
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [path, what] : a) {
    const auto other = b.find(path);
    if (other == b.end()) {
      out.push_back("- " + path);
    } else if (other->second != what) {
      out.push_back("~ " + path);
    }
  }
  for (const auto& [path, what] : b) {
    if (a.count(path) == 0) out.push_back("+ " + path);
  }
  return out;
}

// True while a program of the bundle's (its own program, "manage") runs below `root`.
bool manage_runs(const std::string& root) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/" + pid + "/exe", ec).string();
    if (!ec && exe.compare(0, root.size(), root) == 0 && exe.find("/manage") != std::string::npos) {
      found = true;
    }
  }
  ::closedir(proc);
  return found;
}

// The removal of one session: its launches, the actions it starts and the answers it gives.
class Removal {
 public:
  explicit Removal(const DesktopSession& session) : session_(session) {}

  std::string folder() const { return session_.home() + "/Downloads"; }
  std::string bundle() const { return folder() + "/corvexiaclientsos"; }
  std::string menu_entry() const { return session_.data_home() + "/applications/corvexia.desktop"; }
  std::string desktop_copy() const { return session_.desktop() + "/corvexia.desktop"; }
  // The user's transfer folders, by the product's path conventions: below the documents folder
  // that the user-dirs file names (the test names one, as desktops do). The per-user
  // configuration file lies below the home folder of the password database, which for the user
  // "nobody" is none that anybody can write.
  std::string files() const { return session_.home() + "/Documents/Yova/Corvexia"; }

  // Sets up HOME as a desktop's: a documents folder named in the user-dirs file, and the menu's
  // cache written for the entries that the menu folder holds (a desktop's packages write it).
  // Then puts the launcher file into the Downloads folder, as the user got it.
  void put_launcher(const std::string& launcher) const {
    const std::string user_dirs = session_.home() + "/.config/user-dirs.dirs";
    write_file(user_dirs, read_file(user_dirs) + "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    fs::create_directories(session_.home() + "/Documents");
    session_.give_to_user(session_.home());
    session_.run({"update-desktop-database", "-q", session_.data_home() + "/applications"});
    fs::create_directories(folder());
    fs::copy_file(launcher, folder() + "/" + kLauncherName, fs::copy_options::overwrite_existing);
    fs::permissions(folder() + "/" + kLauncherName, fs::perms(0755));
    session_.give_to_user(session_.home());
  }

  int install(const std::string& launcher) const {
    const desktop_test::ChildResult r = session_.launch(launcher, "home/Downloads");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.exit_status;
  }

  // What the client does in use: its log in the bundle, and the user's settings and files where
  // the product's path conventions put them.
  void use_client() const {
    const ToolResult started = session_.run({bundle() + "/bin/corvexiaclientsos"});
    EXPECT_EQ(started.status, 0) << started.output;
    write_file(files() + "/Files/report.txt", "the user's own file\n");
    write_file(files() + "/FileTransferFiles/received.bin", "received\n");
    session_.give_to_user(session_.home());
  }

  // Starts the removal action of `entry` (a path, or the desktop id of the menu entry) as GLib
  // starts a desktop action, with `extra_env` added.
  void start_action(const std::string& entry,
                    const std::vector<std::string>& extra_env = {}) const {
    const ToolResult r = desktop_test::run_tool({GLIB_ACTION_PROBE, entry, kRemoveAction},
                                                desktop_test::with_env(session_.env(), extra_env),
                                                30, session_.user());
    EXPECT_EQ(r.status, 0) << r.output;
  }

  // Waits until the bundle's program has ended (at most 60 s); fails the test with what it is
  // doing when it has not.
  bool program_ended() const {
    const bool ended =
        desktop_test::wait_until([this] { return !manage_runs(session_.root()); }, 60);
    if (!ended) ADD_FAILURE() << "still running:\n" << session_.describe_programs("manage");
    return ended;
  }

 private:
  const DesktopSession& session_;
};

// dunst's context menu, through which the test picks a notification's action as a user would:
// dunst runs its "dmenu" program with one line per action ("#Remove (Remove Corvexia?) [7,yes]")
// and invokes the action of the line it prints. dunst is started again with that program.
class ActionPicker {
 public:
  explicit ActionPicker(const NoticeSession& notices) : notices_(notices) {
    const DesktopSession& s = notices.session();
    write_file(choice_file(), "yes");
    write_file(s.tools() + "/pick-action",
               "#!/bin/sh\ngrep -F \",$(cat '" + choice_file() + "')]\" | head -n 1\n", 0755);
    write_file(s.root() + "/dunstrc",
               "[global]\ndmenu = " + s.tools() + "/pick-action\nshow_indicators = no\n");
    s.give_to_user(s.root() + "/dunstrc");
    s.give_to_user(choice_file());
    s.end_programs("dunst");
    s.start_program({"dunst", "-config", s.root() + "/dunstrc"}, "dunst-picker.log");
    ready_ = desktop_test::wait_until(
        [&s] {
          return s.run({"dunstctl", "count"}).status == 0;
        },
        20);
  }
  bool ready() const { return ready_; }

  // Picks the action `key` ("yes", "no") of the notification on screen.
  void pick(const std::string& key) const {
    write_file(choice_file(), key);
    notices_.session().give_to_user(choice_file());
    const ToolResult r = notices_.session().run({"dunstctl", "context"});
    EXPECT_EQ(r.status, 0) << r.output;
  }

 private:
  std::string choice_file() const { return notices_.session().root() + "/choice"; }
  const NoticeSession& notices_;
  bool ready_ = false;
};

// The paths of HOME that the desktop's own programs keep, not the launch: gvfs's metadata store
// (where the trust marks live; that they are taken back is checked on its own), and caches.
const std::vector<std::string> kDesktopsOwn = {".local/share/gvfs-metadata", ".cache", ".dbus"};

// Install, use, "Keep", then "Remove" from the desktop copy: the bundle folder, both entries and
// the mime cache line are gone, HOME is as before the install but for the user's data, which the
// last notice names, the trust marks are taken back, and the launcher file installs again. The
// question speaks the user's language.
TEST(RemovalTest, RemovesWhatWasInstalledAndKeepsTheUsersData) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  if (!session.have_programs({"update-desktop-database", "gio"})) {
    GTEST_SKIP() << "update-desktop-database or gio is not installed";
  }
  const ActionPicker picker(notices);
  ASSERT_TRUE(picker.ready()) << read_file(session.root() + "/dunst-picker.log");
  const std::string launcher = pack_bundle_with_mime_type(session.root() + "/work");
  const Removal removal(session);
  removal.put_launcher(launcher);
  const auto before = snapshot(session.home(), kDesktopsOwn);

  ASSERT_EQ(removal.install(launcher), 0);
  const std::string cache = session.data_home() + "/applications/mimeinfo.cache";
  ASSERT_TRUE(exists(cache));
  EXPECT_TRUE(desktop_test::wait_until(
      [&] {
        return read_file(cache).find("x-scheme-handler/corvexia=corvexia.desktop;") !=
               std::string::npos;
      },
      10))
      << read_file(cache);
  for (const std::string& entry : {removal.menu_entry(), removal.desktop_copy()}) {
    EXPECT_EQ(session.run({"desktop-file-validate", entry}).output, "") << entry;
  }
  removal.use_client();
  ASSERT_TRUE(exists(removal.bundle() + "/log/client.log"));
  const auto installed = snapshot(session.home(), kDesktopsOwn);

  // The question in the user's language, answered "Keep": nothing changes.
  struct Language {
    const char* lang;
    const char* summary;
  };
  const Language languages[] = {{"C", "Remove Corvexia?"},
                                {"de_DE.UTF-8", "Corvexia entfernen?"},
                                {"zh_CN.UTF-8", "要删除 Corvexia 吗？"},
                                {"ja_JP.UTF-8", "Corvexia を削除しますか？"}};
  for (const Language& language : languages) {
    SCOPED_TRACE(language.lang);
    const std::size_t from = notices.monitor_log().size();
    removal.start_action("corvexia.desktop", {std::string("LANG=") + language.lang});
    const std::vector<NotifyCall> asked = notices.calls_after(from, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0][2], language.summary);
    if (language.lang == std::string("C")) {
      std::cout << "question: " << asked[0][2] << " / " << asked[0][3] << "\n"
                << "screenshot: " << session.screenshot("removal-question.png") << "\n";
    }
    picker.pick("no");
    ASSERT_TRUE(removal.program_ended());
    EXPECT_EQ(differences(installed, snapshot(session.home(), kDesktopsOwn)),
              std::vector<std::string>{})
        << "Keep changed something";
  }

  // "Remove", from the desktop copy.
  const std::size_t from = notices.monitor_log().size();
  removal.start_action(removal.desktop_copy());
  ASSERT_EQ(notices.calls_after(from, 1).size(), 1u);
  picker.pick("yes");
  ASSERT_TRUE(removal.program_ended());
  EXPECT_FALSE(exists(removal.bundle()));
  EXPECT_FALSE(exists(removal.menu_entry()));
  EXPECT_FALSE(exists(removal.desktop_copy()));
  EXPECT_EQ(read_file(cache).find("x-scheme-handler/corvexia="), std::string::npos)
      << read_file(cache);
  EXPECT_NE(session.run({"gtk-launch", "corvexia"}).status, 0) << "the menu still has it";
  EXPECT_EQ(differences(before, snapshot(session.home(), kDesktopsOwn)),
            (std::vector<std::string>{"+ Documents/Yova", "+ Documents/Yova/Corvexia",
                                      "+ Documents/Yova/Corvexia/FileTransferFiles",
                                      "+ Documents/Yova/Corvexia/FileTransferFiles/received.bin",
                                      "+ Documents/Yova/Corvexia/Files",
                                      "+ Documents/Yova/Corvexia/Files/report.txt"}));
  const std::vector<NotifyCall> last = notices.calls_after(from, 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1][2], "Corvexia was removed");
  EXPECT_NE(last[1][3].find("“" + removal.files() + "”"), std::string::npos) << last[1][3];
  std::cout << "last notice: " << last[1][2] << " / " << last[1][3] << "\n"
            << "screenshot: " << session.screenshot("removal-done.png") << "\n";

  // The marks are kept by path: a new file of the desktop copy's name carries none of them.
  write_file(removal.desktop_copy(), "[Desktop Entry]\nName=someone else's\n");
  session.give_to_user(removal.desktop_copy());
  EXPECT_EQ(session.marks(removal.desktop_copy()), (std::map<std::string, std::string>{}));
  fs::remove(removal.desktop_copy());

  // The launcher file stays, and installs again.
  EXPECT_EQ(read_file(removal.folder() + "/" + kLauncherName), read_file(launcher));
  ASSERT_EQ(removal.install(launcher), 0);
  EXPECT_TRUE(exists(removal.bundle() + "/bin/corvexiaclientsos"));
}

// Where the notification server has no "actions" capability (notify-osd), the question is a
// zenity dialog; where there is no zenity either, nothing is removed and a notice says how to
// remove by hand. Never a removal without a yes.
TEST(RemovalTest, WithoutActionsItAsksWithADialogOrNotAtAll) {
  constexpr char kNotifyOsd[] = "/usr/lib/x86_64-linux-gnu/notify-osd";
  const DesktopSession session(SessionOptions{true, false});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  if (!exists(kNotifyOsd) || !session.have_programs({"zenity", "xdotool", "dbus-monitor"})) {
    GTEST_SKIP() << "notify-osd, zenity, xdotool or dbus-monitor is not installed";
  }
  session.start_program({"dbus-monitor", "--session", kNotifyMatch}, "monitor.log");
  session.start_program({kNotifyOsd}, "notify-osd.log");
  // Owned by notify-osd before anything asks for the service, which the bus would start
  // otherwise: dunst, whose service file is installed too.
  ASSERT_TRUE(desktop_test::wait_until(
      [&] {
        return session
                   .run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                         "--object-path", "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"})
                   .output.find("true") != std::string::npos;
      },
      20));
  const ToolResult caps =
      session.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                   "--object-path", "/org/freedesktop/Notifications", "--method",
                   "org.freedesktop.Notifications.GetCapabilities"});
  ASSERT_EQ(caps.output.find("'actions'"), std::string::npos) << caps.output;
  const Removal removal(session);
  removal.put_launcher(SAMPLE_LAUNCHER);
  ASSERT_EQ(removal.install(SAMPLE_LAUNCHER), 0);
  const auto installed = snapshot(session.home(), kDesktopsOwn);

  // Without zenity and kdialog on PATH: the notice, and nothing removed.
  const std::string tools = session.root() + "/no-dialogs";
  fs::create_directories(tools);
  for (const char* tool : {"sh", "gio", "gdbus", "update-desktop-database"}) {
    fs::create_symlink(std::string("/usr/bin/") + tool, tools + "/" + tool);
  }
  const std::size_t from = read_file(session.root() + "/monitor.log").size();
  removal.start_action("corvexia.desktop", {"PATH=" + tools});
  ASSERT_TRUE(removal.program_ended());
  const std::vector<NotifyCall> told =
      desktop_test::notify_calls(read_file(session.root() + "/monitor.log"), from);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0][2], "Corvexia was not removed");
  EXPECT_NE(told[0][3].find("by hand, delete its folder “" + removal.bundle() + "”"),
            std::string::npos)
      << told[0][3];
  EXPECT_EQ(differences(installed, snapshot(session.home(), kDesktopsOwn)),
            std::vector<std::string>{});

  // With zenity: its question, answered with the keyboard: Escape keeps, Return removes.
  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    removal.start_action("corvexia.desktop");
    const std::string window = session.wait_for_window({"--name", "Remove Corvexia"}, 30);
    ASSERT_NE(window, "") << "no zenity window";
    if (key == std::string("Escape")) {
      std::cout << "screenshot: " << session.screenshot("removal-zenity.png") << "\n";
    }
    session.run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", key});
    ASSERT_TRUE(removal.program_ended());
    if (key == std::string("Escape")) {
      EXPECT_EQ(differences(installed, snapshot(session.home(), kDesktopsOwn)),
                std::vector<std::string>{});
    }
  }
  EXPECT_FALSE(exists(removal.bundle()));
  EXPECT_FALSE(exists(removal.menu_entry()));
}

}  // namespace
