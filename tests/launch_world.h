// launch_world.h -- a sandbox for whole launches under faults, in a private mount namespace, and
// the checks of what a launch made and left there.
// SPDX-License-Identifier: MIT
//
// Shared by the tests that run the sample launcher file under faults (the payload's copy-out,
// the temporary archive, the launch lock, the staging of the new tree, the whole launch). Each
// World needs root: "/tmp" is a small tmpfs of its own, so that what a launch leaves there is
// seen exactly and "/tmp full" is a real full file system, and the sandbox (home, desktop, the
// launchers' folders) is a second tmpfs mounted at kWork below it. Tests print a row
// "| fault | what the launcher printed | what was left | relaunch |" for each case.
#ifndef TESTS_LAUNCH_WORLD_H_
#define TESTS_LAUNCH_WORLD_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline constexpr char kWork[] = "/tmp/corvexia-reliability";  // the sandbox's own tmpfs
// The private "/tmp": room for two launches of the sample at once (a stopped one keeps its
// archive and ".tar" while another runs), each with the gzip stage's margin of a MiB.
inline constexpr std::size_t kTmpSize = std::size_t{8} << 20;
// Eight launcher files and their bundles: a sanitizer build's launcher file is some 30 MB, and its
// bundle holds the bundle's own program, some 9 MB more. A tmpfs takes memory only as it fills.
inline constexpr std::size_t kWorkSize = std::size_t{1} << 30;
inline constexpr std::size_t kPage = 4096;  // tmpfs counts whole pages
inline constexpr char kLauncherName[] = "corvexia-sample.run";

std::string replace_all(std::string text, const std::string& from, const std::string& to);

std::string join(const std::vector<std::string>& items, const char* separator = ", ");

/// The launcher's output as one table cell: its lines joined by " / ".
std::string one_line(const std::string& out);

/// The contents of `path`, or nullopt when it is not a regular file.
std::optional<std::string> file_if_any(const std::string& path);

/// The permission bits of `path` (followed), or -1.
int mode_of(const std::string& path);

/// The hidden names below `dir` under which files and trees are written before they take their
/// place; after any launch, none may be left.
std::vector<std::string> hidden_names(const std::string& dir);

/// The files below `dir` under their hidden names while they are written (where there are no
/// nameless files).
std::vector<std::string> partial_names(const std::string& dir);

/// The names whose content differs between two trees, or that only one of them has.
std::vector<std::string> differing_names(const std::map<std::string, std::string>& a,
                                         const std::map<std::string, std::string>& b);

/// The inode of `path` (not followed), or 0 when there is nothing of that name.
ino_t inode_of(const std::string& path);

/// Prints the row "| fault | printed | left | yes/NO |".
void print_row(const std::string& fault, const std::string& printed, const std::string& left,
               bool relaunched);

/// What the sample template becomes in the bundle folder `bundle`.
std::string filled_template(const std::string& bundle);

/// A bundle folder compared with the sample bundle, file by file.
struct BundleState {
  bool exists = false;
  std::size_t expected = 0;  // files and folders of the sample, its template aside
  std::size_t right = 0;
  std::vector<std::string> missing, empty, cut, wrong, extra;
  std::string entry;  // the template: "filled", "as packed", "empty", "missing" or "changed"
  bool complete() const {
    return exists && missing.empty() && empty.empty() && cut.empty() && wrong.empty();
  }
};

BundleState inspect_bundle(const std::string& bundle);

/// A BundleState in words, for a table cell or a failure message.
std::string describe(const BundleState& s);

/// One sandbox in a private mount namespace, gone with everything in it when the object goes.
/// "/tmp" holds only kWork and the user's own files, so anything else there is a launch's.
class World {
 public:
  World();

  const std::string& skip_reason() const { return skip_reason_; }
  std::string folder(const std::string& name) const { return std::string(kWork) + "/" + name; }
  std::string apps() const { return folder("apps"); }
  std::string bundle() const { return apps() + "/corvexiaclientsos"; }
  std::string launcher() const { return apps() + "/" + kLauncherName; }
  const std::string& home() const { return sandbox_->home; }
  const std::string& desktop() const { return sandbox_->desktop; }
  std::string desktop_entry() const { return desktop() + "/corvexia.desktop"; }
  std::string menu_entry() const { return home() + "/.local/share/applications/corvexia.desktop"; }
  const std::vector<std::string>& env() const { return sandbox_->env; }

  /// Copies `source` into the folder `name` below kWork (created) as kLauncherName; returns it.
  std::string place_launcher(const std::string& name, const std::string& source = SAMPLE_LAUNCHER);

  std::string opened_log() const { return folder("opened-folders.log"); }

  /// Waits (up to ten seconds: the launcher does not wait for its background commands) until
  /// the folder handler has been asked to open `dir`; returns whether it was.
  bool wait_for_opened(const std::string& dir) const;

  /// Runs `launcher` as a file manager would: no arguments, started from the home folder.
  ProcessResult run(const std::string& launcher) const {
    return run_process({launcher}, env(), home());
  }

  /// Writes a file of the user's that no launch may change.
  void add_user_file(const std::string& path, const std::string& content);

  /// Fills the file system of `dir` with a file of the user's until exactly `leave` bytes (whole
  /// pages) are free.
  void fill(const std::string& dir, std::size_t leave);

  /// Moves the user's folder `from` to `to`, with the files of the user's in it.
  void move_user_folder(const std::string& from, const std::string& to);

  void expect_user_files_intact() const;

  /// What is in "/tmp" besides the sandbox and the user's files.
  std::vector<std::string> tmp_leftovers() const;

  /// Waits until a launch started now draws a temporary name that nothing in "/tmp" has (a
  /// killed launch leaves its files, which would fail a launch in the same second).
  void wait_for_free_name() const;

 private:
  mount_test::PrivateMounts mounts_;  // first in, last out: everything below lives inside it
  std::string skip_reason_;
  std::unique_ptr<LaunchSandbox> sandbox_;
  std::map<std::string, std::string> user_files_;
};

/// The checks after a launch that must have succeeded: the complete bundle, byte for byte, its
/// entry filled and on the desktop, the launch files executable, nothing in /tmp, the user's
/// files as they were. Returns whether all of them held.
bool expect_complete_launch(const World& w, const std::string& bundle,
                            const std::set<std::string>& allowed_extra = {});

/// What a failed launch left: in /tmp, of the bundle, on the desktop.
std::string describe_left(const World& w, const std::optional<std::string>& earlier_entry);

/// What is there before the faulty launch.
enum class Before {
  kNothing,  // a first launch
  // A good launch first: an earlier bundle and desktop entry, and a log file of the user's in
  // the bundle and a note on the desktop, none of which the faulty launch may harm.
  kEarlierLaunch,
  kEarlierLaunchUntouched,  // as above, and the fault keeps the bundle from being written at all
};

/// One fault of the table: set up, launched, checked, mended, launched again.
struct FaultCase {
  const char* name;
  Before before;
  std::function<void(World&)> break_it;  // may replace the launcher file
  const char* want_out;                  // "@A@" stands for the launcher's folder
  std::function<void(World&)> check_left;
  std::function<void(World&)> mend;               // sound conditions, the launcher file as shipped
  std::function<void(World&)> prepare = nullptr;  // before anything is launched
  // What was left, where the description against the sample bundle would mislead.
  std::function<std::string(World&)> describe_left = nullptr;
  // The faulty launch runs through this program (its argv before the launcher's), when given.
  std::vector<std::string> run_through = {};
};

/// The launcher's output as `want` describes it: "@A@" stands for the launcher's folder, "@T@"
/// for the temporary archive's name without ".tar.gz" (drawn from the clock), "@MB@" for a count
/// of megabytes, "@ANY@" for the rest of a path.
bool output_matches(const std::string& out, const std::string& want, const World& w);

/// Runs one fault of a table in a World of its own: set up, launched, checked, mended, launched
/// again; prints its row.
void run_fault(const FaultCase& c);

/// Expects the World's bundle folder complete (or not) with its template as `entry` says.
void expect_bundle(const World& w, bool complete, const char* entry);

/// Gives the tmpfs on `dir` kWorkSize bytes.
void grow_tmpfs(const std::string& dir);

/// Replaces the launcher file by one packed by hand from the sample bundle as `change` leaves it.
std::function<void(World&)> payload_where(const std::function<void(const std::string&)>& change);

/// Puts the sample launcher file, as shipped, back in the World's "apps" folder.
void restore_launcher(World& w);

/// The next version of the sample bundle: README, skin and both programs changed (the programs
/// still run: an ELF file may end in bytes that nothing loads), and a font of 256 KiB, larger
/// than any other file.
void next_version(const std::string& bundle);

/// Where hand_packed_launcher below `work` left the bundle it packed.
std::string staged_bundle(const std::string& work);

/// Replaces the launcher file by one of the next version; returns that version's bundle folder.
std::string place_next_version(World& w);

/// Makes this process the reaper of what launches leave running in the background (the folder
/// handler, the trust commands, a notice), so that a test can wait until all of it has ended
/// before it counts what it did. Where this process cannot be a reaper (a test program run by
/// qemu-user, which refuses PR_SET_CHILD_SUBREAPER), what the World's launches left is found by
/// the mark that their environment carries, and waited for all the same.
class BackgroundReaper {
 public:
  BackgroundReaper();
  BackgroundReaper(const BackgroundReaper&) = delete;
  BackgroundReaper& operator=(const BackgroundReaper&) = delete;
  ~BackgroundReaper();

  /// Waits (a minute at most) until no child of this process is left; returns whether none is.
  /// Call it once the launches themselves have been waited for.
  bool wait_all() const;
};

/// A World whose launches can send notices: a session bus address, and a stand-in for gdbus
/// that notes each notice it is asked to send. Returns the launches' environment.
std::vector<std::string> with_notices(const World& w);

/// The lines of a log of the World's, none when there is no such file.
std::vector<std::string> log_lines(const std::string& path);

/// The fixture of the tests that launch the sample launcher file: they skip when it has not been
/// built.
class SampleLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

#endif  // TESTS_LAUNCH_WORLD_H_
