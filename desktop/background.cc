// background.cc -- starts the desktop's outside tools (gio, xdg-open, gdbus) in child processes
// that are never waited for.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "desktop/quiet_child.h"
#include "fileio/file_io.h"
#include "launch_state/launch_state.h"

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr int kExecFailedStatus = 127;    // the shell's own status for a command it cannot run
constexpr int kFallbackMaxFd = 65536;     // where close_range is missing and no limit is known
constexpr int kToolDeadlineSeconds = 10;  // for a tool that is waited for: gio, the menu cache

// `path` as one shell word: within double quotes, where only " \ $ and ` keep a meaning, each
// of them escaped. Whatever the path holds, no part of it is run and the tool gets it unchanged.
std::string shell_word(const std::string& path) {
  std::string word = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') word += '\\';
    word += c;
  }
  word += '"';
  return word;
}

// Closes every descriptor from `first` on: close_range, or one by one on a kernel before 5.9.
void close_from(int first) {
  if (::close_range(static_cast<unsigned>(first), UINT_MAX, 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < kFallbackMaxFd ? static_cast<int>(limit) : kFallbackMaxFd;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// Runs `argv` in a quiet child and waits for it, killing it after `deadline_s` seconds. Returns
// its exit status, or -1 when it did not start or did not end by itself.
int run_quietly_and_wait(const std::vector<std::string>& argv, int deadline_s);

}  // namespace

void quiet_child() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
  }
  close_from(STDERR_FILENO + 1);
}

pid_t start_quiet_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execvp() takes non-const strings but changes none of them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child leaves by exec or _exit, so the stdio buffers it copied are never written twice.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  quiet_child();
  ::execvp(args[0], args.data());
  ::_exit(kExecFailedStatus);
}

namespace {

int run_quietly_and_wait(const std::vector<std::string>& argv, int deadline_s) {
  const pid_t pid = start_quiet_process(argv);
  if (pid < 0) return -1;
  // Polled, so that a tool that hangs (a metadata service that never answers) is ended in time.
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (waited_ms >= deadline_s * 1000) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    ::usleep(20 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_background_command(const std::string& command_line) {
  // The child starts with a copy of the stdio buffers; anything still in them would be
  // written twice when the child ends without exec, and output sent to a file or a pipe is
  // buffered.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    note_launch_failure(std::string(), errno);
    std::puts("[ERROR] fork error");
    return -1;
  }
  if (pid > 0) return 0;

  // The child. execv() takes a non-const vector but changes neither it nor the strings.
  char* const argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"),
                        const_cast<char*>(command_line.c_str()), nullptr};
  ::execv(kShell, argv);
  std::puts("[ERROR] execv error");
  std::fflush(stdout);
  // _exit: no atexit handlers and no second flush of anything the launcher owns.
  ::_exit(kExecFailedStatus);
}

int trust_desktop_file(const std::string& file_path) {
  return run_background_command("gio set " + shell_word(file_path) +
                                " \"metadata::trusted\" true >/dev/null 2>&1");
}

int mark_trusted_for_other_desktops(const std::string& file_path) {
  const std::string word = shell_word(file_path);
  // XFCE trusts a launcher whose checksum mark is the SHA-256 of its content as it stands, so the
  // sum is taken here, from the file as it is now, not from what the launcher meant to write.
  // sha256sum reads standard input: its output then holds no file name, which it would escape.
  const auto set_mark = [&word](const char* mark, const std::string& value) {
    return "gio set -t string " + word + " metadata::" + mark + " " + value;
  };
  const std::string command =
      "sum=$(sha256sum <" + word + ") && " + set_mark("xfce-exe-checksum", "\"${sum%% *}\"") +
      "; " + set_mark("caja-trusted-launcher", "true") + "; " + set_mark("trust", "true");
  return start_quiet_process({kShell, "-c", command}) > 0 ? 0 : -1;
}

int untrust_desktop_file(const std::string& file_path) {
  // The marks of trust_desktop_file and mark_trusted_for_other_desktops.
  std::string command;
  for (const char* mark : {"trusted", "xfce-exe-checksum", "caja-trusted-launcher", "trust"}) {
    if (!command.empty()) command += " && ";
    command += std::string("gio set -t unset ") + shell_word(file_path) + " metadata::" + mark;
  }
  return run_quietly_and_wait({kShell, "-c", command}, kToolDeadlineSeconds) == 0 ? 0 : -1;
}

int refresh_menu_cache(const std::string& folder) {
  return run_quietly_and_wait({"update-desktop-database", "-q", folder}, kToolDeadlineSeconds) == 0
             ? 0
             : -1;
}

int open_bundle_folder(const std::string& bundle_dir) {
  return run_background_command("xdg-open " + shell_word(bundle_dir));
}
