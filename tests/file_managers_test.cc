// file_managers_test.cc -- the launcher file and its desktop entry through the file managers of
// the desktops beyond GNOME's own: nautilus on an older MIME database, Cinnamon's nemo and its
// desktop, KDE's Dolphin and kioclient5; and nautilus given two double-clicks in a row. Each runs
// as an ordinary user on an Xvfb display, and is driven as a user would: double-clicks, and
// KDE's own question answered.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/desktop_sandbox.h"
#include "tests/desktop_session.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::Clock;
using desktop_test::DesktopSession;
using desktop_test::NoticeSession;
using desktop_test::NotifyCall;
using desktop_test::ordinary_user;
using desktop_test::read_file;
using desktop_test::SessionOptions;
using desktop_test::TempDir;
using desktop_test::ToolResult;
using desktop_test::wait_until;
using desktop_test::write_file;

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

// Puts a copy of the sample launcher file in `folder` below the sandbox of `session`; returns
// its folder.
std::string place_launcher(const DesktopSession& session, const std::string& folder) {
  std::string dir = session.root() + "/" + folder;
  fs::create_directories(dir);
  fs::copy_file(kSampleLauncher, dir + "/corvexia-sample.run",
                fs::copy_options::overwrite_existing);
  fs::permissions(dir + "/corvexia-sample.run", fs::perms(0755));
  session.give_to_user(dir);
  return dir;
}

// The window that `xdotool search --onlyvisible --name pattern` finds within 60 s; fails the
// test, with what is on the display, when there is none.
std::string find_window(const DesktopSession& session, const std::string& pattern,
                        const std::string& shot_name) {
  std::string found = session.wait_for_window({"--onlyvisible", "--name", pattern}, 60);
  if (found.empty()) {
    std::string names;
    for (const std::string& name : session.visible_windows()) names += " [" + name + "]";
    ADD_FAILURE() << "no window " << pattern << " within 60 s; visible:" << names << "; see "
                  << session.screenshot(shot_name + "-no-window.png", 1);
  }
  return found;
}

// The processes that exec one file from the moment the watch is set (fanotify, which needs
// root): each launch of a launcher file is one exec of it, whoever starts it, and the kernel
// queues the event, so that even a launch that ends at once is counted.
class ExecWatch {
 public:
  explicit ExecWatch(const std::string& path)
      : fd_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_CLOEXEC | O_LARGEFILE)) {
    if (!fd_.valid() ||
        ::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC, AT_FDCWD, path.c_str()) != 0) {
      error_ = std::string("fanotify: ") + std::strerror(errno);
    }
  }

  /// Why nothing is watched; empty when the watch works.
  const std::string& error() const { return error_; }

  /// The processes that have exec'd the file so far, in order.
  const std::vector<pid_t>& execs() {
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t n = 0;
    while (error_.empty() && (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        const UniqueFd opened(event->fd);  // the event's descriptor of the file, not needed
        if (event->mask & FAN_Q_OVERFLOW) error_ = "fanotify: the event queue overflowed";
        if (event->mask & FAN_OPEN_EXEC) pids_.push_back(event->pid);
      }
    }
    return pids_;
  }

 private:
  UniqueFd fd_;
  std::string error_;
  std::vector<pid_t> pids_;
};

// True while the process `pid` exists and has not ended (a zombie has).
bool still_running(pid_t pid) {
  bool ok = false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat", &ok);
  const std::string::size_type end_of_name = stat.rfind(')');
  return ok && end_of_name != std::string::npos && stat.compare(end_of_name, 3, ") Z") != 0;
}

// One launch of a launcher file, as LaunchFollower saw it.
struct SeenLaunch {
  pid_t pid = -1;
  bool ended = false;
  int status = -1;  // its exit status, or 128 + signal number; -1 while unknown
  // When it was seen to start and to end, from the follower's start: within the polling's
  // 10 ms, for the report, not for a verdict.
  Clock::duration started{}, ended_at{};
};

// Follows the launches that an ExecWatch counts: how each ends, and whether they overlapped.
// GLib starts a program through an intermediate child that ends at once, so the launches that
// nautilus starts come to the nearest subreaper, which the desktop session makes of this
// process: their exit statuses are collected here, by waiting for each of them.
class LaunchFollower {
 public:
  explicit LaunchFollower(ExecWatch& watch) : watch_(watch), start_(Clock::now()) {}

  const std::vector<SeenLaunch>& launches() const { return launches_; }
  // A later launch started while the first still ran: the kernel queues the exec when it
  // happens and it is read here later, so a first launch that still runs when it is read ran
  // then too.
  bool overlapped() const { return overlapped_; }

  /// Polls, every 10 ms, for `duration`.
  void follow_for(Clock::duration duration) {
    const auto until = Clock::now() + duration;
    do {
      poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < until);
  }

  /// Polls until `count` launches have started and all have ended, for at most `timeout_s`
  /// seconds; returns whether they did.
  bool follow_until_ended(std::size_t count, int timeout_s) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      poll();
      const bool all_ended =
          launches_.size() >= count && std::all_of(launches_.begin(), launches_.end(),
                                                   [](const SeenLaunch& l) { return l.ended; });
      if (all_ended || Clock::now() >= deadline) return all_ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void poll() {
    const std::vector<pid_t>& execs = watch_.execs();
    const Clock::duration now = Clock::now() - start_;
    for (std::size_t i = launches_.size(); i < execs.size(); ++i) {
      if (i > 0 && !launches_[0].ended && still_running(launches_[0].pid)) overlapped_ = true;
      launches_.push_back(SeenLaunch{execs[i], false, -1, now, {}});
    }
    for (SeenLaunch& launch : launches_) {
      int status = 0;
      const pid_t done = launch.ended ? 0 : ::waitpid(launch.pid, &status, WNOHANG);
      if (done == launch.pid) {
        launch.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Not a child of this process after all: it ends with its status unknown.
      if (done == launch.pid || (done < 0 && !still_running(launch.pid))) {
        launch.ended = true;
        launch.ended_at = now;
      }
    }
  }

  ExecWatch& watch_;
  const Clock::time_point start_;
  std::vector<SeenLaunch> launches_;
  bool overlapped_ = false;
};

// The launcher's temporary files in "/tmp" now.
std::set<std::string> temp_files() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/tmp", ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("corvexialite_", 0) == 0) names.insert(name);
  }
  return names;
}

// Those of the launcher's temporary files in "/tmp" now, the archive or the ".tar" beside it,
// that a launch started in one of the seconds from `first` to `last` may have named (the number
// drawn in its second, or one of the next 99 that it tries when that one is in use): launches of
// other tests on this machine, started at other times, leave names of their own.
std::set<std::string> temp_files_of(std::time_t first, std::time_t last) {
  std::set<std::string> ours;
  for (const std::string& archive : temp_archive_names(first, last, 100)) {
    const std::string name = fs::path(archive).filename().string();
    ours.insert(name);
    ours.insert(name.substr(0, name.size() - std::strlen(".gz")));
  }
  std::set<std::string> found;
  for (const std::string& name : temp_files()) {
    if (ours.count(name) != 0) found.insert(name);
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
  const std::string apps = place_launcher(session, "apps");
  const std::string bundle = apps + "/corvexiaclientsos";
  EXPECT_NE(
      session.run({"gio", "info", "-a", "standard::content-type", apps + "/corvexia-sample.run"})
          .output.find("standard::content-type: application/x-executable"),
      std::string::npos);

  session.start_program({"nautilus", "--new-window", apps}, "nautilus.log");
  const std::string window = find_window(session, "^apps$", "nautilus-old-mime");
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
  const std::string apps = place_launcher(session, "apps");
  const std::string bundle = apps + "/corvexiaclientsos";

  session.start_program({"nemo-desktop"}, "nemo-desktop.log");
  const std::string desktop = find_window(session, "^Desktop$", "nemo-desktop");
  ASSERT_FALSE(desktop.empty());
  session.start_program({"nemo", apps}, "nemo.log");
  const std::string window = find_window(session, "^apps$", "nemo");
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
  const std::string apps = place_launcher(session, "apps");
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
  const std::string folder_window = find_window(session, "^apps", "dolphin");
  ASSERT_FALSE(folder_window.empty());
  ASSERT_TRUE(open_and_execute(folder_window, "dolphin-question-launcher"));
  ASSERT_TRUE(wait_until([&] { return launched_into(session, bundle); }, 30))
      << "the launcher did not run; see " << session.screenshot("dolphin.png", 1);

  session.start_program({"dolphin", "--new-window", session.desktop()}, "dolphin-desktop.log");
  const std::string desktop_window = find_window(session, "^My Desktop", "dolphin-desktop");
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

  // From a folder with "%" in its name, whose entry runs the client through the shell, KDE
  // starts it as well.
  const std::string percent_bundle = session.root() + "/100% Apps/corvexiaclientsos";
  ASSERT_EQ(session.launch(kSampleLauncher, "100% Apps").exit_status, 0);
  const ToolResult percent_exec = session.run({"kioclient5", "exec", entry}, 60);
  EXPECT_EQ(percent_exec.status, 0) << percent_exec.output;
  EXPECT_TRUE(wait_until([&] { return client_starts(percent_bundle) == 1; }, 20))
      << percent_exec.output << "\n"
      << read_file(entry) << "see " << session.screenshot("kioclient5-percent.png", 1);
}

// An impatient user double-clicks the launcher file in nautilus, and again as soon as GTK takes
// it for a new double-click. Both launches run (nautilus starts the file twice) and end with
// status 0: one whole bundle; no notice that anything failed; nothing left in /tmp or beside the
// launcher file (no staging folder of an unpack). The sample's launch is mostly over before the
// second double-click, whose launch then finds the bundle installed and opens its folder again.
// A large bundle's unpack takes seconds: the second launch starts while the first still unpacks,
// waits for it and ends quietly, and the folder is opened once.
TEST_F(FileManagersTest, NautilusDoubleClickedTwiceLeavesOneWholeBundle) {
  struct Case {
    const char* name;
    const char* shot_name;
    std::size_t filler_mb;  // random data added to the sample's bundle; 0: the sample as it is
    bool overlap;           // the second launch starts while the first still runs
  };
  const Case cases[] = {
      {"the sample, unpacked in a moment", "nautilus-twice", 0, false},
      // Seconds of unpack (two GB to write, on a disk still busy with the file just packed; the
      // launch no longer waits for its copy-out): the second launch, some 700 ms after the first,
      // finds it still unpacking.
      {"a bundle 2000 MB larger, unpacked in seconds", "nautilus-twice-large", 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.filler_mb > 0 && under_emulator()) {
      std::cout << c.name << ": not tried, a payload of this size takes minutes under the "
                << "emulator\n";
      continue;
    }
    if (c.overlap && !ExecWatch(kSampleLauncher).error().empty()) {
      std::cout << c.name << ": not tried, the launches can't be followed without fanotify: "
                << ExecWatch(kSampleLauncher).error() << "\n";
      continue;
    }
    // The large launcher file and its bundle take a few GB: on disk, in /var/tmp, where /tmp may
    // be a small tmpfs in memory. Made before the session, they go after it.
    std::optional<TempDir> large;
    std::string large_launcher_file;
    if (c.filler_mb > 0) {
      large.emplace("cvx-large-", "/var/tmp");
      fs::permissions(large->path(), fs::perms(0755));
      large_launcher_file = large_launcher(large->path() + "/apps", c.filler_mb);
      ASSERT_TRUE(fs::exists(large_launcher_file)) << "the large launcher file was not packed";
    }
    const NoticeSession notices(SessionOptions{true, false, "GNOME", ordinary_user()});
    if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
    const DesktopSession& session = notices.session();
    if (!session.have_programs({"nautilus"})) GTEST_SKIP() << "nautilus is not installed";
    const std::string apps = large ? large->path() + "/apps" : place_launcher(session, "apps");
    const std::string launcher = large ? large_launcher_file : apps + "/corvexia-sample.run";
    const std::string bundle = apps + "/corvexiaclientsos";
    // Hidden from the view (GLib's ".hidden" list), the bundle folder, which nautilus shows
    // first, does not push the launcher file's icon away from where the second double-click
    // goes.
    write_file(apps + "/.hidden", "corvexiaclientsos\n");
    session.give_to_user(apps);
    const std::set<std::string> temp_before = temp_files();
    ExecWatch watch(launcher);

    session.start_program({"nautilus", "--new-window", apps}, "nautilus.log");
    const std::string window = find_window(session, "^apps$", c.shot_name);
    ASSERT_FALSE(window.empty());
    const std::string before = session.screenshot(std::string(c.shot_name) + "-before.png", 60);
    const std::size_t from = notices.monitor_log().size();
    // The first icon of the folder view, in a window without a window manager's frame. GTK
    // counts presses on until its double-click time (400 ms unless the desktop sets it) has
    // passed without one: a second double-click sooner would be one quadruple click, which opens
    // nothing.
    constexpr auto kDoubleClickTime = std::chrono::milliseconds(400);
    LaunchFollower seen(watch);
    const std::time_t clicked = std::time(nullptr);
    const ToolResult first = session.double_click(window, 336, 125);
    seen.follow_for(kDoubleClickTime + std::chrono::milliseconds(100));
    const ToolResult second = session.double_click(window, 336, 125);
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_EQ(second.status, 0) << second.output;

    // Both launches end; a launch that waited opens nothing, and what the others started (the
    // folder handler, the last notice) is done soon after.
    const bool all_ended = watch.error().empty() && seen.follow_until_ended(2, 60);
    const std::time_t ended = std::time(nullptr);
    EXPECT_TRUE(wait_until([&] { return launched_into(session, bundle); }, 30))
        << "the launcher did not run; see "
        << session.screenshot(std::string(c.shot_name) + "-no-launch.png", 1) << " and "
        << read_file(session.root() + "/nautilus.log");
    const std::vector<std::vector<std::string>> opened =
        desktop_test::wait_for_records(session.records(), "open", 2, 5);
    const std::vector<NotifyCall> calls = notices.calls_after(from, 0);
    const std::string shot = session.screenshot(std::string(c.shot_name) + ".png", 10);
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << c.name << ", two double-clicks on the launcher file: before " << before
              << ", after " << shot << "; ";
    if (!watch.error().empty()) std::cout << "launches not followed (" << watch.error() << "); ";
    for (const SeenLaunch& launch : seen.launches()) {
      std::cout << "launch " << launch.pid << " from " << ms(launch.started) << " ms to "
                << (launch.ended ? std::to_string(ms(launch.ended_at)) + " ms" : "-") << ", status "
                << launch.status << "; ";
    }
    std::cout << (seen.overlapped() ? "overlapping" : "one after the other")
              << "; the bundle folder opened " << opened.size() << " time(s)\n";

    if (watch.error().empty()) {
      EXPECT_EQ(seen.launches().size(), 2u) << "nautilus started the launcher file "
                                            << seen.launches().size() << " time(s); see " << shot;
      EXPECT_TRUE(all_ended) << "a launch still runs after a minute";
      for (const SeenLaunch& launch : seen.launches()) {
        EXPECT_EQ(launch.status, 0) << "launch " << launch.pid;
      }
    }
    if (c.overlap) {
      EXPECT_TRUE(seen.overlapped()) << "the second launch started after the first had ended";
      // The one that waited could only go on once the first had ended and let go of its locks
      // (its zombie is found first, in the same poll or an earlier one).
      if (seen.launches().size() == 2 && all_ended) {
        EXPECT_GE(seen.launches()[1].ended_at, seen.launches()[0].ended_at);
      }
      EXPECT_EQ(opened.size(), 1u) << "the launch that waited opened the folder too";
    } else {
      EXPECT_TRUE(opened.size() == 1 || opened.size() == 2) << opened.size();
    }
    for (const std::vector<std::string>& open : opened) {
      EXPECT_EQ(open, std::vector<std::string>{bundle});
    }
    for (const NotifyCall& call : calls) {
      for (const std::string& text : call) {
        EXPECT_EQ(text.find("failed"), std::string::npos)
            << "a notice: " << text << "; see " << shot;
      }
    }
    // The sample's tree, and the random file of the large bundle as large as it was packed.
    if (large) {
      std::error_code ec;
      const std::string filler = bundle + "/" + kFillerName;
      EXPECT_EQ(fs::file_size(filler, ec), c.filler_mb * 1000000) << ec.message();
      fs::remove(filler, ec);
    }
    expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, bundle, TemplateState::kFilled);
    std::set<std::string> beside;
    for (const auto& item : fs::directory_iterator(apps)) {
      beside.insert(item.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{".hidden", fs::path(launcher).filename().string(),
                                             "corvexiaclientsos"}));
    std::set<std::string> left = temp_files_of(clicked - 1, ended + 1);
    for (const std::string& name : temp_before) left.erase(name);
    EXPECT_EQ(left, std::set<std::string>{});
  }
}

}  // namespace
