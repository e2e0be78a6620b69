// background.cc -- starts the desktop's outside tools (gio, xdg-open) through the shell, in
// child processes that are never waited for.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr int kExecFailedStatus = 127;  // the shell's own status for a command it cannot run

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

}  // namespace

int run_background_command(const std::string& command_line) {
  // The child starts with a copy of the stdio buffers; anything still in them would be
  // written twice when the child ends without exec, and output sent to a file or a pipe is
  // buffered.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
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

int open_bundle_folder(const std::string& bundle_dir) {
  return run_background_command("xdg-open " + shell_word(bundle_dir));
}
