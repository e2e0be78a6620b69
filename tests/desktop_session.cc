// desktop_session.cc -- private desktop sessions for the tests that run launcher files on a real
// desktop stack, and the tools that drive them.
// SPDX-License-Identifier: MIT
#include "tests/desktop_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"

namespace desktop_test {

// Runs launchers and desktop tools inside a private session made of a sandbox folder, an optional
// Xvfb display and a D-Bus session bus, and observes what they do. The DesktopSession constructor
// writes the sandbox files, then starts the display, the bus and a probe of gio's metadata, in
// that order, since the later steps use what the earlier ones put into env_. A step that fails
// leaves a skip reason and ends the construction. Processes are started through spawn() and found
// again by a marker in their environment, which is also how the destructor ends them.
// NoticeSession adds a notification daemon and a bus monitor, whose log notify_calls() parses.
const char* const kOutputDir = TEST_OUTPUT_DIR;
// Set to the sandbox root in the session's environment and inherited from there by what the
// session's programs start, so processes_with() finds them even after they have detached from
// their parent.
const char* const kSessionMarker = "CORVEXIA_TEST_SESSION";

namespace {

namespace fs = std::filesystem;

constexpr char kTrustedLine[] = "metadata::trusted: true";
// Narrows dbus-monitor to notification requests, which notify_calls() then splits into separate
// calls.
constexpr char kNotifyMatch[] =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";

// Becomes `user` (and the group of the same number) in a child about to exec; false on failure.
bool become_user(uid_t user) {
  // The order matters: once setuid() has given up root, the process may no longer change its
  // groups. User 0 stands for "stay as you are", not for a switch to root.
  return user == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0);
}

// Reads one line that a starting daemon writes on `fd` (its display or bus address); empty
// when none comes within `timeout_s` seconds.
std::string read_ready_line(int fd, int timeout_s) {
  std::string line;
  // One deadline for the whole line, so that a daemon writing it in small pieces cannot extend the
  // wait.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before poll(), because a negative timeout would make poll() wait without limit.
    if (left.count() <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupting signal leads back to the deadline check rather than to a
    // failure.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[256];
    const ssize_t n = ::read(fd, c, sizeof c);
    // End of file means that the writers closed the pipe before a full line came; a partial line
    // is dropped, as it might be a cut-off address.
    if (n <= 0) return std::string();
    line.append(c, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// True when an X server listens on the abstract socket of display `n` (Linux), in whichever
// mount namespace it runs.
bool abstract_x_socket_taken(int n) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);  // sun_path[0] = 0: abstract
  // The length is part of an abstract name, so it must cover the leading zero byte and the name,
  // and nothing after them. For display 20 the name has 18 characters, which gives 2 + 1 + 18 = 21
  // on Linux; passing the size of the whole structure would name a different socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // A connection succeeds only where a server is listening; a refused one counts as a free number.
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  ::close(fd);
  return taken;
}

// `text` as a server that reads markup gets it: "&", "<" and ">" as entities.
std::string as_markup(const std::string& text) {
  // Works on one character at a time, so the "&" of an entity just added is not escaped again. An
  // entity already present in `text` is escaped and so shows up literally.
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

}  // namespace

// Starts `argv` without waiting and returns its process ID, or -1 when the fork fails. Standard
// output and standard error both go to `out_fd`, and standard input is empty. Failures after the
// fork are reported there as text with exit status 127, so the caller sees them as output of the
// program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int keep_fd, uid_t user) {
  const std::vector<std::string> command = emulated(argv);
  std::vector<char*> args = c_strings(command);
  std::vector<char*> vars = c_strings(env);
  // Empties the stdio buffers first, so that the child does not start with a copy of text the
  // parent has yet to write.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(out_fd, STDERR_FILENO);
  // Closes what the child inherited, including the original `out_fd`, whose copies 1 and 2 stay
  // open. A long-lived daemon holding the write end of another call's pipe would keep that reader
  // from seeing the end of file. `keep_fd` is spared for the daemon's ready line; -1 matches no
  // descriptor.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) ::close(fd);
  }
  // Comes after the redirection, so that the message below reaches the caller's output.
  if (!become_user(user)) {
    std::fprintf(stderr, "cannot become user %u: %s\n", static_cast<unsigned>(user),
                 std::strerror(errno));
    ::_exit(127);
  }
  ::execvpe(args[0], args.data(), vars.data());
  // Reached only when the exec failed. execvpe() looks the program up on the PATH of the calling
  // process, not on the one in `env`, which takes effect once the program runs.
  std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

// Collects the merged output until the pipe closes, then the exit status, both under one deadline.
// `status` keeps its initial value when the pipe or fork fails, when a signal ends the tool, or
// when it is killed at the deadline; output read up to then is still returned.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int timeout_s, uid_t user) {
  ToolResult result;
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of programs started elsewhere; the copies that spawn() makes
  // with dup2() do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn(argv, env, pipe_fds[1], -1, user);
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
    // The end of file comes once the tool and whatever inherited its output have closed it, since
    // the parent gave up its own write end above.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (pid < 0) return result;
  int status = 0;
  for (;;) {
    // A tool may close its output and go on running, so this polls instead of blocking. It asks
    // before looking at the deadline: a tool that has exited while a background process held the
    // pipe open until the time ran out still gets its real status.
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

// Finds processes by a complete "NAME=value" entry in the environment they were started with, as
// /proc shows it.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    // This process is left out, because callers send signals to what is returned.
    if (pid == ::getpid()) continue;
    // A process that has ended, or whose environment may not be read, gives an empty string and so
    // does not match.
    const std::string environ = read_file(proc.path().string() + "/environ");
    for (std::size_t at = 0; at < environ.size();) {
      // Entries end with a zero byte; min() covers a last one without it. For "A=1", zero, "B=2",
      // zero, the entries start at 0 and 4, and the loop stops at 8.
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      // Compares the whole entry, so a sandbox root that is merely the beginning of another one
      // does not match.
      if (environ.compare(at, end - at, entry) == 0) {
        pids.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return pids;
}

// Tests the condition before the clock, so it is tried at least once even with a timeout of 0. The
// time `done` itself takes is not limited here.
bool wait_until(const std::function<bool()>& done, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Only root can switch users, so without root this gives 0, which become_user() and give_to_user()
// take as "change nothing".
uid_t ordinary_user() { return ::geteuid() == 0 ? kNobody : 0; }

std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& changes) {
  for (const std::string& entry : changes) {
    // The "=" belongs to the name compared, so that "PATH=" does not also remove "PATH_EXTRA=".
    // Each change must therefore hold a "=".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
              env.end());
    // Appended after the old entries of that name are gone, so the name occurs once, and the last
    // of several changes to it wins.
    env.push_back(entry);
  }
  return env;
}

// Builds a MIME database in `dir`/mime and returns an empty string, or the reason it could not be
// built. The rules tell little-endian ELF files apart by the type field at offset 16: 3, which
// position-independent programs share with libraries, is a shared library, and 2 is an executable.
std::string make_old_mime_database(const std::string& dir) {
  // The two rules as shared-mime-info 2.0's freedesktop.org.xml has them for little-endian files.
  write_file(dir + "/mime/packages/corvexia-old-elf.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"application/x-sharedlib\">\n"
             "    <comment>shared library</comment>\n"
             "    <magic priority=\"50\">\n"
             "      <match type=\"string\" value=\"\\177ELF\" offset=\"0\">\n"
             "        <match type=\"byte\" value=\"1\" offset=\"5\">\n"
             "          <match type=\"little16\" value=\"3\" offset=\"16\"/>\n"
             "        </match>\n"
             "      </match>\n"
             "    </magic>\n"
             "  </mime-type>\n"
             "  <mime-type type=\"application/x-executable\">\n"
             "    <comment>executable</comment>\n"
             "    <magic priority=\"40\">\n"
             "      <match type=\"string\" value=\"\\177ELF\" offset=\"0\">\n"
             "        <match type=\"byte\" value=\"1\" offset=\"5\">\n"
             "          <match type=\"little16\" value=\"2\" offset=\"16\"/>\n"
             "        </match>\n"
             "      </match>\n"
             "    </magic>\n"
             "  </mime-type>\n"
             "</mime-info>\n");
  const ToolResult built =
      run_tool({"update-mime-database", dir + "/mime"}, {"PATH=/usr/local/bin:/usr/bin:/bin"});
  // The cache file is checked as well as the exit status, since it is the result that the
  // database's readers need.
  if (built.status != 0 || !exists(dir + "/mime/mime.cache")) {
    return "update-mime-database (shared-mime-info) did not build the old database: " +
           built.output;
  }
  return "";
}

// Check the skip reason after construction: the steps below return early on failure, and the
// session is then incomplete.
DesktopSession::DesktopSession(const SessionOptions& options) : user_(options.user) {
  const std::string root = dir_.path();
  fs::create_directories(runtime_dir());
  // The base directory specification wants the runtime folder accessible to its owner alone.
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  fs::create_directories(desktop());
  fs::create_directories(records());
  write_file(home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n");
  // The folder handler: a recording program, or nautilus for the smoke test.
  write_file(tools() + "/record-open",
             "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$RECORD_DIR/open.part\"\n"
             "mv \"$RECORD_DIR/open.part\" \"$RECORD_DIR/open.$$\"\n",
             0755);
  // Makes the recording script a candidate for opening folders; the list written next decides
  // whether it or nautilus is the default. The script renames its finished file into place, so
  // that a reader does not meet half a record under the final name.
  write_file(data_home() + "/applications/corvexia-record-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Record open\nExec=" + tools() +
                 "/record-open %f\nMimeType=inode/directory;\nNoDisplay=true\n");
  write_file(
      home() + "/.config/mimeapps.list",
      std::string("[Default Applications]\ninode/directory=") +
          (options.nautilus ? "org.gnome.Nautilus.desktop" : "corvexia-record-open.desktop") +
          "\n");
  // Built from nothing instead of from the tester's environment, so the real session's bus and
  // display do not leak in. DISPLAY is missing here and is added by start_display().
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
      std::string(kSessionMarker) + "=" + root,
  };
  // Applied last, so that a test can override the entries above.
  env_ = with_env(env_, options.env);
  // gio's metadata needs gvfs on the bus; without it gio says "Setting attribute
  // metadata::trusted not supported".
  const std::string probe = root + "/probe";
  write_file(probe, "");
  // Must come before the daemons start, as they run as `user_` and write below the sandbox. Files
  // created later by this process need a handover of their own, as in start_bus().
  give_to_user(root);
  // Daemons that detach from their parent then become children of this process, and
  // reap_children() can collect them.
  become_subreaper();
  // The display goes first because the bus, and what is run later, takes DISPLAY from `env_`.
  if (options.display && !start_display()) return;
  if (!start_bus()) return;
  // Services that the bus starts on demand (the notification daemon, the file managers'
  // helpers) get the bus's environment, which must name the display they are to use.
  const ToolResult update =
      run({"dbus-update-activation-environment", "DISPLAY", "XDG_CURRENT_DESKTOP"});
  if (update.status != 0) {
    skip_reason_ = "dbus-update-activation-environment failed: " + update.output;
    return;
  }
  const ToolResult set = run({"gio", "set", probe, "metadata::trusted", "true"});
  // The mark is read back, so a session passes only if gio both stores it and returns it.
  if (set.status != 0 || !is_trusted(probe)) {
    skip_reason_ =
        "gio cannot mark a file trusted on this session bus (gvfs missing?): " + set.output;
  }
}

DesktopSession::~DesktopSession() {
  // SIGTERM first, so that the daemons end cleanly; whatever is left after 5 s is killed.
  const std::string mark = std::string(kSessionMarker) + "=" + dir_.path();
  // Each signal is followed by a wait of up to 5 s, which ends as soon as no marked process is
  // found. After a clean SIGTERM round the SIGKILL round finds nothing and ends at once.
  for (const int sig : {SIGTERM, SIGKILL}) {
    // Going by the marker also reaches services that the bus started on demand, which this process
    // never spawned.
    for (const pid_t pid : processes_with(mark)) ::kill(pid, sig);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!processes_with(mark).empty() && Clock::now() < deadline) {
      reap_children(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  reap_children(1);
}

// Hands over `path` and what lies below it. lchown() changes a link itself and not its target,
// which matters for the links to the system's service files in the bus folder.
void DesktopSession::give_to_user(const std::string& path) const {
  if (user_ == 0) return;
  std::error_code ec;
  ::lchown(path.c_str(), user_, user_);
  // Looks at the link rather than its target, so a link to a folder is not walked into.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& f : fs::recursive_directory_iterator(path, ec)) {
    ::lchown(f.path().c_str(), user_, user_);
  }
}

bool DesktopSession::is_trusted(const std::string& path) const {
  return run({"gio", "info", "-a", "metadata::trusted", path}).output.find(kTrustedLine) !=
         std::string::npos;
}

// Polls for up to 10 s, for marks that are set by a program still running in the background.
bool DesktopSession::becomes_trusted(const std::string& path) const {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!is_trusted(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Maps the names of the metadata marks of `path`, without their prefix, to their values. The line
// "  metadata::trusted: true" has a prefix of 12 characters and its colon at 19, which gives
// "trusted" and "true". Other lines of gio's output are skipped.
std::map<std::string, std::string> DesktopSession::marks(const std::string& path) const {
  static const std::string kPrefix = "  metadata::";
  std::map<std::string, std::string> found;
  std::istringstream lines(run({"gio", "info", "-a", "metadata::*", path}).output);
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type colon = line.find(": ", kPrefix.size());
    if (line.rfind(kPrefix, 0) != 0 || colon == std::string::npos) continue;
    found[line.substr(kPrefix.size(), colon - kPrefix.size())] = line.substr(colon + 2);
  }
  return found;
}

// Returns the marks last read, whether or not `want` was met, so that the caller can compare and
// show them. Marks beyond those in `want` do not prevent a match.
std::map<std::string, std::string> DesktopSession::wait_for_marks(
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

void DesktopSession::start_program(const std::vector<std::string>& argv,
                                   const std::string& log) const {
  const int fd =
      ::open((root() + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The log is opened by this process and inherited, so the program can write it even when it runs
  // as another user.
  spawn(argv, env_, fd, -1, user_);
  ::close(fd);
}

std::vector<pid_t> DesktopSession::programs_called(const std::string& name) const {
  std::vector<pid_t> found;
  for (const pid_t pid : processes_with(std::string(kSessionMarker) + "=" + root())) {
    // The kernel keeps the first 15 bytes of the command name, with a line end.
    const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    // Both sides are cut to 15 characters, as otherwise a longer name would never match. Programs
    // that share their first 15 characters are not told apart.
    if (comm.substr(0, comm.find('\n')) == name.substr(0, 15)) found.push_back(pid);
  }
  return found;
}

// Text for a failure message: the state of each such process, the kernel function it waits in and,
// where gdb is installed, its thread stacks.
std::string DesktopSession::describe_programs(const std::string& name) const {
  std::string text;
  for (const pid_t pid : programs_called(name)) {
    // The stacks without gdb's chatter: the thread lines and the frames.
    static const std::string kStacks =
        "command -v gdb >/dev/null && gdb -batch -nx -p \"$1\" "
        "-ex 'thread apply all bt 25' 2>&1 | grep '^\\(#\\|Thread\\)'";
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string status = read_file(proc + "/status");
    const std::string::size_type state = status.find("State:");
    if (state == std::string::npos) continue;  // it has ended in the meantime
    text += name + " " + std::to_string(pid) + ": " +
            status.substr(state, status.find('\n', state) - state) + ", waits in " +
            read_file(proc + "/wchan") + "\n";
    text += run_tool({"sh", "-c", kStacks, "sh", std::to_string(pid)}, env_, 60).output;
  }
  return text.empty() ? "no process " + name + "\n" : text;
}

// Kills without a chance to clean up, then waits up to 5 s for the processes to disappear,
// collecting ended children on the way.
void DesktopSession::end_programs(const std::string& name) const {
  for (const pid_t pid : programs_called(name)) ::kill(pid, SIGKILL);
  wait_until(
      [&] {
        reap_children(0);
        return programs_called(name).empty();
      },
      5);
}

bool DesktopSession::have_programs(const std::vector<std::string>& names) const {
  // Starting from "true" lets an empty list succeed. Two names give "true && command -v 'a' &&
  // command -v 'b'", which fails at the first one missing. Names are put in single quotes and must
  // not contain one.
  std::string script = "true";
  for (const std::string& name : names) script += " && command -v '" + name + "'";
  return run_tool({"sh", "-c", script}, env_).status == 0;
}

// Repeats the search until it finds a window and returns the first ID, or an empty string after
// `timeout_s` seconds. The search runs at least once.
std::string DesktopSession::wait_for_window(const std::vector<std::string>& args,
                                            int timeout_s) const {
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

std::vector<std::string> DesktopSession::visible_windows() const {
  std::vector<std::string> names;
  // The pattern "." matches windows with a non-empty name, and "%@" hands the whole list found to
  // getwindowname, which prints one name a line.
  std::istringstream lines(
      run_tool({"xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"}, env_)
          .output);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// `x` and `y` count from the window's top left corner, not the screen's.
ToolResult DesktopSession::double_click(const std::string& window, int x, int y) const {
  return run_tool({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                   "click", "--repeat", "2", "--delay", "100", "1"},
                  env_);
}

// Takes a picture every second until two in a row are equal, or `max_s` were taken, so that the
// result shows a window that has finished drawing. The path is returned even when no picture could
// be taken.
std::string DesktopSession::screenshot(const std::string& name, int max_s) const {
  fs::create_directories(kOutputDir);
  std::string shot = std::string(kOutputDir) + "/" + name;
  const std::string next = shot + ".next.png";
  fs::remove(shot);
  // Taken by the session's user, into the sandbox: the desktop's own screenshot service writes
  // the file as that user.
  const std::string taken_file = root() + "/screenshot.png";
  std::vector<std::string> argv = shot_command_;
  for (std::string& arg : argv) {
    if (arg == "{file}") arg = taken_file;
  }
  for (int i = 0; i < max_s; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Without this, a tool that claims success but writes nothing would pass off the previous
    // picture as a new one.
    fs::remove(taken_file);
    const ToolResult taken = run(argv);
    std::error_code ec;
    fs::copy_file(taken_file, next, fs::copy_options::overwrite_existing, ec);
    EXPECT_TRUE(taken.status == 0 && !ec) << taken.output;
    // A failed attempt is recorded as a test failure and ends the loop; an earlier picture stays
    // in place.
    if (taken.status != 0 || ec) break;
    // `compare` exits with 0 when no pixel differs. The first round has nothing to compare with
    // and just keeps its picture.
    if (exists(shot) &&
        run_tool({"compare", "-metric", "AE", shot, next, "null:"}, env_).status == 0) {
      break;
    }
    // The newer picture becomes the one that the next round is compared with.
    fs::rename(next, shot);
  }
  fs::remove(next);
  fs::remove(taken_file);
  return shot;
}

// Copies the launcher into `folder` below the sandbox root and runs the copy from the home folder,
// as `user` or, when that is 0, as the session's user. Exit status 125 means that the user could
// not be changed and 126 that the copy could not be executed, unless the launcher itself returns
// those numbers.
ChildResult DesktopSession::launch(const std::string& launcher, const std::string& folder,
                                   Denial denial, const std::vector<std::string>& extra_env,
                                   uid_t user) const {
  const uid_t as = user != 0 ? user : user_;
  const std::string target = root() + "/" + folder + "/corvexia-sample.run";
  fs::create_directories(fs::path(target).parent_path());
  std::error_code ec;
  fs::copy_file(launcher, target, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  fs::permissions(target, fs::perms(0755), ec);
  // Hands over from the first part of `folder` down, since the parents were created just now as
  // well: "a/b" hands over "a" and its content. Without a slash the whole name is used.
  if (user_ != 0) give_to_user(root() + "/" + folder.substr(0, folder.find('/')));
  const std::vector<std::string> env = with_env(env_, extra_env);
  const std::vector<std::string> command = emulated({target});
  return run_in_child(
      [&] {
        if (!become_user(as)) return 125;
        std::vector<char*> vars = c_strings(env);
        std::vector<char*> args = c_strings(command);
        ::execve(args[0], args.data(), vars.data());
        return 126;
      },
      home(), denial, 30);
}

// Starts a daemon that reports readiness by writing a line to a descriptor given on its command
// line, and returns that line, or an empty string if none came. The daemon is left running.
std::string DesktopSession::start_daemon(std::vector<std::string> argv, int timeout_s) const {
  int fds[2];
  // Plain pipe() without close-on-exec, because the write end must survive the exec under the
  // number put into the arguments. spawn() closes the read end in the child.
  if (::pipe(fds) != 0) return std::string();
  for (std::string& arg : argv) {
    const std::string::size_type at = arg.find("{fd}");
    // With descriptor 7, "--print-address={fd}" becomes "--print-address=7".
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  }
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn(argv, env_, null_fd, fds[1], user_);
  ::close(null_fd);
  ::close(fds[1]);
  // This process has closed its write end by now, so a daemon that exits early shows up as end of
  // file and not as a full timeout.
  std::string line = read_ready_line(fds[0], timeout_s);
  ::close(fds[0]);
  return line;
}

bool DesktopSession::start_display() {
  // Xvfb picks a free number by the lock files in /tmp alone, but X clients try the display's
  // abstract socket first, which lives in the network namespace: tests that run with a private
  // /tmp (as concurrent runs on one machine do) would all pick :0, and the clients of one would
  // reach the display of another. So the number is chosen here, free by both.
  // Each session of a test program takes a number of its own, never one that an earlier session
  // had: what that session's programs left behind must not meet the next one's.
  constexpr int kFirstDisplay = 20;
  constexpr int kLastDisplay = 600;
  static int sessions_started = 0;
  // The process ID spreads concurrent test programs over 100 starting points, and each further
  // session starts 4 higher. Process 12345 begins at 20 + 45 = 65, its second session at 69.
  const int first = kFirstDisplay + static_cast<int>(::getpid() % 100) + 4 * sessions_started++;
  for (int n = first; n <= kLastDisplay; ++n) {
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") || abstract_x_socket_taken(n)) continue;
    const std::string number = start_daemon({"Xvfb", ":" + std::to_string(n), "-displayfd", "{fd}",
                                             "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (number.empty()) continue;  // taken in the meantime
    display_ = ":" + number;
    // Later programs of the session see the display through this entry.
    env_.push_back("DISPLAY=" + display_);
    return true;
  }
  skip_reason_ = "Xvfb did not start (is the xvfb package installed?)";
  return false;
}

// A session bus that starts the system's session services except the file indexer, which
// would crawl the sandbox at the cost of time and CPU while nothing here needs it, and the
// disk volume monitor, which looks for udisks on a system bus that the sandbox does not have:
// a file manager that starts it at times waits on it for minutes before it shows a window.
bool DesktopSession::start_bus() {
  const std::string services = root() + "/bus-services";
  fs::create_directories(services);
  std::error_code ec;
  for (const auto& f : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
    const std::string name = f.path().filename().string();
    // The bus is shown a folder of links, so that services can be left out by name without
    // touching the system's own folder.
    if (name.find("Tracker") == std::string::npos &&
        name.find("VolumeMonitor") == std::string::npos) {
      fs::create_symlink(f.path(), services / f.path().filename(), ec);
    }
  }
  write_file(root() + "/bus.conf",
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
  // The folder was made after the constructor's handover of the root, so it needs its own.
  give_to_user(services);
  // The address on the command line overrides the listen entry of the configuration and equals
  // DBUS_SESSION_BUS_ADDRESS in `env_`. With --nofork the bus stays the process that was spawned.
  const std::string address =
      start_daemon({"dbus-daemon", "--config-file=" + root() + "/bus.conf", "--nofork",
                    "--address=unix:path=" + runtime_dir() + "/bus", "--print-address={fd}"});
  if (address.empty()) {
    skip_reason_ = "no session bus: dbus-daemon did not start (is the dbus package installed?)";
    return false;
  }
  return true;
}

// Turns dbus-monitor's text into one list of strings per Notify call, reading from byte `from` of
// the log.
std::vector<NotifyCall> notify_calls(const std::string& log, std::size_t from) {
  std::vector<NotifyCall> calls;
  // The limit matters because substr() throws when the start lies beyond the end.
  std::istringstream lines(log.substr(std::min(from, log.size())));
  // Three blanks are the indentation of a call's direct arguments; strings inside arrays, such as
  // the actions, are indented further and are skipped.
  static const std::string kString = "   string \"";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("member=Notify") != std::string::npos) {
      calls.emplace_back();
    } else if (!calls.empty() && line.rfind(kString, 0) == 0 && line.back() == '"') {
      // Strips the prefix of 11 characters and the closing quote: a line of 17 characters holding
      // "Hello" gives 17 - 11 - 1 = 5.
      calls.back().push_back(line.substr(kString.size(), line.size() - kString.size() - 1));
    }
  }
  return calls;
}

NoticeSession::NoticeSession(const SessionOptions& options) : session_(options) {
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
  // Both must be up before a test sends anything: the daemon owns its bus name, and the monitor
  // has written its first output, which shows that it is connected.
  while (!daemon_ready() || monitor_log().empty()) {
    if (Clock::now() >= deadline) {
      skip_reason_ = "dunst did not take the notification service within 30 s: " +
                     read_file(session_.root() + "/dunst.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Decides whether body() escapes the text, as a server with this capability reads the body as
  // markup.
  reads_markup_ = call({"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications.GetCapabilities"})
                      .find("'body-markup'") != std::string::npos;
}

std::string NoticeSession::monitor_log() const {
  return read_file(session_.root() + "/monitor.log");
}

std::string NoticeSession::body(const std::string& text) const {
  return reads_markup_ ? as_markup(text) : text;
}

// -1 keeps a failed query apart from a count of 0.
int NoticeSession::displayed() const {
  const ToolResult count = session_.run({"dunstctl", "count", "displayed"});
  return count.status == 0 ? std::atoi(count.output.c_str()) : -1;
}

void NoticeSession::close_all() const { session_.run({"dunstctl", "close-all"}); }

// Waits up to 10 s for `expected` calls recorded after byte `from` of the log, and returns what is
// there, be it fewer or more.
std::vector<NotifyCall> NoticeSession::calls_after(std::size_t from, std::size_t expected) const {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (notify_calls(monitor_log(), from).size() < expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more second lets surplus calls arrive, so that a test can notice a notification sent
  // twice.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return notify_calls(monitor_log(), from);
}

// Takes exactly three strings, the destination, the object path and the method, and passes no
// arguments to the method. On failure the result is gdbus's error text.
std::string NoticeSession::call(const std::vector<std::string>& dest_path_method) const {
  return session_
      .run({"gdbus", "call", "--session", "--dest", dest_path_method[0], "--object-path",
            dest_path_method[1], "--method", dest_path_method[2]})
      .output;
}

// Asks the bus itself who owns the name. A call to the notification service could make the bus
// start one on demand, while this question does not.
bool NoticeSession::daemon_ready() const {
  return session_
             .run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                   "org.freedesktop.Notifications"})
             .output.find("true") != std::string::npos;
}

}  // namespace desktop_test
