// desktop_session.h -- shared by the tests that run launcher files on a real desktop stack: a
// private session (sandbox HOME, session bus with gvfs, optionally an Xvfb display, optionally
// as an ordinary user, optionally with a notification daemon) and the tools to drive it
// (programs, windows, screenshots, launches, notices).
// SPDX-License-Identifier: MIT
//
// Every process of a session carries the variable CORVEXIA_TEST_SESSION in its environment;
// daemons that the bus starts are re-parented away from us, so the session ends them by PID,
// found through /proc. The test process is a child subreaper and waits for what it ends.
#ifndef TESTS_DESKTOP_SESSION_H_
#define TESTS_DESKTOP_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/desktop_sandbox.h"

namespace desktop_test {

using Clock = std::chrono::steady_clock;

/// The folder where the desktop tests keep their screenshots (TEST_OUTPUT_DIR of the build).
extern const char* const kOutputDir;
/// The environment variable that marks every process of a session.
extern const char* const kSessionMarker;
/// The user "nobody": an ordinary user that owns nothing of the system.
constexpr uid_t kNobody = 65534;

struct ToolResult {
  int status = -1;     // exit status, or -1 when it did not exit by itself in time
  std::string output;  // standard output and error together
};

/// Starts `argv` (searched on PATH; emulated() applies) with exactly `env`, its standard output
/// and error on `out_fd`, and `keep_fd`, if any, left open; standard input is /dev/null. With
/// `user` not 0 it runs as that user, with the group of the same number and no supplementary
/// groups.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int keep_fd = -1, uid_t user = 0);

/// Runs a tool to its end (at most `timeout_s` seconds) and returns what it printed; as `user`
/// when not 0.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int timeout_s = 30, uid_t user = 0);

/// PIDs of the live processes whose environment holds `entry` exactly.
std::vector<pid_t> processes_with(const std::string& entry);

/// Polls `done` every 200 ms for up to `timeout_s` seconds; returns its last answer.
bool wait_until(const std::function<bool()>& done, int timeout_s);

/// The user whom desktops are tried as: nobody when the tests run as root (desktops treat root
/// apart: KDE trusts every file root owns, nemo-desktop refuses to start), else 0, this
/// process's own user.
uid_t ordinary_user();

/// `env` with each entry of `changes` ("NAME=value") in place of the entry of the same name.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& changes);

/// Builds, below `dir`, a shared MIME database that holds only the two ELF rules of
/// shared-mime-info before 2.1: a little-endian ELF file of type 3 (ET_DYN: shared libraries and
/// position-independent programs) is application/x-sharedlib at priority 50, one of type 2
/// (ET_EXEC) application/x-executable at 40. Put `dir` first in XDG_DATA_DIRS and it decides over
/// this system's database, as on Debian 11, Ubuntu 20.04 or RHEL 8. Returns "" or why it could
/// not (update-mime-database missing).
std::string make_old_mime_database(const std::string& dir);

/// How a session is set up.
struct SessionOptions {
  bool display = false;   // an Xvfb display
  bool nautilus = false;  // nautilus opens folders, else a program that records what it gets
  const char* desktop_name = "GNOME";  // XDG_CURRENT_DESKTOP
  /// 0: the session runs as this process's user. Else every program of the session (the bus,
  /// the desktop's programs, the launches) runs as this user, who owns the sandbox: desktops
  /// that trust whatever root owns must be tried as somebody else.
  uid_t user = 0;
  std::vector<std::string> env = {};  // added to the environment before anything starts
};

/// A private desktop session in a fresh sandbox under /tmp (socket paths are limited to 107
/// bytes): HOME with its own user-dirs.dirs and a desktop folder with a blank in its name,
/// XDG folders, a session bus with gvfs, and optionally an Xvfb display. skip_reason() says why
/// the session could not start; the destructor ends every process of the session.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_display)
      : DesktopSession(SessionOptions{with_display, with_display}) {}
  explicit DesktopSession(const SessionOptions& options);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  const std::string& skip_reason() const { return skip_reason_; }
  const std::vector<std::string>& env() const { return env_; }
  /// Sets or replaces entries of the environment of what the session starts from now on.
  void add_env(const std::vector<std::string>& changes) { env_ = with_env(env_, changes); }
  uid_t user() const { return user_; }
  std::string root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string data_home() const { return home() + "/.local/share"; }
  std::string runtime_dir() const { return root() + "/run"; }
  std::string desktop() const { return home() + "/My Desktop"; }
  std::string records() const { return root() + "/records"; }
  std::string tools() const { return root() + "/tools"; }
  const std::string& display() const { return display_; }

  /// Runs a tool of the session (as its user) to its end; see run_tool.
  ToolResult run(const std::vector<std::string>& argv, int timeout_s = 30) const {
    return run_tool(argv, env_, timeout_s, user_);
  }
  /// Gives `path`, and all below it, to the session's user (nothing to do without one).
  void give_to_user(const std::string& path) const;

  /// True when gio reports the trust mark on `path` now.
  bool is_trusted(const std::string& path) const;
  /// Polls for the trust mark on `path` for up to 10 s.
  bool becomes_trusted(const std::string& path) const;
  /// The "metadata::" attributes that gio reports on `path` now, by name without the prefix.
  std::map<std::string, std::string> marks(const std::string& path) const;
  /// Polls for up to 10 s until `path` carries every mark of `want` with its value (the marks
  /// are set in the background); returns the marks it carries then.
  std::map<std::string, std::string> wait_for_marks(
      const std::string& path, const std::map<std::string, std::string>& want) const;

  /// Starts a program of the session (a window manager, a file manager, a monitor) that runs
  /// until the session ends; its output goes to `log` in the sandbox.
  void start_program(const std::vector<std::string>& argv, const std::string& log) const;
  /// What the session's processes called `name` (their command name) are doing now, for a test
  /// that waited on one in vain: each one's PID, state and kernel wait channel, and the stacks of
  /// its threads where gdb is installed.
  std::string describe_programs(const std::string& name) const;
  /// Kills the session's processes called `name` and waits (up to 5 s) until they are gone.
  void end_programs(const std::string& name) const;
  /// True when every program of `names` is on the session's PATH.
  bool have_programs(const std::vector<std::string>& names) const;
  /// The first window that `xdotool search` with `args` finds within `timeout_s` seconds; empty
  /// when there is none.
  std::string wait_for_window(const std::vector<std::string>& args, int timeout_s) const;
  /// The names of the windows that are visible now.
  std::vector<std::string> visible_windows() const;
  /// Double-clicks with the first button at `x`, `y` of `window` (xdotool). Returns its result.
  ToolResult double_click(const std::string& window, int x, int y) const;

  /// How screenshots are taken: `argv` with "{file}" standing for the PNG file to write. By
  /// default ImageMagick's import of the X display's root window.
  void set_screenshot_command(std::vector<std::string> argv) { shot_command_ = std::move(argv); }
  /// Keeps a picture of the whole display, for people to look at, as `name` with the test
  /// output: windows fill in their content after they appear, so it is taken once two
  /// screenshots a second apart are the same (at most `max_s` seconds). Returns its path.
  std::string screenshot(const std::string& name, int max_s = 30) const;

  /// Copies `launcher` into `folder` (below the sandbox, created) and runs it there as a file
  /// manager would: no arguments, the session's environment with `extra_env`, started from HOME,
  /// as the user `user` (0: the session's user). Waits until the launcher and every command it
  /// started have ended.
  ChildResult launch(const std::string& launcher, const std::string& folder,
                     Denial denial = Denial::kNone, const std::vector<std::string>& extra_env = {},
                     uid_t user = 0) const;

  /// Starts a daemon of the session that writes one line when it is ready (its display number or
  /// bus address) on the descriptor that replaces "{fd}" in its arguments; returns that line, or
  /// an empty one when none came within `timeout_s` seconds.
  std::string start_daemon(std::vector<std::string> argv, int timeout_s = 20) const;

 private:
  bool start_display();
  bool start_bus();
  std::vector<pid_t> programs_called(const std::string& name) const;

  TempDir dir_{"cvx-"};
  uid_t user_ = 0;
  std::vector<std::string> env_;
  std::string display_;
  std::string skip_reason_;
  std::vector<std::string> shot_command_ = {"import", "-window", "root", "{file}"};
};

/// The string arguments of one Notify call as dbus-monitor prints it: app name, icon, summary and
/// body.
using NotifyCall = std::vector<std::string>;

/// The Notify calls that dbus-monitor wrote into `log` after its first `from` bytes.
std::vector<NotifyCall> notify_calls(const std::string& log, std::size_t from);

/// A session with a real notification daemon (dunst) on its display and dbus-monitor on its bus.
/// skip_reason() says why it could not start.
class NoticeSession {
 public:
  /// The session as `options` set it up; they must ask for a display.
  explicit NoticeSession(const SessionOptions& options = SessionOptions{true, false});
  NoticeSession(const NoticeSession&) = delete;
  NoticeSession& operator=(const NoticeSession&) = delete;

  const DesktopSession& session() const { return session_; }
  const std::string& skip_reason() const { return skip_reason_; }
  std::string monitor_log() const;
  /// A body text as the daemon gets it.
  std::string body(const std::string& text) const;
  /// The number of notices the daemon shows now; -1 when dunstctl does not answer.
  int displayed() const;
  void close_all() const;

  /// The Notify calls that the monitor logged after `from` bytes: waits up to 10 s for
  /// `expected` of them, and a second longer for any more.
  std::vector<NotifyCall> calls_after(std::size_t from, std::size_t expected) const;

 private:
  std::string call(const std::vector<std::string>& dest_path_method) const;
  bool daemon_ready() const;

  DesktopSession session_;
  std::string skip_reason_;
  bool reads_markup_ = false;
};

}  // namespace desktop_test

#endif  // TESTS_DESKTOP_SESSION_H_
