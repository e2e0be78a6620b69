// file_managers_test.cc -- the launcher file and its desktop entry through the file managers of
// the desktops beyond GNOME's own: nautilus on an older MIME database, Cinnamon's nemo and its
// desktop, KDE's Dolphin and kioclient5. Each runs as an ordinary user on an Xvfb display, and
// is driven as a user would: double-clicks, and KDE's own question answered.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"
#include "tests/desktop_session.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::DesktopSession;
using desktop_test::ordinary_user;
using desktop_test::read_file;
using desktop_test::SessionOptions;
using desktop_test::TempDir;
using desktop_test::ToolResult;
using desktop_test::wait_until;

constexpr char kSampleLauncher[] = SAMPLE_LAUNCHER;  // packed by the build from the sample

// Lines in the client's log of the bundle `bundle`: one for each start of the client.
std::size_t client_starts(const std::string& bundle) {
  const std::string log = read_file(bundle + "/log/client.log");
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// True once the launch has done its work in `bundle`: the entry filled, on the desktop and in
// the menu.
bool launched_into(const DesktopSession& session, const std::string& bundle) {
  return read_file(bundle + "/corvexia.desktop").find("Exec=" + bundle) != std::string::npos &&
         desktop_test::exists(session.desktop() + "/corvexia.desktop") &&
         desktop_test::exists(session.data_home() + "/applications/corvexia.desktop");
}

// The visible windows whose names are among `names`.
std::vector<std::string> visible_among(const DesktopSession& session,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const std::string& name : session.visible_windows()) {
    if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(name);
  }
  return found;
}

// A session of `desktop` as an ordinary user, with `env`, and the programs it needs; the
// caller skips with skip_reason() when it is not empty.
class FileManagerSession {
 public:
  FileManagerSession(const char* desktop, const std::vector<std::string>& programs,
                     const std::vector<std::string>& env)
      : session_(SessionOptions{true, false, desktop, ordinary_user(), env}) {
    if (!session_.skip_reason().empty()) {
      skip_reason_ = session_.skip_reason();
      return;
    }
    std::vector<std::string> all = programs;
    all.insert(all.end(), {"xdotool", "import"});
    if (!session_.have_programs(all)) {
      std::string names;
      for (const std::string& name : all) names += " " + name;
      skip_reason_ = "one of these programs is not installed:" + names;
    }
  }

  DesktopSession& session() { return session_; }
  const std::string& skip_reason() const { return skip_reason_; }

  // Puts a copy of the sample launcher file in `folder` below the sandbox; returns its folder.
  std::string place_launcher(const std::string& folder) const {
    std::string dir = session_.root() + "/" + folder;
    fs::create_directories(dir);
    fs::copy_file(kSampleLauncher, dir + "/corvexia-sample.run",
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir + "/corvexia-sample.run", fs::perms(0755));
    session_.give_to_user(dir);
    return dir;
  }

  // The window that `xdotool search --onlyvisible --name pattern` finds within 60 s; fails the
  // test, with what is on the display, when there is none.
  std::string window(const std::string& pattern, const std::string& shot_name) const {
    std::string found = session_.wait_for_window({"--onlyvisible", "--name", pattern}, 60);
    if (found.empty()) {
      std::string names;
      for (const std::string& name : session_.visible_windows()) names += " [" + name + "]";
      ADD_FAILURE() << "no window " << pattern << " within 60 s; visible:" << names << "; see "
                    << session_.screenshot(shot_name + "-no-window.png", 1);
    }
    return found;
  }

  // Starts xfwm4, the window manager under which the desktops' dialogs get their place.
  bool start_window_manager() const {
    session_.start_program({"xfwm4", "--compositor=off"}, "xfwm4.log");
    return !session_.wait_for_window({"--name", "^[Xx]fwm4$"}, 30).empty();
  }

 private:
  DesktopSession session_;
  std::string skip_reason_;
};

class FileManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_test::exists(kSampleLauncher)) {
      GTEST_SKIP() << "the sample launcher file " << kSampleLauncher << " has not been built";
    }
    if (!LAUNCHER_STATIC_RUNTIME) {
      GTEST_SKIP() << "this build's image is position-independent (ET_DYN, typed a shared "
                      "library by older MIME databases): LAUNCHER_STATIC_RUNTIME is OFF";
    }
  }

  // A MIME database with the rule of shared-mime-info before 2.1, readable by every user; the
  // environment entry that puts it first. Empty after a skip.
  std::string old_mime_database() {
    fs::permissions(mime_dir_.path(), fs::perms(0755));
    const std::string why = desktop_test::make_old_mime_database(mime_dir_.path());
    if (!why.empty()) {
      skip_ = why;
      return std::string();
    }
    return "XDG_DATA_DIRS=" + mime_dir_.path() + ":/usr/local/share:/usr/share";
  }

  TempDir mime_dir_{"cvx-mime-"};
  std::string skip_;
};

// nautilus, on a MIME database that types every ET_DYN file as a shared library, runs the
// launcher file on a double-click: the bundle appears and its folder opens.
TEST_F(FileManagersTest, NautilusRunsTheLauncherFileOnAnOldMimeDatabase) {
  const std::string data_dirs = old_mime_database();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  FileManagerSession fm("GNOME", {"nautilus"}, {data_dirs});
  if (!fm.skip_reason().empty()) GTEST_SKIP() << fm.skip_reason();
  DesktopSession& session = fm.session();
  const std::string apps = fm.place_launcher("apps");
  const std::string bundle = apps + "/corvexiaclientsos";
  EXPECT_NE(
      session.run({"gio", "info", "-a", "standard::content-type", apps + "/corvexia-sample.run"})
          .output.find("standard::content-type: application/x-executable"),
      std::string::npos);

  session.start_program({"nautilus", "--new-window", apps}, "nautilus.log");
  const std::string window = fm.window("^apps$", "nautilus-old-mime");
  ASSERT_FALSE(window.empty());
  const std::string before = session.screenshot("nautilus-old-mime-before.png", 60);
  // The first icon of the folder view, in a window without a window manager's frame.
  const ToolResult clicked = session.double_click(window, 336, 125);
  ASSERT_EQ(clicked.status, 0) << clicked.output;

  EXPECT_TRUE(wait_until([&] { return launched_into(session, bundle); }, 30))
      << "the launcher did not run; see " << session.screenshot("nautilus-old-mime.png", 1)
      << " and " << read_file(session.root() + "/nautilus.log");
  // The launch opens the bundle folder, here in the folder handler that records it.
  EXPECT_EQ(desktop_test::wait_for_records(session.records(), "open", 1),
            (std::vector<std::vector<std::string>>{{bundle}}));
  const std::string shot = session.screenshot("nautilus-old-mime.png", 10);
  std::cout << "nautilus on the old MIME database: before the double-click " << before
            << ", after it " << shot << "\n";
}

// Cinnamon: nemo runs the launcher file on a double-click (on the old MIME database too), and
// nemo-desktop shows the entry on the desktop and starts the client from it at once, without
// asking whether to trust it: the entry's executable bit is what nemo trusts.
TEST_F(FileManagersTest, NemoRunsTheLauncherFileAndItsDesktopTheClient) {
  const std::string data_dirs = old_mime_database();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  FileManagerSession fm("X-Cinnamon", {"nemo", "nemo-desktop", "xfwm4"}, {data_dirs});
  if (!fm.skip_reason().empty()) GTEST_SKIP() << fm.skip_reason();
  DesktopSession& session = fm.session();
  ASSERT_TRUE(fm.start_window_manager()) << "xfwm4 did not start";
  const std::string apps = fm.place_launcher("apps");
  const std::string bundle = apps + "/corvexiaclientsos";

  session.start_program({"nemo-desktop"}, "nemo-desktop.log");
  const std::string desktop = fm.window("^Desktop$", "nemo-desktop");
  ASSERT_FALSE(desktop.empty());
  session.start_program({"nemo", apps}, "nemo.log");
  const std::string window = fm.window("^apps$", "nemo");
  ASSERT_FALSE(window.empty());
  const std::string before = session.screenshot("nemo-before.png", 60);
  ASSERT_EQ(session.double_click(window, 240, 117).status, 0);
  ASSERT_TRUE(wait_until([&] { return launched_into(session, bundle); }, 30))
      << "the launcher did not run; see " << session.screenshot("nemo.png", 1);

  // The entry on nemo's desktop, first in its grid once the folder window is out of the way.
  session.run({"xdotool", "windowminimize", "--sync", window});
  const std::string on_desktop = session.screenshot("nemo-desktop-before.png", 15);
  ASSERT_EQ(session.double_click(desktop, 120, 30).status, 0);
  std::vector<std::string> dialogs;
  const bool started = wait_until(
      [&] {
        dialogs = visible_among(session, {"Untrusted application launcher", "Attention"});
        return client_starts(bundle) > 0 || !dialogs.empty();
      },
      20);
  const std::string shot = session.screenshot("nemo-desktop.png", 10);
  std::cout << "nemo: the launcher file before its double-click " << before << "; the entry on "
            << "its desktop " << on_desktop << ", after its double-click " << shot << "\n";
  EXPECT_EQ(dialogs, std::vector<std::string>{}) << "see " << shot;
  EXPECT_TRUE(started && client_starts(bundle) == 1) << "the client did not start; see " << shot;
}

// KDE: Dolphin asks "Execute / Cancel" before it runs any executable, the launcher file included,
// and "Open / Execute / Cancel" before it runs any desktop entry; that is KDE's rule for every
// program (kiorc), not something a file can change, so the test answers "Execute" as a user
// would. What the entry decides is the step after: its executable bit makes KDE trust it, so the
// client starts with no "Warning" that the program is untrusted. kioclient5, which asks nothing,
// starts the client from the entry at once.
TEST_F(FileManagersTest, DolphinStartsTheClientAfterKdesQuestion) {
  FileManagerSession fm("KDE", {"dolphin", "kioclient5", "xfwm4"},
                        {"KDE_SESSION_VERSION=5", "KDE_FULL_SESSION=true"});
  if (!fm.skip_reason().empty()) GTEST_SKIP() << fm.skip_reason();
  DesktopSession& session = fm.session();
  ASSERT_TRUE(fm.start_window_manager()) << "xfwm4 did not start";
  const std::string apps = fm.place_launcher("apps");
  const std::string bundle = apps + "/corvexiaclientsos";
  const std::string entry = session.desktop() + "/corvexia.desktop";
  const std::vector<std::string> kUntrusted = {"Warning \u2014 Dolphin"};

  // Double-clicks the first item of the Dolphin window `window` (on its name: without KDE's icon
  // theme a program has no icon to click) and answers KDE's question with "Execute" (Alt+E),
  // after a picture of it as `shot_name`. Returns false after a failure.
  const auto open_and_execute = [&](const std::string& window, const std::string& shot_name) {
    // Focused first, and once the view shows its content (a picture that holds still).
    session.run({"xdotool", "windowactivate", "--sync", window});
    session.screenshot(shot_name + "-before.png", 30);
    if (session.double_click(window, 328, 125).status != 0) return false;
    // The question is a dialog named "Dolphin" that takes the focus; xdotool's search does not
    // list it, so it is found as the active window.
    const auto asked = [&] {
      return session.run({"xdotool", "getactivewindow", "getwindowname"}).output == "Dolphin\n";
    };
    if (!wait_until(asked, 60)) {
      ADD_FAILURE() << "KDE did not ask; see " << session.screenshot(shot_name + "-none.png", 1);
      return false;
    }
    std::cout << "KDE asks: " << session.screenshot(shot_name + ".png", 5) << "\n";
    return session.run({"xdotool", "key", "--clearmodifiers", "alt+e"}).status == 0;
  };

  // xdotool matches window names only up to their first character beyond ASCII: Dolphin's
  // windows are found by the folder name that begins theirs ("apps \u2014 Dolphin").
  session.start_program({"dolphin", apps}, "dolphin.log");
  const std::string folder_window = fm.window("^apps", "dolphin");
  ASSERT_FALSE(folder_window.empty());
  ASSERT_TRUE(open_and_execute(folder_window, "dolphin-question-launcher"));
  ASSERT_TRUE(wait_until([&] { return launched_into(session, bundle); }, 30))
      << "the launcher did not run; see " << session.screenshot("dolphin.png", 1);

  session.start_program({"dolphin", "--new-window", session.desktop()}, "dolphin-desktop.log");
  const std::string desktop_window = fm.window("^My Desktop", "dolphin-desktop");
  ASSERT_FALSE(desktop_window.empty());
  ASSERT_TRUE(open_and_execute(desktop_window, "dolphin-question-entry"));
  std::vector<std::string> warnings;
  wait_until(
      [&] {
        warnings = visible_among(session, kUntrusted);
        return client_starts(bundle) > 0 || !warnings.empty();
      },
      20);
  const std::string shot = session.screenshot("dolphin-entry.png", 10);
  std::cout << "Dolphin, after Execute on the entry: " << shot << "\n";
  EXPECT_EQ(warnings, std::vector<std::string>{}) << "see " << shot;
  EXPECT_EQ(client_starts(bundle), 1u) << "the client did not start; see " << shot;

  // kioclient5 runs the entry as KDE's launchers do, with no question.
  const ToolResult exec = session.run({"kioclient5", "exec", entry}, 60);
  EXPECT_EQ(exec.status, 0) << exec.output;
  EXPECT_TRUE(wait_until([&] { return client_starts(bundle) == 2; }, 20))
      << exec.output << "; see " << session.screenshot("kioclient5.png", 1);
  EXPECT_EQ(visible_among(session, kUntrusted), std::vector<std::string>{});
}

}  // namespace
