// desktop_launch_test.cc -- whole launches of packed launcher files on a real desktop stack: a
// private session bus with gvfs's metadata daemon, xdg-open in GNOME mode with a recording
// folder handler, and, for one smoke test, nautilus on an Xvfb display.
// SPDX-License-Identifier: MIT
//
// Every process of a session carries the variable CORVEXIA_TEST_SESSION in its environment;
// daemons that the bus starts are re-parented away from us, so the session ends them by PID,
// found through /proc. The test process is a child subreaper and waits for what it ends.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::ChildResult;
using desktop_test::Denial;
using desktop_test::exists;
using desktop_test::file_mode;
using desktop_test::read_file;
using desktop_test::run_in_child;
using desktop_test::TempDir;
using desktop_test::wait_for_records;
using desktop_test::write_file;
using Clock = std::chrono::steady_clock;

constexpr char kSampleLauncher[] = SAMPLE_LAUNCHER;  // packed by the build from the sample
constexpr char kOutputDir[] = TEST_OUTPUT_DIR;       // screenshots are kept here
constexpr char kMarker[] = "CORVEXIA_TEST_SESSION";
constexpr char kTrustedLine[] = "metadata::trusted: true";

struct ToolResult {
  int status = -1;     // exit status, or -1 when it did not exit by itself in time
  std::string output;  // standard output and error together
};

// Starts `argv` (searched on PATH) with exactly `env`, its standard output and error on
// `out_fd`, and `keep_fd`, if any, left open; standard input is /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int keep_fd = -1) {
  const std::vector<std::string> command = emulated(argv);
  std::vector<char*> args = c_strings(command);
  std::vector<char*> vars = c_strings(env);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(out_fd, STDERR_FILENO);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  ::execvpe(args[0], args.data(), vars.data());
  std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

// Runs a tool to its end (at most `timeout_s` seconds) and returns what it printed.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int timeout_s = 30) {
  ToolResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn(argv, env, pipe_fds[1]);
  ::close(pipe_fds[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (pid < 0) return result;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Reads one line that a starting daemon writes on `fd` (its display or bus address); empty
// when none comes within `timeout_s` seconds.
std::string read_ready_line(int fd, int timeout_s) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[256];
    const ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) return std::string();
    line.append(c, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// PIDs of the live processes whose environment holds `entry` exactly.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == ::getpid()) continue;
    const std::string environ = read_file(proc.path().string() + "/environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      if (environ.compare(at, end - at, entry) == 0) {
        pids.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return pids;
}

// The scratch folder names that launches started in the seconds [from, to] draw: the second
// number after seeding with the time.
std::set<std::string> scratch_names(std::time_t from, std::time_t to) {
  std::set<std::string> names;
  for (std::time_t t = from; t <= to; ++t) {
    std::srand(static_cast<unsigned>(t));
    std::rand();
    names.insert("corvexia-" + std::to_string(std::rand() % 10000));
  }
  return names;
}

// How a session is set up.
struct SessionOptions {
  bool display = false;   // an Xvfb display
  bool nautilus = false;  // nautilus opens folders, else a program that records what it gets
  const char* desktop_name = "GNOME";  // XDG_CURRENT_DESKTOP
};

// A private desktop session in a fresh sandbox under /tmp (socket paths are limited to 107
// bytes): HOME with its own user-dirs.dirs and a desktop folder with a blank in its name,
// XDG folders, a session bus with gvfs, and optionally an Xvfb display. skip_reason() says why
// the session could not start; the destructor ends every process of the session.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_display)
      : DesktopSession(SessionOptions{with_display, with_display}) {}

  explicit DesktopSession(const SessionOptions& options) {
    const std::string root = dir_.path();
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    fs::create_directories(desktop());
    fs::create_directories(records());
    write_file(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n");
    // The folder handler: a recording program, or nautilus for the smoke test.
    write_file(tools() + "/record-open",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$RECORD_DIR/open.part\"\n"
               "mv \"$RECORD_DIR/open.part\" \"$RECORD_DIR/open.$$\"\n",
               0755);
    write_file(data_home() + "/applications/corvexia-record-open.desktop",
               "[Desktop Entry]\nType=Application\nName=Record open\nExec=" + tools() +
                   "/record-open %f\nMimeType=inode/directory;\nNoDisplay=true\n");
    write_file(
        home() + "/.config/mimeapps.list",
        std::string("[Default Applications]\ninode/directory=") +
            (options.nautilus ? "org.gnome.Nautilus.desktop" : "corvexia-record-open.desktop") +
            "\n");
    env_ = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home(),
        "XDG_CONFIG_HOME=" + home() + "/.config",
        "XDG_DATA_HOME=" + data_home(),
        "XDG_CACHE_HOME=" + home() + "/.cache",
        "XDG_RUNTIME_DIR=" + runtime_dir(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir() + "/bus",
        std::string("XDG_CURRENT_DESKTOP=") + options.desktop_name,
        "LANG=C.UTF-8",
        // Without an accessibility bus of a real session, nautilus would wait on one before it
        // shows a folder's content.
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "RECORD_DIR=" + records(),
        std::string(kMarker) + "=" + root,
    };
    desktop_test::become_subreaper();
    if (options.display && !start_display()) return;
    if (!start_bus()) return;
    // Services that the bus starts on demand (the notification daemon, the file managers'
    // helpers) get the bus's environment, which must name the display they are to use.
    const ToolResult update =
        run_tool({"dbus-update-activation-environment", "DISPLAY", "XDG_CURRENT_DESKTOP"}, env_);
    if (update.status != 0) {
      skip_reason_ = "dbus-update-activation-environment failed: " + update.output;
      return;
    }
    // gio's metadata needs gvfs on the bus; without it gio says "Setting attribute
    // metadata::trusted not supported".
    const std::string probe = root + "/probe";
    write_file(probe, "");
    const ToolResult set = run_tool({"gio", "set", probe, "metadata::trusted", "true"}, env_);
    if (set.status != 0 || !is_trusted(probe)) {
      skip_reason_ =
          "gio cannot mark a file trusted on this session bus (gvfs missing?): " + set.output;
    }
  }

  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  ~DesktopSession() {
    // SIGTERM first, so that the daemons end cleanly; whatever is left after 5 s is killed.
    const std::string mark = std::string(kMarker) + "=" + dir_.path();
    for (const int sig : {SIGTERM, SIGKILL}) {
      for (const pid_t pid : processes_with(mark)) ::kill(pid, sig);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!processes_with(mark).empty() && Clock::now() < deadline) {
        desktop_test::reap_children(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    desktop_test::reap_children(1);
  }

  const std::string& skip_reason() const { return skip_reason_; }
  const std::vector<std::string>& env() const { return env_; }
  std::string root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string data_home() const { return home() + "/.local/share"; }
  std::string runtime_dir() const { return root() + "/run"; }
  std::string desktop() const { return home() + "/My Desktop"; }
  std::string records() const { return root() + "/records"; }
  std::string tools() const { return root() + "/tools"; }
  const std::string& display() const { return display_; }

  /// True when gio reports the trust mark on `path` now.
  bool is_trusted(const std::string& path) const {
    return run_tool({"gio", "info", "-a", "metadata::trusted", path}, env_)
               .output.find(kTrustedLine) != std::string::npos;
  }
  /// Polls for the trust mark on `path` for up to 10 s.
  bool becomes_trusted(const std::string& path) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!is_trusted(path)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  /// The "metadata::" attributes that gio reports on `path` now, by name without the prefix.
  std::map<std::string, std::string> marks(const std::string& path) const {
    static const std::string kPrefix = "  metadata::";
    std::map<std::string, std::string> found;
    std::istringstream lines(run_tool({"gio", "info", "-a", "metadata::*", path}, env_).output);
    for (std::string line; std::getline(lines, line);) {
      const std::string::size_type colon = line.find(": ", kPrefix.size());
      if (line.rfind(kPrefix, 0) != 0 || colon == std::string::npos) continue;
      found[line.substr(kPrefix.size(), colon - kPrefix.size())] = line.substr(colon + 2);
    }
    return found;
  }
  /// Polls for up to 10 s until `path` carries every mark of `want` with its value (the marks
  /// are set in the background); returns the marks it carries then.
  std::map<std::string, std::string> wait_for_marks(
      const std::string& path, const std::map<std::string, std::string>& want) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::map<std::string, std::string> found = marks(path);
      const bool all = std::all_of(want.begin(), want.end(), [&](const auto& mark) {
        const auto it = found.find(mark.first);
        return it != found.end() && it->second == mark.second;
      });
      if (all || Clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  /// Starts a program of the session (a window manager, a file manager, a monitor) that runs
  /// until the session ends; its output goes to `log` in the sandbox.
  void start_program(const std::vector<std::string>& argv, const std::string& log) const {
    const int fd =
        ::open((root() + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spawn(argv, env_, fd);
    ::close(fd);
  }
  /// True when every program of `names` is on the session's PATH.
  bool have_programs(const std::vector<std::string>& names) const {
    std::string script = "true";
    for (const std::string& name : names) script += " && command -v '" + name + "'";
    return run_tool({"sh", "-c", script}, env_).status == 0;
  }
  /// The first window that `xdotool search` with `args` finds within `timeout_s` seconds; empty
  /// when there is none.
  std::string wait_for_window(const std::vector<std::string>& args, int timeout_s) const {
    std::vector<std::string> argv = {"xdotool", "search"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      const ToolResult found = run_tool(argv, env_);
      if (found.status == 0 && !found.output.empty()) {
        return found.output.substr(0, found.output.find('\n'));
      }
      if (Clock::now() >= deadline) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  /// The names of the windows that are visible now.
  std::vector<std::string> visible_windows() const {
    std::vector<std::string> names;
    std::istringstream lines(
        run_tool({"xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"}, env_)
            .output);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }
  /// Keeps a picture of the whole display, for people to look at, as `name` with the test
  /// output: windows fill in their content after they appear, so it is taken once two
  /// screenshots a second apart are the same (at most `max_s` seconds). Returns its path.
  std::string screenshot(const std::string& name, int max_s = 30) const {
    fs::create_directories(kOutputDir);
    std::string shot = std::string(kOutputDir) + "/" + name;
    const std::string next = shot + ".next.png";
    fs::remove(shot);
    for (int i = 0; i < max_s; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const ToolResult taken = run_tool({"import", "-window", "root", next}, env_);
      EXPECT_EQ(taken.status, 0) << taken.output;
      if (taken.status != 0) break;
      if (exists(shot) &&
          run_tool({"compare", "-metric", "AE", shot, next, "null:"}, env_).status == 0) {
        break;
      }
      fs::rename(next, shot);
    }
    fs::remove(next);
    return shot;
  }

  /// Copies `launcher` into `folder` (below the sandbox, created) and runs it there as a file
  /// manager would: no arguments, the session's environment, started from HOME, as the user
  /// `user` (0: as this process). Waits until the launcher and every command it started have
  /// ended.
  ChildResult launch(const std::string& launcher, const std::string& folder,
                     Denial denial = Denial::kNone, const std::vector<std::string>& extra_env = {},
                     uid_t user = 0) const {
    const std::string target = root() + "/" + folder + "/corvexia-sample.run";
    fs::create_directories(fs::path(target).parent_path());
    std::error_code ec;
    fs::copy_file(launcher, target, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::permissions(target, fs::perms(0755), ec);
    std::vector<std::string> env = env_;
    const std::vector<std::string> command = emulated({target});
    for (const std::string& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                env.end());
      env.push_back(entry);
    }
    return run_in_child(
        [&] {
          if (user != 0 &&
              (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
            return 125;
          }
          std::vector<char*> vars = c_strings(env);
          std::vector<char*> args = c_strings(command);
          ::execve(args[0], args.data(), vars.data());
          return 126;
        },
        home(), denial, 30);
  }

 private:
  // Starts a daemon that writes one line when it is ready (its display number or bus
  // address) on the descriptor that replaces "{fd}" in its arguments; returns that line, or
  // an empty one when none came within 20 s.
  std::string start_daemon(std::vector<std::string> argv) const {
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    for (std::string& arg : argv) {
      const std::string::size_type at = arg.find("{fd}");
      if (at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    spawn(argv, env_, null_fd, fds[1]);
    ::close(null_fd);
    ::close(fds[1]);
    std::string line = read_ready_line(fds[0], 20);
    ::close(fds[0]);
    return line;
  }

  bool start_display() {
    const std::string number = start_daemon(
        {"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (number.empty()) {
      skip_reason_ = "Xvfb did not start (is the xvfb package installed?)";
      return false;
    }
    display_ = ":" + number;
    env_.push_back("DISPLAY=" + display_);
    return true;
  }

  // A session bus that starts the system's session services except the file indexer, which
  // would crawl the sandbox at the cost of time and CPU while nothing here needs it, and the
  // disk volume monitor, which looks for udisks on a system bus that the sandbox does not have:
  // a file manager that starts it at times waits on it for minutes before it shows a window.
  bool start_bus() {
    const std::string services = root() + "/bus-services";
    fs::create_directories(services);
    std::error_code ec;
    for (const auto& f : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
      const std::string name = f.path().filename().string();
      if (name.find("Tracker") == std::string::npos &&
          name.find("VolumeMonitor") == std::string::npos) {
        fs::create_symlink(f.path(), services / f.path().filename(), ec);
      }
    }
    write_file(
        root() + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
        "  <servicedir>" +
            services +
            "</servicedir>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
            "eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
            // Launches run as another user too (a folder that user cannot write).
            "    <allow user=\"*\"/>\n  </policy>\n"
            "</busconfig>\n");
    const std::string address =
        start_daemon({"dbus-daemon", "--config-file=" + root() + "/bus.conf", "--nofork",
                      "--address=unix:path=" + runtime_dir() + "/bus", "--print-address={fd}"});
    if (address.empty()) {
      skip_reason_ = "no session bus: dbus-daemon did not start (is the dbus package installed?)";
      return false;
    }
    return true;
  }

  TempDir dir_{"cvx-"};
  std::vector<std::string> env_;
  std::string display_;
  std::string skip_reason_;
};

class DesktopLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(kSampleLauncher)) {
      GTEST_SKIP() << "the sample launcher file " << kSampleLauncher << " has not been built";
    }
  }
};

// A launch from folders whose names hold blanks, quotes, dollar signs and backquotes: the entry
// goes into the bundle and onto the desktop, valid and identical, trusted, executable, the
// desktop is refreshed, the folder handler receives exactly the bundle folder, and the entry
// starts the client.
TEST_F(DesktopLaunchTest, LaunchPutsTrustedEntryOnDesktop) {
  struct Case {
    const char* folder;
    const char* want_exec;  // "@B@" stands for the bundle folder
  };
  const Case cases[] = {
      {"apps", "Exec=@B@/bin/corvexiaclientsos"},
      {"My Apps", "Exec=\"@B@/bin/corvexiaclientsos\""},
      {"Q \"d\" 'x' $HOME `id`", nullptr},
      {"$(touch pwned)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const DesktopSession session(false);
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    const std::string bundle = session.root() + "/" + c.folder + "/corvexiaclientsos";
    const std::string entry = bundle + "/corvexia.desktop";
    const std::string copy = session.desktop() + "/corvexia.desktop";

    // The mark is kept by path and would outlive a deleted file: none for these paths yet.
    for (const std::string& path : {entry, copy}) {
      write_file(path, "");
      EXPECT_FALSE(session.is_trusted(path)) << path;
      fs::remove(path);
    }
    fs::remove_all(session.root() + "/" + c.folder);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, session.desktop().c_str(), IN_CREATE | IN_DELETE), 0);
    const std::time_t started = std::time(nullptr);
    const ChildResult r = session.launch(kSampleLauncher, c.folder);
    const std::time_t ended = std::time(nullptr);
    EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "");

    const std::string text = read_file(entry);
    EXPECT_EQ(read_file(copy), text);
    if (c.want_exec != nullptr) {
      std::string want = c.want_exec;
      want.replace(want.find("@B@"), 3, bundle);
      EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("[PATH_TO_"), std::string::npos) << text;
    EXPECT_EQ(run_tool({"desktop-file-validate", entry, copy}, session.env()).output, "");
    for (const std::string& path :
         {entry, copy, bundle + "/bin/corvexiaclientsos", bundle + "/bin/corvexiaclient_desktop"}) {
      EXPECT_EQ(file_mode(path), 0775) << path;
    }
    EXPECT_TRUE(session.becomes_trusted(entry));
    EXPECT_TRUE(session.becomes_trusted(copy));
    // The marks of the other desktops: XFCE's is the SHA-256 of the file as it stands now.
    for (const std::string& path : {entry, copy}) {
      const std::string sum = run_tool({"sh", "-c", "sha256sum <\"$1\"", "sh", path}, session.env())
                                  .output.substr(0, 64);
      const std::map<std::string, std::string> want = {{"trusted", "true"},
                                                       {"xfce-exe-checksum", sum},
                                                       {"caja-trusted-launcher", "true"},
                                                       {"trust", "true"}};
      EXPECT_EQ(session.wait_for_marks(path, want), want) << path;
    }

    // A scratch folder of the run's drawn name came and went.
    const std::vector<std::string> events = desktop_test::folder_events(watch);
    ::close(watch);
    ASSERT_EQ(events.size(), 2u);
    const std::string scratch = events[0].substr(7);
    EXPECT_EQ(events[0], "create " + scratch);
    EXPECT_EQ(events[1], "delete " + scratch);
    EXPECT_EQ(scratch_names(started, ended).count(scratch), 1u) << scratch;

    // xdg-open handed exactly the bundle folder to the folder handler.
    EXPECT_EQ(wait_for_records(session.records(), "open", 1),
              (std::vector<std::vector<std::string>>{{bundle}}));

    // The desktop copy starts the client, which logs into the bundle. A client for another
    // machine starts by itself only through binfmt_misc, which is not there: under the emulator
    // the test starts the program that the entry names, as gio would.
    const ToolResult launched =
        under_emulator() ? run_tool(emulated({bundle + "/bin/corvexiaclientsos"}), session.env())
                         : run_tool({"gio", "launch", copy}, session.env());
    EXPECT_EQ(launched.status, 0) << launched.output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_file(bundle + "/log/client.log").empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(read_file(bundle + "/log/client.log").find("corvexiaclientsos started"),
              std::string::npos)
        << launched.output;

    // No part of any path ran as a command.
    for (const auto& f : fs::recursive_directory_iterator(session.root())) {
      EXPECT_NE(f.path().filename(), "pwned") << f.path();
    }
  }
}

// Each failure of the desktop steps prints its lines, and the launcher's last line names the
// failed step. Exit status 255, except where only background commands fail.
TEST_F(DesktopLaunchTest, FailureLines) {
  struct Prepared {
    std::string launcher;                // the launcher file to run
    std::vector<std::string> extra_env;  // added to the session's environment
  };
  struct Case {
    const char* name;
    const char* want_output;
    std::function<Prepared(const DesktopSession&)> prepare;
    // Checks what is left; may be empty.
    std::function<void(const DesktopSession&, const std::string& bundle)> check;
    Denial denial;
    int want_status;
  };
  const auto sample = [](const DesktopSession&) { return Prepared{kSampleLauncher, {}}; };
  const std::string earlier = "[Desktop Entry]\nName=entry of an earlier run\n";
  const auto keeps_earlier_entry = [earlier](const DesktopSession& s, const std::string&) {
    EXPECT_EQ(read_file(s.desktop() + "/corvexia.desktop"), earlier);
  };
  // A desktop entry of an earlier run, and a launcher packed by hand from a changed bundle.
  const auto over_earlier_entry = [earlier](const std::function<void(const std::string&)>& change) {
    return [earlier, change](const DesktopSession& s) {
      write_file(s.desktop() + "/corvexia.desktop", earlier);
      return Prepared{hand_packed_launcher(s.root(), change), {}};
    };
  };
  const Case cases[] = {
      {"scratch name on the desktop taken",
       "[ERROR] create desktop tmp directory failed\n[ERROR] restart nautilus failed\n"
       "[ERROR] generate desktop file failed\n",
       [](const DesktopSession& s) {
         // The second number drawn after seeding with the time of the launch, for any second
         // that the launch may start in.
         const std::time_t now = std::time(nullptr);
         for (const std::string& name : scratch_names(now, now + 30)) {
           write_file(s.desktop() + "/" + name + "/keep", "mine");
         }
         return Prepared{kSampleLauncher, {}};
       },
       [](const DesktopSession& s, const std::string&) {
         const std::time_t now = std::time(nullptr);
         for (const std::string& name : scratch_names(now - 60, now + 30)) {
           if (exists(s.desktop() + "/" + name)) {
             EXPECT_EQ(read_file(s.desktop() + "/" + name + "/keep"), "mine") << name;
           }
         }
       },
       Denial::kNone, 255},
      {"scratch folder not removable",
       "[ERROR] remove desktop tmp directory failed\n[ERROR] restart nautilus failed\n"
       "[ERROR] generate desktop file failed\n",
       sample, nullptr, Denial::kRmdir, 255},
      {"no process for a trust command",
       "[ERROR] fork error\n[ERROR] trust desktop file failed\n"
       "[ERROR] generate desktop file failed\n",
       sample, nullptr, Denial::kFork, 255},
      {"no shell: the background commands fail, the launch succeeds",
       "[ERROR] execv error\n[ERROR] execv error\n[ERROR] execv error\n", sample, nullptr,
       Denial::kShell, 0},
      {"desktop folder missing",
       "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n",
       [](const DesktopSession& s) {
         fs::remove_all(s.desktop());
         return Prepared{kSampleLauncher, {}};
       },
       [](const DesktopSession& s, const std::string&) { EXPECT_FALSE(exists(s.desktop())); },
       Denial::kNone, 255},
      {"gio missing from PATH: the launch succeeds, untrusted", "",
       [](const DesktopSession& s) {
         // Every program of /usr/bin but gio.
         const std::string bin = s.root() + "/bin-without-gio";
         fs::create_directories(bin);
         for (const auto& f : fs::directory_iterator("/usr/bin")) {
           if (f.path().filename() != "gio") {
             std::error_code ec;
             fs::create_symlink(f.path(), bin / f.path().filename(), ec);
           }
         }
         return Prepared{kSampleLauncher, {"PATH=" + bin}};
       },
       [](const DesktopSession& s, const std::string& bundle) {
         EXPECT_FALSE(s.is_trusted(bundle + "/corvexia.desktop"));
         EXPECT_FALSE(s.is_trusted(s.desktop() + "/corvexia.desktop"));
         EXPECT_EQ(file_mode(s.desktop() + "/corvexia.desktop"), 0775);
       },
       Denial::kNone, 0},
      {"bundle without bin/corvexiaclient_desktop", "[ERROR] chmod file failed\n",
       [](const DesktopSession& s) {
         return Prepared{hand_packed_launcher(s.root(),
                                              [](const std::string& bundle) {
                                                fs::remove(bundle + "/bin/corvexiaclient_desktop");
                                              }),
                         {}};
       },
       [](const DesktopSession& s, const std::string& bundle) {
         EXPECT_EQ(file_mode(bundle + "/corvexia.desktop"), 0775);
         EXPECT_EQ(file_mode(s.desktop() + "/corvexia.desktop"), 0775);
         EXPECT_EQ(file_mode(bundle + "/bin/corvexiaclientsos"), 0775);
       },
       Denial::kNone, 255},
      {"bundle without its template keeps the earlier desktop entry",
       "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n",
       over_earlier_entry(
           [](const std::string& bundle) { fs::remove(bundle + "/corvexia.desktop"); }),
       keeps_earlier_entry, Denial::kNone, 255},
      {"empty template keeps the earlier desktop entry",
       "[ERROR] read desktop file failed\n[ERROR] generate desktop file failed\n",
       over_earlier_entry(
           [](const std::string& bundle) { write_file(bundle + "/corvexia.desktop", ""); }),
       keeps_earlier_entry, Denial::kNone, 255},
      {"template without [PATH_TO_ICON] keeps the earlier desktop entry",
       "[ERROR] generate desktop file failed\n", over_earlier_entry([](const std::string& bundle) {
         write_file(bundle + "/corvexia.desktop",
                    "[Desktop Entry]\nType=Application\nName=X\nExec=[PATH_TO_BIN]\n");
       }),
       keeps_earlier_entry, Denial::kNone, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (under_emulator() && (c.denial == Denial::kFork || c.denial == Denial::kRmdir)) {
      // The denials are seccomp filters, which qemu-user does not install for its guests.
      std::cout << "under the emulator, without the row \"" << c.name << "\": no seccomp\n";
      continue;
    }
    const DesktopSession session(false);
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    const Prepared prepared = c.prepare(session);
    const ChildResult r = session.launch(prepared.launcher, "apps", c.denial, prepared.extra_env);
    if (!r.skip_reason.empty()) GTEST_SKIP() << r.skip_reason;
    EXPECT_EQ(r.exit_status, c.want_status) << r.errors;
    EXPECT_EQ(r.output, c.want_output);
    if (c.check) c.check(session, session.root() + "/apps/corvexiaclientsos");
  }
}

// The launch as a file manager runs it, with nautilus as the folder handler on an Xvfb
// display: a nautilus window titled with the bundle folder's name appears. Its screenshot is
// kept with the test output.
TEST_F(DesktopLaunchTest, OpensBundleFolderInNautilus) {
  const DesktopSession session(true);
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  if (run_tool({"sh", "-c", "command -v nautilus && command -v xdotool && command -v import"},
               session.env())
          .status != 0) {
    GTEST_SKIP() << "nautilus, xdotool or ImageMagick's import is not installed";
  }
  const ChildResult r = session.launch(kSampleLauncher, "My Apps");
  EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;

  std::string window;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (window.empty() && Clock::now() < deadline) {
    const ToolResult found =
        run_tool({"xdotool", "search", "--name", "^corvexiaclientsos$"}, session.env());
    if (found.status == 0) window = found.output.substr(0, found.output.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(window.empty()) << "no nautilus window titled corvexiaclientsos within 60 s";
  EXPECT_EQ(run_tool({"xdotool", "getwindowname", window}, session.env()).output,
            "corvexiaclientsos\n");

  // The window fills in the folder's content after it appears, with a spinner while it loads.
  const std::string shot = session.screenshot("nautilus-bundle-folder.png");
  std::cout << "screenshot of the opened bundle folder: " << shot << "\n";
}

// ---- other desktops ----------------------------------------------------------------------------

// A desktop whose own program shows the entry: double-clicked as a user would, it must start the
// client at once, without a dialog that asks whether the launcher is to be trusted.
struct OtherDesktop {
  const char* name;                   // also names the screenshot
  std::vector<std::string> programs;  // what must be installed
  std::vector<std::string> command;   // "{desktop}" stands for the desktop folder
  bool before_launch;  // it runs while the launch puts the entry there; else it starts after it
  const char* window;  // xdotool --name pattern of the window that shows the entry
  int x, y;            // the entry's icon in that window
};

void PrintTo(const OtherDesktop& desktop, std::ostream* out) { *out << desktop.name; }

// The windows with which these desktops ask before they start an untrusted launcher.
const char* const kTrustDialogs[] = {"Attention", "Untrusted application launcher", "Execute file"};

class OtherDesktopTest : public DesktopLaunchTest,
                         public ::testing::WithParamInterface<OtherDesktop> {};

// Each runs under xfwm4, XFCE's window manager, which xfdesktop needs to show its desktop
// window and which gives the others' windows and dialogs the same place every time.
TEST_P(OtherDesktopTest, DoubleClickStartsClientWithoutAsking) {
  const OtherDesktop& d = GetParam();
  if (under_emulator()) {
    GTEST_SKIP() << "the desktop starts the bundle's client by itself, and a program for another "
                    "machine starts by itself only through binfmt_misc, which is not there; the "
                    "entry files are the same for every machine";
  }
  const DesktopSession session(SessionOptions{true, false, d.name});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  std::vector<std::string> programs = d.programs;
  programs.insert(programs.end(), {"xfwm4", "xdotool", "import"});
  if (!session.have_programs(programs)) {
    GTEST_SKIP() << d.name << ", xfwm4, xdotool or ImageMagick's import is not installed";
  }
  // xfdesktop shows the special icons (home, file system, trash) first; without them the entry
  // has the first place.
  write_file(session.home() + "/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-desktop.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<channel name=\"xfce4-desktop\" version=\"1.0\">\n"
             "  <property name=\"desktop-icons\" type=\"empty\">\n"
             "    <property name=\"file-icons\" type=\"empty\">\n"
             "      <property name=\"show-home\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-filesystem\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-trash\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-removable\" type=\"bool\" value=\"false\"/>\n"
             "    </property>\n  </property>\n</channel>\n");
  session.start_program({"xfwm4", "--compositor=off"}, "xfwm4.log");
  ASSERT_FALSE(session.wait_for_window({"--name", "^[Xx]fwm4$"}, 30).empty())
      << "xfwm4 did not start";

  std::vector<std::string> command = d.command;
  for (std::string& arg : command) {
    if (arg == "{desktop}") arg = session.desktop();
  }
  if (d.before_launch) session.start_program(command, std::string(d.name) + ".log");
  const std::string bundle = session.root() + "/apps/corvexiaclientsos";
  const ChildResult r = session.launch(kSampleLauncher, "apps");
  ASSERT_EQ(r.exit_status, 0) << r.output << r.errors;
  if (!d.before_launch) session.start_program(command, std::string(d.name) + ".log");

  const std::string window = session.wait_for_window({"--onlyvisible", "--name", d.window}, 60);
  if (window.empty()) {
    std::string names;
    for (const std::string& name : session.visible_windows()) names += " [" + name + "]";
    FAIL() << "no window " << d.window << " within 60 s; visible:" << names << "; see "
           << session.screenshot(std::string("desktop-") + d.name + "-no-window.png", 1) << " and "
           << read_file(session.root() + "/" + d.name + ".log");
  }
  // The picture before the double-click also waits until the window shows its content.
  const std::string before =
      session.screenshot(std::string("desktop-") + d.name + "-before.png", 15);
  const ToolResult clicked =
      run_tool({"xdotool", "mousemove", "--window", window, std::to_string(d.x),
                std::to_string(d.y), "click", "--repeat", "2", "--delay", "100", "1"},
               session.env());
  ASSERT_EQ(clicked.status, 0) << clicked.output;

  // The client writes its log line when it starts; a dialog would come instead.
  const std::string log = bundle + "/log/client.log";
  std::vector<std::string> dialogs;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (read_file(log).empty() && dialogs.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& name : session.visible_windows()) {
      for (const char* dialog : kTrustDialogs) {
        if (name == dialog) dialogs.push_back(name);
      }
    }
  }
  const std::string shot = session.screenshot(std::string("desktop-") + d.name + ".png", 10);
  std::cout << d.name << ": before the double-click " << before << ", after it " << shot << "\n";
  EXPECT_EQ(dialogs, std::vector<std::string>{}) << "see " << shot;
  EXPECT_NE(read_file(log).find("corvexiaclientsos started"), std::string::npos)
      << "the client did not start; see " << shot;
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, OtherDesktopTest,
    ::testing::Values(
        // XFCE: the desktop itself; it hands the launch to thunar, which checks the checksum.
        OtherDesktop{"XFCE", {"xfdesktop", "thunar"}, {"xfdesktop"}, true, "^Desktop$", 70, 50},
        // MATE: caja's folder view of the desktop folder.
        OtherDesktop{"MATE",
                     {"caja"},
                     {"caja", "--no-desktop", "{desktop}"},
                     false,
                     "^My Desktop$",
                     240,
                     145},
        // LXQt: pcmanfm-qt reads the mark when it loads the folder, so it starts after the launch.
        OtherDesktop{
            "LXQt", {"pcmanfm-qt"}, {"pcmanfm-qt", "{desktop}"}, false, "^My Desktop$", 210, 165}),
    [](const ::testing::TestParamInfo<OtherDesktop>& info) {
      return std::string(info.param.name);
    });

// ---- the notice of a failed launch -------------------------------------------------------------

constexpr char kNotifyMatch[] =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";

// The string arguments of one Notify call as dbus-monitor prints it: app name, icon, summary and
// body.
using NotifyCall = std::vector<std::string>;

// The Notify calls that dbus-monitor wrote into `log` after its first `from` bytes.
std::vector<NotifyCall> notify_calls(const std::string& log, std::size_t from) {
  std::vector<NotifyCall> calls;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  static const std::string kString = "   string \"";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("member=Notify") != std::string::npos) {
      calls.emplace_back();
    } else if (!calls.empty() && line.rfind(kString, 0) == 0 && line.back() == '"') {
      calls.back().push_back(line.substr(kString.size(), line.size() - kString.size() - 1));
    }
  }
  return calls;
}

// `text` as a server that reads markup gets it: "&", "<" and ">" as entities.
std::string as_markup(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces every "@F@" in `text` by `folder`.
std::string with_folder(std::string text, const std::string& folder) {
  for (std::string::size_type at = text.find("@F@"); at != std::string::npos;
       at = text.find("@F@", at + folder.size())) {
    text.replace(at, 3, folder);
  }
  return text;
}

// Temporary archives at the names that launches started in the next seconds draw, as launches
// that are still running or that ended without cleaning up would leave them; gone again with
// this object.
class TakenTempNames {
 public:
  explicit TakenTempNames(bool locked) {
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : temp_archive_names(now, now + 20)) {
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;  // two seconds may draw the same name
      // A running launch holds an exclusive lock on its archive for as long as it runs.
      if (locked) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name;
      }
      files_.emplace_back(name, fd);
    }
  }
  TakenTempNames(const TakenTempNames&) = delete;
  TakenTempNames& operator=(const TakenTempNames&) = delete;
  ~TakenTempNames() {
    for (const auto& [name, fd] : files_) {
      ::unlink(name.c_str());
      ::close(fd);
    }
  }

 private:
  std::vector<std::pair<std::string, int>> files_;
};

// A session with a real notification daemon (dunst) on its display and dbus-monitor on its bus.
class NoticeSession {
 public:
  NoticeSession() {
    if (!session_.skip_reason().empty()) {
      skip_reason_ = session_.skip_reason();
      return;
    }
    if (!session_.have_programs({"dunst", "dunstctl", "dbus-monitor", "xdotool", "import"})) {
      skip_reason_ = "dunst, dbus-monitor, xdotool or ImageMagick's import is not installed";
      return;
    }
    session_.start_program({"dbus-monitor", "--session", kNotifyMatch}, "monitor.log");
    session_.start_program({"dunst"}, "dunst.log");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!daemon_ready() || monitor_log().empty()) {
      if (Clock::now() >= deadline) {
        skip_reason_ = "dunst did not take the notification service within 30 s: " +
                       read_file(session_.root() + "/dunst.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    reads_markup_ = call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.freedesktop.Notifications.GetCapabilities"})
                        .find("'body-markup'") != std::string::npos;
  }

  const DesktopSession& session() const { return session_; }
  const std::string& skip_reason() const { return skip_reason_; }
  std::string monitor_log() const { return read_file(session_.root() + "/monitor.log"); }
  /// A body text as the daemon gets it.
  std::string body(const std::string& text) const { return reads_markup_ ? as_markup(text) : text; }
  /// The number of notices the daemon shows now.
  int displayed() const {
    const ToolResult count = run_tool({"dunstctl", "count", "displayed"}, session_.env());
    return count.status == 0 ? std::atoi(count.output.c_str()) : -1;
  }
  void close_all() const { run_tool({"dunstctl", "close-all"}, session_.env()); }

  /// The Notify calls that the monitor logged after `from` bytes: waits up to 10 s for
  /// `expected` of them, and a second longer for any more.
  std::vector<NotifyCall> calls_after(std::size_t from, std::size_t expected) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (notify_calls(monitor_log(), from).size() < expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return notify_calls(monitor_log(), from);
  }

 private:
  std::string call(const std::vector<std::string>& dest_path_method) const {
    return run_tool({"gdbus", "call", "--session", "--dest", dest_path_method[0], "--object-path",
                     dest_path_method[1], "--method", dest_path_method[2]},
                    session_.env())
        .output;
  }
  bool daemon_ready() const {
    return run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                     "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"},
                    session_.env())
               .output.find("true") != std::string::npos;
  }

  DesktopSession session_{SessionOptions{true, false}};
  std::string skip_reason_;
  bool reads_markup_ = false;
};

// A failed launch shows exactly one notice on the desktop, from a real daemon: what failed, the
// path and the reason from the detail line, and what to do; a second start while the first
// still runs is told calmly that the installation is under way. A successful launch sends none.
TEST_F(DesktopLaunchTest, FailedLaunchShowsOneNotice) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  constexpr uid_t kNobody = 65534;

  struct Case {
    const char* name;  // also names the screenshot
    const char* folder;
    std::function<void(const std::string& folder)> prepare;
    uid_t user;
    int want_status;
    const char* want_output;  // "@F@" stands for the launcher's folder
    const char* want_icon;    // nullptr: no notice at all
    const char* want_summary;
    std::vector<std::string> want_in_body;
    Denial denial = Denial::kNone;
  };
  std::unique_ptr<TakenTempNames> taken;  // lives until the next case
  const Case cases[] = {
      {"success", "apps", nullptr, 0, 0, "", nullptr, nullptr, {}},
      {"file-in-the-way",
       "Tom & Jerry <apps>",
       [](const std::string& folder) { write_file(folder + "/corvexiaclientsos", "mine"); },
       0,
       255,
       "[ERROR] cannot write @F@/corvexiaclientsos: File exists\n[ERROR] unzip file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"\u201C@F@/corvexiaclientsos\u201D is in the way (File exists)", "Move or rename it"}},
      {"read-only-folder",
       "read-only",
       [&session](const std::string& folder) {
         // The other user must reach the launcher file and the bus socket.
         fs::permissions(session.root(), fs::perms(0755));
         fs::permissions(session.runtime_dir(), fs::perms(0711));
         fs::permissions(folder, fs::perms(0555));
       },
       kNobody,
       255,
       "[ERROR] cannot write @F@/corvexiaclientsos: Permission denied\n"
       "[ERROR] unzip file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"\u201C@F@/corvexiaclientsos\u201D cannot be written (Permission denied)",
        "Move the launcher file to a folder you can write to"}},
      {"already-under-way",
       "twice",
       [&taken](const std::string&) { taken = std::make_unique<TakenTempNames>(true); },
       0,
       255,
       "[ERROR] open targz file failed\n[ERROR] extract file failed\n",
       "dialog-information",
       "Corvexia is already being installed",
       {"started twice"}},
      {"temporary-name-left-behind",
       "left",
       [&taken](const std::string&) { taken = std::make_unique<TakenTempNames>(false); },
       0,
       255,
       "[ERROR] open targz file failed\n[ERROR] extract file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"The temporary file \u201C/tmp/corvexialite_", "is in the way (File exists)"}},
      // The sample's archive and the gzip stage's margin of a MiB need 2 MB; /tmp has half of one.
      {"tmp-too-small",
       "small-tmp",
       nullptr,
       0,
       255,
       "[ERROR] not enough room in /tmp: 2 MB needed, 0 MB free\n[ERROR] unzip file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"The temporary folder \u201C/tmp\u201D has 0 MB free, and installing Corvexia needs 2 MB "
        "there",
        "Free some space there"},
       Denial::kTmpRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = session.root() + "/" + c.folder;
    fs::create_directories(folder);
    if (c.prepare) c.prepare(folder);
    notices.close_all();
    const std::size_t from = notices.monitor_log().size();

    const ChildResult r = session.launch(kSampleLauncher, c.folder, c.denial, {}, c.user);
    taken.reset();
    if (!r.skip_reason.empty()) {
      std::cout << c.name << ": skipped: " << r.skip_reason << "\n";
      continue;
    }
    EXPECT_EQ(r.exit_status, c.want_status) << r.errors;
    EXPECT_EQ(r.output, with_folder(c.want_output, folder));

    const std::vector<NotifyCall> calls = notices.calls_after(from, c.want_icon ? 1 : 0);
    if (c.want_icon == nullptr) {
      EXPECT_EQ(calls.size(), 0u) << "a successful launch sends no notice";
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << "exactly one Notify call";
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "Corvexia");
    EXPECT_EQ(calls[0][1], c.want_icon);
    EXPECT_EQ(calls[0][2], c.want_summary);
    for (const std::string& part : c.want_in_body) {
      EXPECT_NE(calls[0][3].find(notices.body(with_folder(part, folder))), std::string::npos)
          << calls[0][3];
    }
    EXPECT_EQ(notices.displayed(), 1) << "dunst shows the notice";
    const std::string shot = session.screenshot(std::string("notice-") + c.name + ".png", 5);
    std::cout << c.name << ": " << calls[0][2] << " -- " << calls[0][3] << "\n  screenshot " << shot
              << "\n";
  }
}

// A relaunch while the client runs: where that still fails, the notice tells the user to close
// the client; where the update replaces the files whole, it succeeds and sends none.
TEST_F(DesktopLaunchTest, RelaunchWhileClientRunsNotice) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  std::size_t from = notices.monitor_log().size();
  ASSERT_EQ(session.launch(kSampleLauncher, "apps").exit_status, 0);
  EXPECT_EQ(notices.calls_after(from, 0).size(), 0u);

  // The client's standard output is a pipe filled to the brim, so the real sample client blocks
  // on its first line: it runs from its file for as long as the test wants.
  const std::string folder = session.root() + "/apps";
  const std::string client = folder + "/corvexiaclientsos/bin/corvexiaclientsos";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);  // the client's write blocks, it does not fail
  const pid_t pid = spawn({client}, session.env(), pipe_fds[1]);
  ::close(pipe_fds[1]);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_running(pid, client));
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the client runs";

  notices.close_all();
  from = notices.monitor_log().size();
  const ChildResult r = session.launch(kSampleLauncher, "apps");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the client ran all through the launch";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  if (r.exit_status == 0) {
    EXPECT_EQ(notices.calls_after(from, 0).size(), 0u) << "the update succeeded: no notice";
    return;
  }
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.output,
            "[ERROR] cannot write " + client + ": Text file busy\n[ERROR] unzip file failed\n");
  const std::vector<NotifyCall> calls = notices.calls_after(from, 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][2], "Installing Corvexia failed");
  EXPECT_NE(calls[0][3].find(notices.body("\u201C" + client + "\u201D is in use (Text file busy)")),
            std::string::npos)
      << calls[0][3];
  EXPECT_NE(calls[0][3].find("Close Corvexia"), std::string::npos) << calls[0][3];
  const std::string shot = session.screenshot("notice-client-running.png", 5);
  std::cout << "client running: " << calls[0][3] << "\n  screenshot " << shot << "\n";
}

// A listening Unix socket that never accepts a connection: a bus that never answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = fd_ >= 0 &&
                    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 16) == 0;
    EXPECT_TRUE(ok) << path << ": " << std::strerror(errno);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Without a session bus a failed launch ends as it always did, with its lines and status 255, and
// starts nothing for the notice; "$XDG_RUNTIME_DIR/bus" counts only when it is a socket. With a
// bus that accepts and never answers the launch ends just as well while the notice still waits:
// the launcher never waits on the bus.
TEST_F(DesktopLaunchTest, NoticeNeverHoldsUpTheLaunch) {
  const TempDir dir("cvx-nobus-");
  const std::string folder = dir.path() + "/apps";
  const std::string launcher = folder + "/corvexia-sample.run";
  fs::create_directories(folder);
  fs::copy_file(kSampleLauncher, launcher);
  write_file(folder + "/corvexiaclientsos", "in the way");
  const std::string records = dir.path() + "/records";
  const std::string tools = dir.path() + "/tools";
  fs::create_directories(records);
  desktop_test::write_recording_tool(tools + "/gdbus");
  const std::string want_output = "[ERROR] cannot write " + folder +
                                  "/corvexiaclientsos: File exists\n[ERROR] unzip file failed\n";
  const std::string marker = std::string(kMarker) + "=" + dir.path();
  const std::vector<std::string> base_env = {"HOME=" + dir.path(), "LANG=C.UTF-8",
                                             "RECORD_DIR=" + records, marker};

  struct Case {
    const char* name;
    const char* runtime_bus;  // what "$XDG_RUNTIME_DIR/bus" is; nullptr: no XDG_RUNTIME_DIR
    bool want_notice;
  };
  const Case cases[] = {
      {"neither variable", nullptr, false},
      {"runtime folder without a bus", "none", false},
      {"runtime folder whose bus is a plain file", "file", false},
      {"runtime folder with a bus socket", "socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    fs::create_directories(records);
    std::vector<std::string> env = base_env;
    env.push_back("PATH=" + tools + ":/usr/bin:/bin");
    std::unique_ptr<SilentSocket> socket;
    if (c.runtime_bus != nullptr) {
      const std::string runtime = dir.path() + "/run-" + c.runtime_bus;
      fs::create_directories(runtime);
      env.push_back("XDG_RUNTIME_DIR=" + runtime);
      if (std::string(c.runtime_bus) == "file") write_file(runtime + "/bus", "");
      if (std::string(c.runtime_bus) == "socket") {
        socket = std::make_unique<SilentSocket>(runtime + "/bus");
      }
    }
    const ProcessResult r = run_process({launcher}, env, dir.path());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, want_output);
    const auto calls = wait_for_records(records, "gdbus", 1, c.want_notice ? 10 : 1);
    if (!c.want_notice) {
      EXPECT_EQ(calls.size(), 0u) << "nothing is started without a bus";
      continue;
    }
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0][1], "call");
  }

  // The real gdbus, on a bus that never answers.
  if (!fs::exists("/usr/bin/gdbus")) GTEST_SKIP() << "gdbus (libglib2.0-bin) is not installed";
  desktop_test::become_subreaper();
  const std::string socket_path = dir.path() + "/silent-bus";
  const SilentSocket silent(socket_path);
  std::vector<std::string> env = base_env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path);
  const ProcessResult r = run_process({launcher}, env, dir.path());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, want_output);
  EXPECT_FALSE(processes_with(marker).empty())
      << "the notice still waits on the bus after the launcher has ended";
  for (const pid_t pid : processes_with(marker)) ::kill(pid, SIGKILL);
  desktop_test::reap_children(5);
}

}  // namespace
