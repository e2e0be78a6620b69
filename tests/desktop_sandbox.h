// desktop_sandbox.h -- shared by the desktop tests: a sandbox HOME, files, and calls or programs
// run in a child process whose standard output is kept, optionally with part of the system
// taken away (no new processes, no folder removal, no shell).
// SPDX-License-Identifier: MIT
#ifndef TESTS_DESKTOP_SANDBOX_H_
#define TESTS_DESKTOP_SANDBOX_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace desktop_test {

/// A fresh folder under "/tmp" (short, for socket paths), or under `base`, removed with all it
/// holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const std::string& base = "/tmp");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Whole content of the regular file `path`; empty when there is none or it cannot be read
/// (`ok` says which, if given).
std::string read_file(const std::string& path, bool* ok = nullptr);
/// Writes `content` to `path`, creating missing parents, and sets `mode`. Fails the test on error.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
/// Permission bits of `path`, or -1 when it does not exist.
int file_mode(const std::string& path);
bool exists(const std::string& path);

/// Writes an executable shell script at `path` that records how it was called ("$0", then each
/// argument, each followed by a zero byte) in a new file "$RECORD_DIR/<name of the script>.<pid>",
/// and then prints one line on standard output and one on standard error.
void write_recording_tool(const std::string& path);
/// The argument lists recorded by calls of the tool `name` in `record_dir`; waits up to
/// `timeout_s` seconds until at least `count` calls have finished.
std::vector<std::vector<std::string>> wait_for_records(const std::string& record_dir,
                                                       const std::string& name, std::size_t count,
                                                       int timeout_s = 10);

/// A sandbox for calling the desktop operations in this process: a fresh HOME whose
/// user-dirs.dirs names the desktop "My Desktop" (a blank in its name), and recording stand-ins
/// for `gio`, `xdg-open` and `update-desktop-database` first on PATH, so that no call reaches the
/// real desktop. The environment is set on construction (HOME, XDG_CONFIG_HOME, PATH, RECORD_DIR;
/// no XDG_DATA_HOME, so the menu is below HOME; no session bus, no display).
class DesktopSandbox {
 public:
  DesktopSandbox();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string desktop() const { return home() + "/My Desktop"; }
  /// The menu entry, below the default data folder.
  std::string menu_entry() const { return home() + "/.local/share/applications/corvexia.desktop"; }
  std::string records() const { return root() + "/records"; }
  std::string tools() const { return root() + "/tools"; }
  /// Makes a bundle folder `root()` + "/" + `folder` + "/corvexiaclientsos" holding the template
  /// `entry_template`, the two client programs (recording tools) and an icon; returns its path.
  std::string make_bundle(const std::string& folder, const std::string& entry_template) const;

 private:
  TempDir dir_{"corvexia-desktop-"};
};

/// The command that GLib reads from the desktop entry `path`, through the probe program `probe`
/// (glib_exec_probe). `status` gets the probe's exit status: 0 when GLib's desktop reader takes
/// the entry, 3 when only its key file reader does, 1 when GLib reads no command; -1 when the
/// probe did not run.
std::vector<std::string> glib_entry_command(const std::string& probe, const std::string& path,
                                            int* status);

/// The folder events queued on the inotify descriptor `watch` (non-blocking), in order, as
/// "create NAME" or "delete NAME"; events of files are left out.
std::vector<std::string> folder_events(int watch);

/// What a child is denied, through a seccomp filter or a private mount namespace. The denial
/// carries over to everything the child starts.
enum class Denial {
  kNone,
  kFork,   ///< fork/clone fail with EAGAIN
  kRmdir,  ///< removing a folder fails with EBUSY
  kShell,  ///< "/bin/sh" cannot be executed (needs root or user namespaces)
  /// "/tmp" is a tmpfs of kSmallTmpSize bytes of its own, in which only the working folder's top
  /// folder there is kept: room for a small temporary archive, not for what it unpacks to
  /// (needs root; the working folder must lie below "/tmp")
  kTmpRoom,
};

/// The size of the "/tmp" that Denial::kTmpRoom leaves: under one MB (10^6 bytes, as the launch
/// counts free room), and room for the sample's archive in every build (its programs are static,
/// some 650 KB packed).
constexpr std::size_t kSmallTmpSize = std::size_t{960} * 1024;

struct ChildResult {
  int exit_status = -1;     ///< WEXITSTATUS, or -1 when the child did not exit normally
  std::string output;       ///< everything written to the child's standard output
  std::string errors;       ///< everything written to its standard error
  std::string skip_reason;  ///< non-empty when the denial could not be set up
};

/// Runs `body` in a forked child in the folder `cwd`, with its standard output (and that of
/// the processes it starts) sent to a file, under `denial`. The child exits with `body`'s result
/// (so -1 gives 255). Waits for the child, then for every process it left behind, up to
/// `settle_s` seconds: the output is complete when it is read.
ChildResult run_in_child(const std::function<int()>& body, const std::string& cwd,
                         Denial denial = Denial::kNone, int settle_s = 10);

/// Makes this process the reaper of its orphaned descendants, so that background commands
/// started by the code under test end up as children that the tests can wait for.
void become_subreaper();
/// Waits for every child of this process, giving up after `timeout_s` seconds.
void reap_children(int timeout_s);

}  // namespace desktop_test

#endif  // TESTS_DESKTOP_SANDBOX_H_
