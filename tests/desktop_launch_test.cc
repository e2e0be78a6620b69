// desktop_launch_test.cc -- whole launches of packed launcher files on a real desktop stack: a
// private session bus with gvfs's metadata daemon, xdg-open in GNOME mode with a recording
// folder handler, and, for one smoke test, nautilus on an Xvfb display.
// SPDX-License-Identifier: MIT
//
// Every process of a session carries the variable CORVEXIA_TEST_SESSION in its environment;
// daemons that the bus starts are re-parented away from us, so the session ends them by PID,
// found through /proc. The test process is a child subreaper and waits for what it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
#include <set>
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
  std::vector<char*> args = c_strings(argv);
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

// A private desktop session in a fresh sandbox under /tmp (socket paths are limited to 107
// bytes): HOME with its own user-dirs.dirs and a desktop folder with a blank in its name,
// XDG folders, a session bus with gvfs, and optionally an Xvfb display. skip_reason() says why
// the session could not start; the destructor ends every process of the session.
class DesktopSession {
 public:
  explicit DesktopSession(bool with_display) {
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
    write_file(home() + "/.config/mimeapps.list",
               std::string("[Default Applications]\ninode/directory=") +
                   (with_display ? "org.gnome.Nautilus.desktop" : "corvexia-record-open.desktop") +
                   "\n");
    env_ = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home(),
        "XDG_CONFIG_HOME=" + home() + "/.config",
        "XDG_DATA_HOME=" + data_home(),
        "XDG_CACHE_HOME=" + home() + "/.cache",
        "XDG_RUNTIME_DIR=" + runtime_dir(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir() + "/bus",
        "XDG_CURRENT_DESKTOP=GNOME",
        "LANG=C.UTF-8",
        // Without an accessibility bus of a real session, nautilus would wait on one before it
        // shows a folder's content.
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "RECORD_DIR=" + records(),
        std::string(kMarker) + "=" + root,
    };
    desktop_test::become_subreaper();
    if (with_display && !start_display()) return;
    if (!start_bus()) return;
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

  /// Copies `launcher` into `folder` (below the sandbox, created) and runs it there as a file
  /// manager would: no arguments, the session's environment, started from HOME. Waits until
  /// the launcher and every command it started have ended.
  ChildResult launch(const std::string& launcher, const std::string& folder,
                     Denial denial = Denial::kNone,
                     const std::vector<std::string>& extra_env = {}) const {
    const std::string target = root() + "/" + folder + "/corvexia-sample.run";
    fs::create_directories(fs::path(target).parent_path());
    std::error_code ec;
    fs::copy_file(launcher, target, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::permissions(target, fs::perms(0755), ec);
    std::vector<std::string> env = env_;
    for (const std::string& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                env.end());
      env.push_back(entry);
    }
    return run_in_child(
        [&] {
          std::vector<char*> vars = c_strings(env);
          char* const argv[] = {const_cast<char*>(target.c_str()), nullptr};
          ::execve(target.c_str(), argv, vars.data());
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
  // would crawl the sandbox at the cost of time and CPU while nothing here needs it.
  bool start_bus() {
    const std::string services = root() + "/bus-services";
    fs::create_directories(services);
    std::error_code ec;
    for (const auto& f : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
      if (f.path().filename().string().find("Tracker") == std::string::npos) {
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
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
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

    // The desktop copy starts the client, which logs into the bundle.
    const ToolResult launched = run_tool({"gio", "launch", copy}, session.env());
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

  // The window fills in the folder's content after it appears, with a spinner while it loads:
  // the picture, which is for people to look at, is kept once two screenshots a second apart
  // are the same (at most 30 s).
  fs::create_directories(kOutputDir);
  const std::string shot = std::string(kOutputDir) + "/nautilus-bundle-folder.png";
  const std::string next = std::string(kOutputDir) + "/next.png";
  fs::remove(shot);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ToolResult taken = run_tool({"import", "-window", "root", next}, session.env());
    ASSERT_EQ(taken.status, 0) << taken.output;
    if (exists(shot) &&
        run_tool({"compare", "-metric", "AE", shot, next, "null:"}, session.env()).status == 0) {
      break;
    }
    fs::rename(next, shot);
  }
  fs::remove(next);
  std::cout << "screenshot of the opened bundle folder: " << shot << "\n";
}

}  // namespace
