// reliability_test.cc -- whole launches under faults: each ends with its exact lines and status
// 255, loses nothing of the user's, leaves nothing in /tmp, and the next launch under sound
// conditions gives the complete bundle, byte for byte.
// SPDX-License-Identifier: MIT
//
// Every case runs in a private mount namespace (this needs root): "/tmp" is a small tmpfs of its
// own, so that what a launch leaves there is seen exactly and "/tmp full" is a real full file
// system, and the sandbox (home, desktop, the launchers' folders) is a second tmpfs mounted at
// kWork below it. Faults come from nearly full tmpfs mounts, read-only bind mounts, folders in
// the way, hand-packed payloads, SIGKILL and SIGSTOP, concurrent launches, an update while the
// client program runs, and files in "/tmp" that are not a running launch's.
// Each case prints a row "| fault | what the launcher printed | what was left | relaunch |".
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "untar/bundle_staging.h"
#include "untar/tar_extractor.h"
#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr char kWork[] = "/tmp/corvexia-reliability";  // the sandbox's own tmpfs
// The private "/tmp": room for two launches of the sample at once (a stopped one keeps its
// archive and ".tar" while another runs), each with the gzip stage's margin of a MiB.
constexpr std::size_t kTmpSize = std::size_t{8} << 20;
constexpr std::size_t kWorkSize = std::size_t{256} << 20;  // eight launchers of 3 MB and more
constexpr std::size_t kPage = 4096;                        // tmpfs counts whole pages
constexpr char kLauncherName[] = "corvexia-sample.run";

// SIGKILL trials: a fixed seed, printed, so that a failing run can be repeated exactly.
constexpr unsigned kKillSeed = 20240611;
constexpr int kKillTrials = kAddressSanitizer ? 8 : 24;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string join(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The launcher's output as one table cell: its lines joined by " / ".
std::string one_line(const std::string& out) {
  if (out.empty()) return "(nothing)";
  std::string text = out;
  if (text.back() == '\n') text.pop_back();
  return replace_all(text, "\n", " / ");
}

// The contents of `path`, or nullopt when it is not a regular file.
std::optional<std::string> file_if_any(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return read_file(path);
}

int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The hidden names below `dir` under which files and trees are written before they take their
// place; after any launch, none may be left.
std::vector<std::string> hidden_names(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(tar::kPartialNamePrefix, 0) == 0 || name.rfind(kStagingPrefix, 0) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The files below `dir` under their hidden names while they are written (where there are no
// nameless files).
std::vector<std::string> partial_names(const std::string& dir) {
  std::vector<std::string> found = hidden_names(dir);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const std::string& path) {
                               return fs::path(path).filename().string().rfind(
                                          tar::kPartialNamePrefix, 0) != 0;
                             }),
              found.end());
  return found;
}

// The names whose content differs between two trees, or that only one of them has.
std::vector<std::string> differing_names(const std::map<std::string, std::string>& a,
                                         const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, data] : a) {
    const auto found = b.find(name);
    if (found == b.end() || found->second != data) names.push_back(name);
  }
  for (const auto& [name, data] : b) {
    if (a.count(name) == 0) names.push_back(name);
  }
  return names;
}

// The inode of `path` (not followed), or 0 when there is nothing of that name.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void print_row(const std::string& fault, const std::string& printed, const std::string& left,
               bool relaunched) {
  std::cout << "| " << fault << " | " << printed << " | " << left << " | "
            << (relaunched ? "yes" : "NO") << " |\n";
}

// What the sample template becomes in the bundle folder `bundle`.
std::string filled_template(const std::string& bundle) {
  std::string text = read_file(std::string(SAMPLE_BUNDLE_DIR) + "/corvexia.desktop");
  text = replace_all(text, "[PATH_TO_BIN]", bundle + "/bin/corvexiaclientsos");
  return replace_all(text, "[PATH_TO_ICON]", bundle + "/res/icon/corvexia_client.png");
}

// A bundle folder compared with the sample bundle, file by file.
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

BundleState inspect_bundle(const std::string& bundle) {
  BundleState s;
  s.exists = fs::is_directory(bundle);
  if (!s.exists) return s;
  const std::map<std::string, std::string> want = read_tree(SAMPLE_BUNDLE_DIR);
  const std::map<std::string, std::string> got = read_tree(bundle);
  const std::string entry_name = "corvexia.desktop";
  for (const auto& [path, data] : want) {
    if (path == entry_name) continue;
    ++s.expected;
    const auto found = got.find(path);
    if (found == got.end()) {
      s.missing.push_back(path);
    } else if (found->second == data) {
      ++s.right;
    } else if (found->second.empty() && !data.empty()) {
      s.empty.push_back(path);  // created, but nothing written
    } else if (found->second.size() < data.size() &&
               data.compare(0, found->second.size(), found->second) == 0) {
      s.cut.push_back(path);  // a file written part of the way
    } else {
      s.wrong.push_back(path);
    }
  }
  for (const auto& item : got) {
    if (want.count(item.first) == 0) s.extra.push_back(item.first);
  }
  const auto entry = got.find(entry_name);
  if (entry == got.end()) {
    s.entry = "missing";
  } else if (entry->second == filled_template(bundle)) {
    s.entry = "filled";
  } else if (entry->second == want.at(entry_name)) {
    s.entry = "as packed";
  } else {
    s.entry = entry->second.empty() ? "empty" : "changed";
  }
  return s;
}

std::string describe(const BundleState& s) {
  if (!s.exists) return "no bundle";
  std::string text;
  if (s.complete()) {
    text = "complete bundle";
  } else {
    text = "partial bundle (" + std::to_string(s.right) + " of " + std::to_string(s.expected) +
           " right";
    if (!s.cut.empty()) text += "; cut short: " + join(s.cut);
    if (!s.empty.empty()) text += "; " + std::to_string(s.empty.size()) + " empty";
    if (!s.missing.empty()) text += "; " + std::to_string(s.missing.size()) + " missing";
    if (!s.wrong.empty()) text += "; wrong: " + join(s.wrong);
    text += ")";
  }
  text += ", entry " + s.entry;
  if (!s.extra.empty()) text += ", also " + join(s.extra);
  return text;
}

// The checkout and the build tree, where they lie in "/tmp": the private "/tmp" keeps them
// visible, since the tests read the sample launcher and the images from there.
std::vector<std::string> kept_in_tmp() {
  std::vector<std::string> kept;
  for (const std::string dir : {PROJECT_SOURCE_DIR, PROJECT_BINARY_DIR}) {
    if (dir.rfind("/tmp/", 0) != 0) continue;
    const bool inside_kept = std::any_of(kept.begin(), kept.end(), [&dir](const std::string& k) {
      return dir == k || dir.rfind(k + "/", 0) == 0;
    });
    if (!inside_kept) kept.push_back(dir);
  }
  return kept;
}

// True for the top folder in "/tmp" of a kept checkout or build tree.
bool is_kept(const std::string& path) {
  for (const std::string& dir : kept_in_tmp()) {
    if (dir == path || dir.rfind(path + "/", 0) == 0) return true;
  }
  return false;
}

// One sandbox in a private mount namespace, gone with everything in it when the object goes.
// "/tmp" holds only kWork and the user's own files, so anything else there is a launch's.
class World {
 public:
  World() {
    skip_reason_ = mounts_.skip_reason();
    if (skip_reason_.empty()) {
      skip_reason_ = PrivateMounts::mount_tmpfs_keeping("/tmp", kTmpSize, kept_in_tmp());
    }
    if (skip_reason_.empty() && ::mkdir(kWork, 0755) != 0) {
      skip_reason_ = mount_test::failed("cannot create " + std::string(kWork));
    }
    if (skip_reason_.empty()) skip_reason_ = PrivateMounts::mount_tmpfs(kWork, kWorkSize);
    if (!skip_reason_.empty()) return;
    sandbox_ = std::make_unique<LaunchSandbox>(kWork);
    // The folder handler notes each folder it is asked to open.
    write_file(folder("stubs/xdg-open"),
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + opened_log() + "\n", 0755);
    add_user_file("/tmp/notes.txt", "a note the user keeps in /tmp\n");
    place_launcher("apps");
  }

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
  std::string place_launcher(const std::string& name, const std::string& source = SAMPLE_LAUNCHER) {
    std::string path = folder(name) + "/" + kLauncherName;
    write_file(path, read_file(source), 0755);
    return path;
  }

  std::string opened_log() const { return folder("opened-folders.log"); }

  /// Waits (up to ten seconds: the launcher does not wait for its background commands) until
  /// the folder handler has been asked to open `dir`; returns whether it was.
  bool wait_for_opened(const std::string& dir) const {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(opened_log(), ec) &&
          read_file(opened_log()).find(dir + "\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Runs `launcher` as a file manager would: no arguments, started from the home folder.
  ProcessResult run(const std::string& launcher) const {
    return run_process({launcher}, env(), home());
  }

  /// Writes a file of the user's that no launch may change.
  void add_user_file(const std::string& path, const std::string& content) {
    write_file(path, content);
    user_files_[path] = content;
  }

  /// Fills the file system of `dir` with a file of the user's until exactly `leave` bytes (whole
  /// pages) are free.
  void fill(const std::string& dir, std::size_t leave) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
    const std::size_t free_bytes = st.f_bavail * st.f_frsize;
    ASSERT_GE(free_bytes, leave) << dir;
    add_user_file(dir + "/user-download.bin", untar_test::random_bytes(free_bytes - leave, 7));
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
    ASSERT_EQ(st.f_bavail * st.f_frsize, leave) << dir;
  }

  /// Moves the user's folder `from` to `to`, with the files of the user's in it.
  void move_user_folder(const std::string& from, const std::string& to) {
    fs::rename(from, to);
    std::map<std::string, std::string> moved;
    for (const auto& [path, content] : user_files_) {
      moved[path.rfind(from + "/", 0) == 0 ? to + path.substr(from.size()) : path] = content;
    }
    user_files_ = moved;
  }

  void expect_user_files_intact() const {
    for (const auto& [path, content] : user_files_) {
      const std::optional<std::string> now = file_if_any(path);
      EXPECT_TRUE(now && *now == content) << "the user's " << path << " changed";
    }
  }

  /// What is in "/tmp" besides the sandbox and the user's files.
  std::vector<std::string> tmp_leftovers() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator("/tmp")) {
      const std::string path = item.path().string();
      if (path != kWork && user_files_.count(path) == 0 && !is_kept(path)) names.push_back(path);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// Waits until a launch started now draws a temporary name that nothing in "/tmp" has (a
  /// killed launch leaves its files, which would fail a launch in the same second).
  void wait_for_free_name() const {
    for (;;) {
      const std::time_t now = std::time(nullptr);
      const std::string name = temp_archive_names(now, now).front();
      const std::string tar = name.substr(0, name.size() - 3);
      if (!fs::exists(fs::symlink_status(name)) && !fs::exists(fs::symlink_status(tar))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  PrivateMounts mounts_;  // first in, last out: everything below lives inside it
  std::string skip_reason_;
  std::unique_ptr<LaunchSandbox> sandbox_;
  std::map<std::string, std::string> user_files_;
};

// The results recorded so far in the running test: each failed expectation adds one.
int recorded_failures() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The checks after a launch that must have succeeded: the complete bundle, byte for byte, its
// entry filled and on the desktop, the launch files executable, nothing in /tmp, the user's
// files as they were. Returns whether all of them held.
bool expect_complete_launch(const World& w, const std::string& bundle,
                            const std::set<std::string>& allowed_extra = {}) {
  const int failures_before = recorded_failures();
  const BundleState s = inspect_bundle(bundle);
  EXPECT_TRUE(s.complete()) << describe(s);
  EXPECT_EQ(s.entry, "filled") << describe(s);
  for (const std::string& extra : s.extra) {
    EXPECT_EQ(allowed_extra.count(extra), 1u) << bundle << " holds more: " << extra;
  }
  EXPECT_EQ(file_if_any(w.desktop_entry()), filled_template(bundle));
  for (const std::string& path :
       {bundle + "/corvexia.desktop", w.desktop_entry(), bundle + "/bin/corvexiaclientsos",
        bundle + "/bin/corvexiaclient_desktop"}) {
    EXPECT_EQ(mode_of(path), 0775) << path;
  }
  EXPECT_EQ(hidden_names(bundle), std::vector<std::string>{});
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  w.expect_user_files_intact();
  return recorded_failures() == failures_before;
}

// What a failed launch left: in /tmp, of the bundle, on the desktop.
std::string describe_left(const World& w, const std::optional<std::string>& earlier_entry) {
  const std::vector<std::string> tmp = w.tmp_leftovers();
  std::string text = tmp.empty() ? "nothing in /tmp" : "in /tmp: " + join(tmp);
  text += "; " + describe(inspect_bundle(w.bundle()));
  const std::optional<std::string> entry = file_if_any(w.desktop_entry());
  if (!entry) {
    text += "; no desktop entry";
  } else if (earlier_entry && *entry == *earlier_entry) {
    text += "; earlier desktop entry kept";
  } else if (*entry == filled_template(w.bundle())) {
    text += "; desktop entry written";
  } else {
    text += "; desktop entry changed";
  }
  return text;
}

// What is there before the faulty launch.
enum class Before {
  kNothing,  // a first launch
  // A good launch first: an earlier bundle and desktop entry, and a log file of the user's in
  // the bundle and a note on the desktop, none of which the faulty launch may harm.
  kEarlierLaunch,
  kEarlierLaunchUntouched,  // as above, and the fault keeps the bundle from being written at all
};

// One fault of the table: set up, launched, checked, mended, launched again.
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

// The launcher's output as `want` describes it: "@A@" stands for the launcher's folder, "@T@" for
// the temporary archive's name without ".tar.gz" (drawn from the clock), "@MB@" for a count of
// megabytes, "@ANY@" for the rest of a path.
bool output_matches(const std::string& out, const std::string& want, const World& w) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string pattern;
  const std::string text = replace_all(want, "@A@", w.apps());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "@T@") == 0) {
      pattern += "/tmp/corvexialite_[0-9]{1,6}";
      i += 2;
    } else if (text.compare(i, 4, "@MB@") == 0) {
      pattern += "[0-9]+";
      i += 3;
    } else if (text.compare(i, 5, "@ANY@") == 0) {
      pattern += "[^\n]+";
      i += 4;
    } else {
      if (kSpecial.find(text[i]) != std::string::npos) pattern += '\\';
      pattern += text[i];
    }
  }
  return std::regex_match(out, std::regex(pattern));
}

void run_fault(const FaultCase& c) {
  SCOPED_TRACE(c.name);
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  if (c.prepare) c.prepare(w);
  if (::testing::Test::HasFatalFailure()) return;
  std::optional<std::string> earlier_entry;
  std::map<std::string, std::string> earlier_bundle;
  if (c.before != Before::kNothing) {
    const ProcessResult first = w.run(w.launcher());
    ASSERT_EQ(first.status, 0) << first.out;
    w.add_user_file(w.bundle() + "/log/client.log", "the client's log of an earlier run\n");
    w.add_user_file(w.desktop() + "/notes.txt", "the user's desktop note\n");
    earlier_entry = file_if_any(w.desktop_entry());
    earlier_bundle = read_tree(w.bundle());
  }
  c.break_it(w);
  if (::testing::Test::HasFatalFailure()) return;

  std::vector<std::string> argv = c.run_through;
  const std::vector<std::string> launch_argv = emulated({w.launcher()});  // the wrapper runs it
  argv.insert(argv.end(), launch_argv.begin(), launch_argv.end());
  const ProcessResult r = run_process(argv, w.env(), w.home());
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(output_matches(r.out, c.want_out, w)) << r.out << "wanted: " << c.want_out;
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
  w.expect_user_files_intact();
  const std::string left = c.describe_left ? c.describe_left(w) : describe_left(w, earlier_entry);
  if (c.check_left) c.check_left(w);
  if (c.before == Before::kEarlierLaunchUntouched) {
    EXPECT_EQ(read_tree(w.bundle()), earlier_bundle);
  }

  c.mend(w);
  const ProcessResult again = w.run(w.launcher());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "");
  const bool complete = expect_complete_launch(w, w.bundle(), {"log/client.log"});
  print_row(c.name, one_line(r.out), left, again.status == 0 && again.out.empty() && complete);
}

void expect_bundle(const World& w, bool complete, const char* entry) {
  const BundleState s = inspect_bundle(w.bundle());
  EXPECT_EQ(s.complete(), complete) << describe(s);
  EXPECT_EQ(s.entry, entry) << describe(s);
}

void grow_tmpfs(const std::string& dir) {
  ASSERT_EQ(PrivateMounts::resize_tmpfs(dir, kWorkSize), "");
}

// Replaces the launcher file by one packed by hand from the sample bundle as `change` leaves it.
std::function<void(World&)> payload_where(const std::function<void(const std::string&)>& change) {
  return [change](World& w) {
    const std::string hand = hand_packed_launcher(w.folder("hand"), change);
    write_file(w.launcher(), read_file(hand), 0755);
  };
}

void restore_launcher(World& w) { w.place_launcher("apps"); }

// The next version of the sample bundle: README, skin and both programs changed (the programs
// still run: an ELF file may end in bytes that nothing loads), and a font of 256 KiB, larger
// than any other file.
void next_version(const std::string& bundle) {
  const auto append = [&bundle](const char* member, const std::string& more) {
    write_file(bundle + "/" + member, read_file(bundle + "/" + member) + more, 0755);
  };
  append("README", "Version 2 of the sample client.\n");
  append("res/skin/skin.skin", "\n# version 2\n");
  append("bin/corvexiaclientsos", std::string(kPage, 'v'));
  append("bin/corvexiaclient_desktop", std::string(kPage, 'w'));
  // The largest file of the version, above the static client programs. A block of random bytes
  // repeated within the gzip window: the payload and the ".tar" fit the private "/tmp".
  const std::string block = untar_test::random_bytes(std::size_t{16} << 10, 9);
  std::string font;
  while (font.size() < (std::size_t{1} << 20)) font += block;
  write_file(bundle + "/res/font/wqy-zenhei.ttc", font);
}

// Where hand_packed_launcher below `work` left the bundle it packed.
std::string staged_bundle(const std::string& work) { return work + "/stage/corvexiaclientsos"; }

// Replaces the launcher file by one of the next version; returns that version's bundle folder.
std::string place_next_version(World& w) {
  const std::string hand = hand_packed_launcher(w.folder("next"), next_version);
  write_file(w.launcher(), read_file(hand), 0755);
  return staged_bundle(w.folder("next"));
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(SAMPLE_LAUNCHER)) {
      GTEST_SKIP() << "the sample launcher file " << SAMPLE_LAUNCHER << " has not been built";
    }
  }
};

// "/tmp" without room for the copy of the payload: the launch reads the payload where it lies, at
// the end of the launcher file, and succeeds, leaving nothing in "/tmp", whatever the payload's
// form.
TEST_F(Reliability, TmpFullReadsThePayloadInPlace) {
  ASSERT_GT(payload_of(SAMPLE_LAUNCHER).size(), 2 * kPage) << "the payload must not fit one page";
  struct Row {
    const char* name;
    std::function<void(World&)> break_it;
  } rows[] = {
      {"/tmp full (a blocked payload)", [](World& w) { w.fill("/tmp", kPage); }},
      {"/tmp full (a gzip payload)",
       [](World& w) {
         payload_where([](const std::string&) {})(w);
         w.fill("/tmp", kPage);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    row.break_it(w);
    const ProcessResult r = w.run(w.launcher());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    const bool complete = expect_complete_launch(w, w.bundle(), {});
    print_row(row.name, one_line(r.out), complete ? "complete bundle" : "INCOMPLETE", complete);
  }
}

// The destination full in the middle of a file, and read-only.
TEST_F(Reliability, DestinationFullOrReadOnly) {
  // An update of a gzip payload, which does not state its size, over a good bundle: the new tree
  // fills the destination at one of these points. However far it came, the earlier bundle stays
  // exactly as it was, its entries included.
  const auto full_update = [](const char* name, double part_of_font) {
    return FaultCase{name,
                     Before::kEarlierLaunchUntouched,
                     [part_of_font](World& w) {
                       const std::string next = place_next_version(w);
                       const auto font = fs::file_size(next + "/res/font/wqy-zenhei.ttc");
                       const auto leave =
                           static_cast<std::size_t>(static_cast<double>(font) * part_of_font);
                       w.fill(w.apps(), (leave + kPage - 1) / kPage * kPage + kPage);
                     },
                     "[ERROR] cannot write @A@/corvexiaclientsos/@ANY@: No space left on device\n"
                     "[ERROR] unzip file failed\n",
                     nullptr,
                     [](World& w) {
                       grow_tmpfs(w.apps());
                       restore_launcher(w);
                     },
                     [](World& w) {
                       ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), std::size_t{16} << 20), "");
                       w.place_launcher("apps");
                     }};
  };
  const FaultCase cases[] = {
      // A first launch of a blocked payload, which states its size: the room is checked first.
      {"destination full, first launch", Before::kNothing,
       [](World& w) {
         ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), std::size_t{16} << 20), "");
         w.place_launcher("apps");
         w.fill(w.apps(), 2 * kPage);
       },
       "[ERROR] not enough room in @A@: @MB@ MB needed, 0 MB free\n[ERROR] unzip file failed\n",
       [](World& w) { EXPECT_FALSE(fs::exists(w.bundle())); },
       [](World& w) { grow_tmpfs(w.apps()); }},
      full_update("destination full at the start of an update", 0.0),
      full_update("destination full in the middle of an update", 0.5),
      full_update("destination full near the end of an update", 1.0),
      {"destination read-only, over an earlier bundle", Before::kEarlierLaunchUntouched,
       [](World& w) { ASSERT_EQ(PrivateMounts::make_read_only(w.apps()), ""); },
       "[ERROR] cannot write @A@: Read-only file system\n[ERROR] unzip file failed\n", nullptr,
       [](World& w) { ASSERT_EQ(PrivateMounts::unmount(w.apps()), ""); }},
      {"destination read-only, first launch", Before::kNothing,
       [](World& w) { ASSERT_EQ(PrivateMounts::make_read_only(w.apps()), ""); },
       "[ERROR] cannot write @A@: Read-only file system\n[ERROR] unzip file failed\n",
       [](World& w) { EXPECT_FALSE(fs::exists(w.bundle())); },
       [](World& w) { ASSERT_EQ(PrivateMounts::unmount(w.apps()), ""); }},
  };
  for (const FaultCase& c : cases) run_fault(c);
}

// What a launch that could not make the desktop copy still made of the bundle: its entry filled,
// the launch files executable, the menu entry, and the bundle folder opened.
void expect_usable_without_desktop_copy(const World& w) {
  expect_bundle(w, true, "filled");
  for (const std::string& path :
       {w.bundle() + "/corvexia.desktop", w.bundle() + "/bin/corvexiaclientsos",
        w.bundle() + "/bin/corvexiaclient_desktop"}) {
    EXPECT_EQ(mode_of(path), 0775) << path;
  }
  std::string menu_entry = filled_template(w.bundle());
  const std::string header = "[Desktop Entry]\n";
  menu_entry.insert(menu_entry.find(header) + header.size(),
                    "TryExec=" + w.bundle() + "/bin/corvexiaclientsos\n");
  EXPECT_EQ(file_if_any(w.menu_entry()), menu_entry);
  EXPECT_TRUE(w.wait_for_opened(w.bundle())) << "the bundle folder was not opened";
}

// The desktop folder missing (a fresh account without a user-dirs file; user-dirs naming a
// folder that is gone), read-only, or with a folder where the desktop copy goes. The launch
// reports the failure with its lines and status, but only after the client is usable: it starts
// from the bundle folder and from the menu.
TEST_F(Reliability, DesktopFolderFaults) {
  const char* const kDesktopLines =
      "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n";
  const auto user_dirs = [](const World& w) { return w.home() + "/.config/user-dirs.dirs"; };
  const FaultCase cases[] = {
      {"no desktop folder, no user-dirs file", Before::kNothing,
       [user_dirs](World& w) {
         fs::remove(user_dirs(w));
         fs::remove_all(w.desktop());
       },
       kDesktopLines,
       [](World& w) {
         expect_usable_without_desktop_copy(w);
         EXPECT_FALSE(fs::exists(w.desktop())) << "the desktop folder was made";
       },
       [](World& w) { fs::create_directories(w.desktop()); }},
      {"user-dirs naming a folder that is gone", Before::kNothing,
       [user_dirs](World& w) {
         write_file(user_dirs(w), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
       },
       kDesktopLines,
       [](World& w) {
         expect_usable_without_desktop_copy(w);
         EXPECT_FALSE(fs::exists(w.home() + "/Schreibtisch")) << "the named folder was made";
         EXPECT_FALSE(fs::exists(w.desktop_entry())) << "the copy went to another folder";
       },
       [user_dirs](World& w) { write_file(user_dirs(w), "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"); }},
      {"desktop folder read-only", Before::kEarlierLaunch,
       [](World& w) {
         ASSERT_EQ(PrivateMounts::make_read_only(w.desktop()), "");
         fs::remove(w.opened_log());  // the earlier launch opened the folder too
       },
       kDesktopLines,
       [](World& w) {
         expect_usable_without_desktop_copy(w);
         EXPECT_EQ(file_if_any(w.desktop_entry()), filled_template(w.bundle()));
       },
       [](World& w) { ASSERT_EQ(PrivateMounts::unmount(w.desktop()), ""); }},
      {"a folder where the desktop copy goes", Before::kNothing,
       [](World& w) { w.add_user_file(w.desktop_entry() + "/kept.txt", "the user's file\n"); },
       kDesktopLines,
       [](World& w) {
         expect_usable_without_desktop_copy(w);
         EXPECT_NE(mode_of(w.desktop_entry()), 0775) << "the user's folder got the entry's mode";
       },
       // The user moves the folder aside; the file in it is still checked.
       [](World& w) { w.move_user_folder(w.desktop_entry(), w.desktop() + "/moved"); }},
  };
  for (const FaultCase& c : cases) run_fault(c);
}

// Payloads that the packaging tool would refuse, packed by hand.
TEST_F(Reliability, BrokenPayloads) {
  const auto without = [](const char* member) {
    return payload_where([member](const std::string& bundle) { fs::remove(bundle + member); });
  };
  const FaultCase cases[] = {
      {"template removed from the payload", Before::kNothing, without("/corvexia.desktop"),
       "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n",
       [](World& w) {
         expect_bundle(w, true, "missing");
         EXPECT_FALSE(fs::exists(w.desktop_entry()));
       },
       restore_launcher},
      // The earlier, filled template stays and has no placeholder left: no line of its own.
      {"template removed from the payload, over an earlier bundle", Before::kEarlierLaunch,
       without("/corvexia.desktop"), "[ERROR] generate desktop file failed\n",
       [](World& w) { expect_bundle(w, true, "filled"); }, restore_launcher},
      {"no bin/corvexiaclient_desktop in the payload", Before::kNothing,
       without("/bin/corvexiaclient_desktop"), "[ERROR] chmod file failed\n",
       [](World& w) {
         const BundleState s = inspect_bundle(w.bundle());
         EXPECT_EQ(s.missing, std::vector<std::string>{"bin/corvexiaclient_desktop"});
         EXPECT_EQ(s.entry, "filled");
         EXPECT_EQ(file_if_any(w.desktop_entry()), filled_template(w.bundle()));
       },
       restore_launcher},
  };
  for (const FaultCase& c : cases) run_fault(c);
}

// The client program, started from the bundle `bundle` with its standard output a pipe filled
// to the brim, so that it blocks on its first line: it runs from its file for as long as the
// test wants. drain() lets it go on and waits for its end.
class BlockedClient {
 public:
  BlockedClient(const std::string& bundle, const std::vector<std::string>& env)
      : program_(bundle + "/bin/corvexiaclientsos") {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    read_end_ = pipe_fds[0];
    (void)::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(kPage, 'x');
    while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
    }
    (void)::fcntl(pipe_fds[1], F_SETFL, 0);
    std::vector<char*> envp = c_strings(env);
    const std::vector<std::string> command = emulated({program_});
    std::vector<char*> argv = c_strings(command);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Once the exec is done, the program runs from the bundle's file.
    running_ = wait_until_running(pid_, program_);
  }
  BlockedClient(const BlockedClient&) = delete;
  BlockedClient& operator=(const BlockedClient&) = delete;
  ~BlockedClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }

  bool started() const { return pid_ > 0 && running_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  /// The program's file as the kernel keeps it for the process: its executable, or under the
  /// emulator the file that the emulator mapped, as /proc/<pid>/map_files shows it.
  std::string exe() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    if (!under_emulator()) return proc + "/exe";
    const std::string maps = read_file(proc + "/maps");
    const std::string::size_type at = maps.find(" " + program_);
    if (at == std::string::npos) return proc + "/exe";
    const std::string::size_type line = maps.rfind('\n', at) + 1;  // npos + 1 is 0
    // maps pads the addresses to 8 digits ("00400000-0047e000", as a program that is not
    // position-independent is mapped), map_files names them without leading zeros.
    const std::string range = maps.substr(line, maps.find(' ', line) - line);
    const std::string::size_type dash = range.find('-');
    const auto unpadded = [](const std::string& hex) {
      const std::string::size_type digit = hex.find_first_not_of('0');
      return digit == std::string::npos ? std::string("0") : hex.substr(digit);
    };
    return proc + "/map_files/" + unpadded(range.substr(0, dash)) + "-" +
           unpadded(range.substr(dash + 1));
  }

  /// Reads the pipe until the program ends; returns what it wrote. `status` gets its exit
  /// status, or -1.
  std::string drain(int* status) {
    std::string drained;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
      drained.append(buffer, static_cast<std::size_t>(n));
    }
    int wait_status = 0;
    *status = ::waitpid(pid_, &wait_status, 0) == pid_ && WIFEXITED(wait_status)
                  ? WEXITSTATUS(wait_status)
                  : -1;
    pid_ = -1;
    return drained;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
  int read_end_ = -1;
  bool running_ = false;
};

// The update that people make most: the launcher file of the next version started again while
// the client of the installed one runs. Every file is replaced, the running client keeps its own
// file and runs on, and the launch goes to its end.
TEST_F(Reliability, UpdateWhileTheClientRuns) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  ASSERT_EQ(w.run(w.launcher()).status, 0);
  const std::string client = w.bundle() + "/bin/corvexiaclientsos";
  const std::string client_bytes = read_file(client);
  const ino_t client_inode = inode_of(client);
  BlockedClient running(w.bundle(), w.env());
  ASSERT_TRUE(running.started());
  const std::string next = place_next_version(w);
  fs::remove(w.opened_log());

  const ProcessResult r = w.run(w.launcher());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // The next version in place, byte for byte, its template filled; nothing else.
  expect_unpacked_bundle(next, w.bundle(), TemplateState::kFilled);
  EXPECT_NE(read_file(client), client_bytes);
  EXPECT_NE(inode_of(client), client_inode);
  EXPECT_EQ(hidden_names(w.bundle()), std::vector<std::string>{});
  // The client runs on from its own file, which the kernel keeps unchanged for it.
  EXPECT_TRUE(running.running()) << "the client did not keep running";
  EXPECT_EQ(read_file(running.exe()), client_bytes);
  EXPECT_EQ(file_if_any(w.desktop_entry()), filled_template(w.bundle()));
  for (const std::string& path : {w.bundle() + "/corvexia.desktop", w.desktop_entry(), client,
                                  w.bundle() + "/bin/corvexiaclient_desktop"}) {
    EXPECT_EQ(mode_of(path), 0775) << path;
  }
  const bool opened = w.wait_for_opened(w.bundle());
  EXPECT_TRUE(opened) << "the bundle folder was not opened";
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  w.expect_user_files_intact();

  // Let the old client go on: it ends normally and logs its start into the bundle.
  int status = -1;
  const std::string drained = running.drain(&status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(drained.find("corvexiaclientsos started"), std::string::npos);
  EXPECT_NE(read_file(w.bundle() + "/log/client.log").find("corvexiaclientsos started"),
            std::string::npos);
  // And the new one runs.
  const ProcessResult new_client = run_process({client}, w.env(), w.home());
  EXPECT_EQ(new_client.status, 0) << new_client.err;
  print_row("update while the client program runs", one_line(r.out),
            "next version in place, byte for byte; the running client kept its old file and "
            "ended with status 0; entry written, folder opened, nothing in /tmp",
            r.status == 0 && r.out.empty() && opened && status == 0 && new_client.status == 0);
}

// An update gives every file the permission bits the new version's archive has for it (less the
// umask), whatever the user made of them: a helper program that becomes executable in version 2
// is executable after the update, and one that no longer is, is not.
TEST_F(Reliability, ModesComeFromTheUpdate) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(w.run(w.launcher()).status, 0);
  const std::map<std::string, mode_t> user_modes = {{"README", 0600},
                                                    {"res/skin/skin.skin", 0640},
                                                    {"res/icon/online.ico", 0755},
                                                    {"res/font/wqy-zenhei.ttc", 0444}};
  for (const auto& [path, mode] : user_modes) {
    ASSERT_EQ(::chmod((w.bundle() + "/" + path).c_str(), mode), 0) << path;
  }
  const std::string hand = hand_packed_launcher(w.folder("next"), [](const std::string& bundle) {
    next_version(bundle);
    write_file(bundle + "/res/whatsnew.txt", "What is new in version 2.\n", 0755);
    ASSERT_EQ(::chmod((bundle + "/res/skin/skin.skin").c_str(), 0750), 0);
  });
  write_file(w.launcher(), read_file(hand), 0755);

  const ProcessResult r = w.run(w.launcher());
  ::umask(old_mask);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const std::string staged = staged_bundle(w.folder("next"));
  expect_unpacked_bundle(staged, w.bundle(), TemplateState::kFilled);
  std::string given;
  for (const std::string path : {"README", "res/skin/skin.skin", "res/icon/online.ico",
                                 "res/font/wqy-zenhei.ttc", "res/whatsnew.txt"}) {
    const int want = mode_of(staged + "/" + path) & ~022;
    EXPECT_EQ(mode_of(w.bundle() + "/" + path), want) << path;
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(want));
    given += (given.empty() ? "" : ", ") + path + " " + text;
  }
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(hidden_names(w.bundle()), std::vector<std::string>{});
  print_row("update over files the user gave other modes", one_line(r.out),
            "the new version's modes: " + given + "; the launch files 0775",
            r.status == 0 && !HasFailure());
}

// A launch run under ptrace and ended with SIGKILL, or stopped with SIGSTOP, when it reaches a
// given point of its own work, whatever the machine's load: the n-th system-call stop (the entry
// and the exit of each call are a stop each), or the first exit of a call after which a
// condition holds. Its background commands are not traced.
struct TracePoint {
  long stop = 0;  // 0: never by count (a whole launch, counting its stops)
  // When set: asked at the exit of each call, with the call's number.
  std::function<bool(long call)> after_call;
};

enum class TraceAction {
  kKill,  // SIGKILL, and the launch is reaped
  kStop,  // SIGSTOP, and the launch is left stopped, no longer traced: resume() goes on
  kTerm,  // SIGTERM, SIGHUP or SIGINT (run_traced's `signal`), no longer traced, and reaped
};

struct TracedLaunch {
  long stops = 0;      // stops reached: all of them when the launch ended first
  bool acted = false;  // killed or stopped at the point
  pid_t stopped = -1;  // the stopped launch, until resume()
  ProcessResult result;
  std::string out_path;
  std::string skip_reason;  // when the launch could not be traced
};

// Makes this process, and the programs it runs, meet file systems without nameless files: an
// open with O_TMPFILE fails with EOPNOTSUPP, as on file systems that lack it. Returns whether the
// filter is in place.
bool refuse_nameless_files() {
#if defined(__x86_64__)
  constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif
#ifdef SYS_open
  constexpr unsigned kSysOpen = SYS_open;
#else
  constexpr unsigned kSysOpen = ~0u;  // no open() on this machine, openat() only: never matches
#endif
  constexpr unsigned kTmpfileBit = 020000000;  // O_TMPFILE's own bit, beside O_DIRECTORY's
  constexpr unsigned kFlagsOfOpenat = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
  constexpr unsigned kFlagsOfOpen = offsetof(seccomp_data, args) + 1 * sizeof(std::uint64_t);
  // Jump offsets count from the next instruction: 9 denies, 10 allows.
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 8),
      /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
      /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpenat),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 3, 4),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSysOpen, 0, 3),
      /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOfOpen),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

TracedLaunch run_traced(const World& w, const std::string& launcher, const TracePoint& point,
                        TraceAction action, const std::string& log_prefix,
                        bool without_nameless_files = false, int signal = SIGTERM) {
  TracedLaunch traced;
  if (under_emulator()) {
    // qemu-user answers ptrace with ENOSYS (and a seccomp filter with EINVAL): its guests are
    // neither traced nor filtered, and the calls that a trace would see are the emulator's.
    traced.skip_reason = "a launch under the emulator cannot be traced (qemu-user has no ptrace)";
    return traced;
  }
  std::vector<std::string> env = w.env();
  if (kAddressSanitizer) {
    // The leak checker stops the process's threads with ptrace at exit, which a traced process
    // cannot have; the untraced launches of the suite keep it.
    const auto options = std::find_if(env.begin(), env.end(), [](const std::string& var) {
      return var.rfind("ASAN_OPTIONS=", 0) == 0;
    });
    if (options == env.end()) {
      env.push_back("ASAN_OPTIONS=detect_leaks=0");
    } else {
      *options += ":detect_leaks=0";
    }
  }
  std::vector<char*> envp = c_strings(env);
  traced.out_path = log_prefix + ".out";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(traced.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (out < 0 || null_fd < 0 || ::chdir(w.home().c_str()) != 0) ::_exit(125);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (without_nameless_files && !refuse_nameless_files()) ::_exit(123);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(124);
    char* const argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    ::execve(launcher.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // stopped after the exec, before the launcher's first instruction
  if (!WIFSTOPPED(status)) {
    traced.skip_reason = "the launch cannot be traced (ptrace: status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return traced;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  long call = -1;  // the call whose entry was the last stop
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of its own: pass it on
      continue;
    }
    ++traced.stops;
    bool here = traced.stops == point.stop;
    if (point.after_call) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          call = static_cast<long>(info.entry.nr);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && point.after_call(call)) {
          here = true;
        }
      }
    }
    if (!here) continue;
    traced.acted = true;
    if (action == TraceAction::kKill) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (action == TraceAction::kTerm) {
      // Pending when the trace lets go: the launch takes it as it would from a logout.
      ::kill(pid, signal);
      ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
      ::waitpid(pid, &status, 0);
      break;
    }
    // Pending when the trace lets go, the signal stops the launch on its way back from this
    // call, before its next instruction.
    ::kill(pid, SIGSTOP);
    ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
    if (::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
      traced.stopped = pid;
      return traced;
    }
    break;
  }
  traced.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  traced.result.out = read_file(traced.out_path);
  return traced;
}

// Lets a launch that run_traced stopped go on, and waits for its end.
void resume(TracedLaunch& traced) {
  if (traced.stopped <= 0) return;
  ::kill(traced.stopped, SIGCONT);
  int status = 0;
  ::waitpid(traced.stopped, &status, 0);
  traced.stopped = -1;
  traced.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  traced.result.out = read_file(traced.out_path);
}

// Points of a launch: the temporary archive has its name; the staging folder, where the new tree
// is written, has been made; a bundle file has its name in the staging folder; the new tree is
// going in place (its renames).
TracePoint archive_named(const World& w) {
  return {0, [&w](long call) { return call == SYS_linkat && !w.tmp_leftovers().empty(); }};
}
TracePoint staging_made(const World& w) {
  return {0, [&w](long call) { return call == SYS_openat && !hidden_names(w.apps()).empty(); }};
}
TracePoint bundle_file_staged(const World& w) {
  return {0, [&w](long call) { return call == SYS_linkat && !hidden_names(w.apps()).empty(); }};
}
// A read of the payload once the staging folder was made: the decoding is under way.
TracePoint payload_read(const World& w) {
  return {0, [&w](long call) { return call == SYS_pread64 && !hidden_names(w.apps()).empty(); }};
}
TracePoint tree_going_in(const World& w) {
  return {0, [&w](long call) {
#ifdef SYS_renameat  // not on aarch64, which has renameat2 only
            if (call == SYS_renameat) return !hidden_names(w.apps()).empty();
#endif
            return call == SYS_renameat2 && !hidden_names(w.apps()).empty();
          }};
}

// Launches killed at chosen and at random points of their run; the next launch, at least a second
// later, completes the bundle, and removes what the killed one left in /tmp and in the bundle.
TEST_F(Reliability, KilledAtRandomPoints) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  w.add_user_file(w.desktop() + "/notes.txt", "the user's desktop note\n");
  fs::create_directories(w.folder("logs"));
  // A whole launch over the bundle of a first one, traced to the end: how many stops it makes.
  ASSERT_EQ(w.run(w.launcher()).status, 0);
  const TracedLaunch whole =
      run_traced(w, w.launcher(), TracePoint{}, TraceAction::kKill, w.folder("logs/whole"));
  if (!whole.skip_reason.empty()) GTEST_SKIP() << whole.skip_reason;
  ASSERT_EQ(whole.result.status, 0) << whole.result.out;
  w.add_user_file(w.bundle() + "/log/client.log", "the client's log of an earlier run\n");
  std::cout << "SIGKILL trials: three at chosen points, then " << kKillTrials << " with seed "
            << kKillSeed << ", each at a random one of the " << whole.stops
            << " system-call stops of a whole launch"
            << (kAddressSanitizer ? " (fewer trials under AddressSanitizer)" : "") << "\n";

  std::mt19937 random(kKillSeed);
  std::uniform_int_distribution<long> kill_at(1, whole.stops);
  std::vector<std::pair<std::string, TracePoint>> points = {
      {"archive named", archive_named(w)},
      {"staging folder made", staging_made(w)},
      {"a bundle file in the staging folder", bundle_file_staged(w)},
      {"the new tree going in", tree_going_in(w)},
  };
  for (int trial = 0; trial < kKillTrials; ++trial) {
    const long stop = kill_at(random);
    points.push_back({"stop " + std::to_string(stop), TracePoint{stop, nullptr}});
  }
  std::map<std::string, int> outcomes;  // what a kill left -> how often
  std::set<std::string> printed;        // what the killed launches printed
  int relaunched = 0;
  for (std::size_t trial = 0; trial < points.size(); ++trial) {
    const auto& [where, point] = points[trial];
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill at " + where);
    w.wait_for_free_name();
    const std::time_t killed_in = std::time(nullptr);
    const TracedLaunch killed = run_traced(w, w.launcher(), point, TraceAction::kKill,
                                           w.folder("logs/kill-" + std::to_string(trial)));
    printed.insert(one_line(killed.result.out));
    if (trial < 4) {
      EXPECT_TRUE(killed.acted) << "the launch never reached the point";
    }

    std::vector<std::string> left_tmp;
    for (const std::string& name : w.tmp_leftovers()) {
      left_tmp.push_back(name.substr(name.find('.')));  // ".tar.gz" or ".tar"
    }
    const std::vector<std::string> left_hidden = hidden_names(w.apps());
    std::string outcome;
    if (killed.acted) {
      // Hidden names differ from trial to trial; they are counted, not named.
      BundleState state = inspect_bundle(w.bundle());
      state.extra.erase(std::remove_if(state.extra.begin(), state.extra.end(),
                                       [](const std::string& path) {
                                         return path.find(tar::kPartialNamePrefix) !=
                                                std::string::npos;
                                       }),
                        state.extra.end());
      outcome = (left_tmp.empty() ? "nothing in /tmp" : "/tmp: " + join(left_tmp)) + "; " +
                describe(state);
      if (!left_hidden.empty()) outcome += "; a staging folder";
    } else {
      outcome = "ended before the kill, status " + std::to_string(killed.result.status);
    }
    ++outcomes[outcome];

    // The next launch draws another name, in another second (one killed between the two steps
    // of the desktop's refresh leaves its scratch folder, whose name the same second would draw
    // again); it removes the killed one's files all the same.
    while (std::time(nullptr) <= killed_in)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.wait_for_free_name();
    const ProcessResult again = w.run(w.launcher());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "");
    const BundleState s = inspect_bundle(w.bundle());
    EXPECT_TRUE(s.complete() && s.entry == "filled") << describe(s);
    EXPECT_EQ(file_if_any(w.desktop_entry()), filled_template(w.bundle()));
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{}) << "the killed launch's files stay";
    EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
    w.expect_user_files_intact();
    const bool cleared = w.tmp_leftovers().empty() && hidden_names(w.apps()).empty();
    if (again.status == 0 && s.complete() && s.entry == "filled" && cleared) ++relaunched;
    std::cout << "  trial " << trial << ", kill at " << where << ": " << outcome << "; relaunch "
              << (again.status == 0 ? "succeeded" : "FAILED")
              << (cleared ? ", nothing left" : ", LEFT FILES") << "\n";
  }
  std::string summary;
  for (const auto& [outcome, count] : outcomes) {
    summary += (summary.empty() ? "" : "; ") + std::to_string(count) + "x " + outcome;
  }
  print_row("SIGKILL at four chosen and " + std::to_string(kKillTrials) + " random points (seed " +
                std::to_string(kKillSeed) + ")",
            join(std::vector<std::string>(printed.begin(), printed.end()), " OR "),
            summary + "; the relaunch removed all of it",
            relaunched == static_cast<int>(points.size()));
}

// A launch stopped (SIGSTOP: a suspended session, a debugger) in the middle of its work, with its
// temporary archive, its ".tar" and a bundle file under its hidden name, while a launch of another
// launcher file of the same user runs to its end: the stopped launch's files are kept, and it
// completes when it goes on. What is no launch's to remove stays in "/tmp": another user's files,
// files of another shape, a link; what dead launches left goes. A second start of the stopped
// launcher file waits for it all that time, and ends quietly once the first has installed.
TEST_F(Reliability, StoppedLaunchKeepsItsFiles) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  fs::create_directories(w.folder("logs"));
  ASSERT_EQ(w.run(w.launcher()).status, 0);
  const std::string other = w.place_launcher("other");
  ASSERT_EQ(w.run(other).status, 0);
  const std::string other_bundle = w.folder("other/corvexiaclientsos");

  // Numbers no launch of the next ten minutes draws, so that nothing planted meets a launch's
  // own name.
  const std::time_t now = std::time(nullptr);
  const std::vector<std::string> drawn = temp_archive_names(now - 1, now + 600);
  std::vector<std::string> spare;
  for (int n = 100000; spare.size() < 4; ++n) {
    const std::string name = "/tmp/corvexialite_" + std::to_string(n) + ".tar.gz";
    if (std::find(drawn.begin(), drawn.end(), name) == drawn.end()) {
      spare.push_back("/tmp/corvexialite_" + std::to_string(n));
    }
  }
  // Kept: another user's files, names of other shapes, a link.
  constexpr uid_t kOtherUser = 65534;  // nobody
  std::vector<std::string> kept;
  for (const std::string& name : {spare[0] + ".tar.gz", spare[0] + ".tar"}) {
    w.add_user_file(name, "another user's\n");
    ASSERT_EQ(::chown(name.c_str(), kOtherUser, kOtherUser), 0) << name;
    kept.push_back(name);
  }
  for (const char* name :
       {"/tmp/corvexialite_0123.tar.gz", "/tmp/corvexialite_1234567.tar.gz",
        "/tmp/corvexialite_12.tar.gz.part", "/tmp/corvexialite_.tar", "/tmp/corvexialite_12.tgz",
        "/tmp/corvexialite_x1.tar", "/tmp/Corvexialite_12.tar"}) {
    w.add_user_file(name, "not a launch's\n");
    kept.push_back(name);
  }
  const std::string link = spare[1] + ".tar.gz";
  fs::create_symlink("/tmp/notes.txt", link);
  kept.push_back(link);

  // The first launch, stopped at its first bundle file, in the staging folder that it holds.
  const TracedLaunch first = run_traced(w, w.launcher(), bundle_file_staged(w), TraceAction::kStop,
                                        w.folder("logs/stopped"));
  if (!first.skip_reason.empty()) GTEST_SKIP() << first.skip_reason;
  ASSERT_GT(first.stopped, 0) << "the launch was not stopped: " << first.result.out;
  std::vector<std::string> its_files = w.tmp_leftovers();
  its_files.erase(std::remove(its_files.begin(), its_files.end(), link), its_files.end());
  ASSERT_EQ(its_files.size(), 1u) << join(its_files);  // its ".tar.gz"
  const std::vector<std::string> its_hidden = hidden_names(w.apps());
  ASSERT_EQ(its_hidden.size(), 1u) << join(its_hidden);
  its_files.push_back(its_hidden[0]);
  std::map<std::string, ino_t> inodes;
  for (const std::string& name : its_files) inodes[name] = inode_of(name);

  // Left meanwhile by launches that died: a dead launch's archive and ".tar", a ".tar" alone, a
  // hidden name in the other launcher file's bundle, and a staging folder beside it.
  const std::vector<std::string> dead = {
      spare[2] + ".tar.gz", spare[2] + ".tar", spare[3] + ".tar",
      other_bundle + "/bin/" + tar::kPartialNamePrefix + "00000000deadbeef",
      w.folder("other/") + kStagingPrefix + "dead00/corvexiaclientsos/README"};
  for (const std::string& name : dead) {
    fs::create_directories(fs::path(name).parent_path());
    write_file(name, "a dead launch's\n");
  }

  // A second start of the stopped launcher file waits for it.
  const StartedProcess waiting =
      start_process({w.launcher()}, w.env(), w.home(), w.folder("logs/waiting"));

  // The other launcher file's launch, a second later or more, runs to its end.
  w.wait_for_free_name();
  const ProcessResult second = w.run(other);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(::waitpid(waiting.pid, nullptr, WNOHANG), 0) << "the second start did not wait";
  EXPECT_EQ(hidden_names(other_bundle), std::vector<std::string>{});
  const BundleState other_state = inspect_bundle(other_bundle);
  EXPECT_TRUE(other_state.complete() && other_state.entry == "filled") << describe(other_state);
  for (const auto& [name, inode] : inodes) {
    EXPECT_EQ(inode_of(name), inode) << "the stopped launch's " << name << " was not kept";
  }
  for (const std::string& name : dead) EXPECT_FALSE(fs::exists(name)) << name;
  EXPECT_EQ(hidden_names(w.folder("other")), std::vector<std::string>{});
  std::vector<std::string> want_tmp = {its_files[0], link};
  std::sort(want_tmp.begin(), want_tmp.end());
  EXPECT_EQ(w.tmp_leftovers(), want_tmp);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "a note the user keeps in /tmp\n");
  w.expect_user_files_intact();

  // The stopped launch goes on and completes; the start that waited for it ends quietly.
  TracedLaunch resumed = first;
  resume(resumed);
  EXPECT_EQ(resumed.result.status, 0) << resumed.result.out;
  EXPECT_EQ(resumed.result.out, "");
  const ProcessResult waited = finish_process(waiting);
  EXPECT_EQ(waited.status, 0) << waited.out;
  EXPECT_EQ(waited.out, "");
  const BundleState s = inspect_bundle(w.bundle());
  EXPECT_TRUE(s.complete() && s.entry == "filled") << describe(s);
  EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{link});
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << name;
  w.expect_user_files_intact();
  print_row(
      "a launch stopped (SIGSTOP) with its archive and its staging folder, while another "
      "launcher file's launch runs to its end and a second start of its own waits",
      "other: " + one_line(second.out) + "; stopped, after SIGCONT: " +
          one_line(resumed.result.out) + "; second start: " + one_line(waited.out),
      "the stopped launch's files kept, then removed by itself; dead launches' files "
      "removed; another user's, other names and a link kept",
      second.status == 0 && resumed.result.status == 0 && waited.status == 0 && !HasFailure());
}

// Where the file systems have no nameless files (O_TMPFILE refused), the temporary archive is
// created by its name and locked at once, and each bundle file is written under its hidden
// name: launches complete as before, and the hidden name of a killed launch is removed by the
// next one. A launch stopped while it writes keeps its files, and so does one stopped in the
// instant between naming a bundle file and locking it (launches into its folder wait for it); one
// stopped between naming its archive and locking it loses the archive to the sweep of another
// launcher file's launch (it looks abandoned), and makes it again when it goes on.
TEST_F(Reliability, WithoutNamelessFiles) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  fs::create_directories(w.folder("logs"));
  ASSERT_EQ(w.run(w.launcher()).status, 0);
  const std::string other = w.place_launcher("other");
  const auto launch_to_end = [&w](const std::string& log, const std::string& launcher) {
    w.wait_for_free_name();
    return run_traced(w, launcher, TracePoint{}, TraceAction::kKill, w.folder(log), true);
  };
  const auto after = [&w](long wanted, bool in_bundle) {
    return TracePoint{0, [&w, wanted, in_bundle](long call) {
                        return call == wanted && (in_bundle ? !partial_names(w.apps()).empty()
                                                            : !w.tmp_leftovers().empty());
                      }};
  };

  const TracedLaunch whole = launch_to_end("logs/whole", w.launcher());
  if (!whole.skip_reason.empty()) GTEST_SKIP() << whole.skip_reason;
  ASSERT_NE(whole.result.status, 123) << "cannot install a seccomp filter";
  EXPECT_EQ(whole.result.status, 0) << whole.result.out;
  EXPECT_EQ(whole.result.out, "");
  bool all_well = expect_complete_launch(w, w.bundle());

  w.wait_for_free_name();
  const TracedLaunch killed = run_traced(w, w.launcher(), after(SYS_flock, true),
                                         TraceAction::kKill, w.folder("logs/killed"), true);
  EXPECT_TRUE(killed.acted);
  EXPECT_EQ(partial_names(w.apps()).size(), 1u);
  const TracedLaunch after_kill = launch_to_end("logs/after-kill", w.launcher());
  EXPECT_EQ(after_kill.result.status, 0) << after_kill.result.out;
  all_well = expect_complete_launch(w, w.bundle()) && all_well;  // its files removed

  enum class Unlocked { kNothing, kArchive };  // the stopped launch's file
  struct Stop {
    const char* where;
    TracePoint point;
    Unlocked unlocked;  // which file the other launch takes for abandoned; all others stay
  } stops[] = {
      {"writing a bundle file", after(SYS_flock, true), Unlocked::kNothing},
      {"a bundle file named, not yet locked", after(SYS_openat, true), Unlocked::kNothing},
      {"the archive named, not yet locked", after(SYS_openat, false), Unlocked::kArchive},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.where);
    w.wait_for_free_name();
    TracedLaunch stopped =
        run_traced(w, w.launcher(), stop.point, TraceAction::kStop, w.folder("logs/stopped"), true);
    ASSERT_GT(stopped.stopped, 0) << "the launch was not stopped: " << stopped.result.out;
    std::vector<std::string> its_files = w.tmp_leftovers();
    const std::vector<std::string> its_hidden = hidden_names(w.apps());
    its_files.insert(its_files.end(), its_hidden.begin(), its_hidden.end());
    std::map<std::string, ino_t> inodes;
    for (const std::string& name : its_files) inodes[name] = inode_of(name);
    const TracedLaunch second = launch_to_end("logs/second", other);
    EXPECT_EQ(second.result.status, 0) << second.result.out;
    for (const auto& [name, inode] : inodes) {
      const bool archive = name.size() > 7 && name.compare(name.size() - 7, 7, ".tar.gz") == 0;
      if (stop.unlocked == Unlocked::kArchive && archive) {
        EXPECT_NE(inode_of(name), inode) << name << " unlocked, yet not taken for abandoned";
      } else {
        EXPECT_EQ(inode_of(name), inode) << "the stopped launch's " << name << " was not kept";
      }
    }
    resume(stopped);
    EXPECT_EQ(stopped.result.status, 0) << stopped.result.out;
    EXPECT_EQ(stopped.result.out, "");
    all_well = expect_complete_launch(w, w.bundle()) && all_well && second.result.status == 0 &&
               stopped.result.status == 0;
  }
  print_row(
      "file systems without nameless files (O_TMPFILE refused): a whole launch; one killed "
      "while it writes, then one more; one stopped while it writes, one between naming and "
      "locking a bundle file, one the archive, each while another launcher file's launch runs "
      "to its end",
      one_line(whole.result.out),
      "complete bundles, nothing left: the killed launch's hidden name removed by the next; "
      "the files of the launches stopped in the bundle kept; the archive, taken for "
      "abandoned, made again when its launch went on",
      all_well && whole.result.status == 0 && after_kill.result.status == 0);
}

// Whatever has the temporary archive's name is passed over for the next numbers, untouched: a
// file of another user's, a link (to a file of the user's, or to nothing), a folder, at the
// names that a launch of this second or of the next two draws and the numbers after them. Only
// a regular file of the user's own that no launch holds is a dead launch's to all appearances:
// the launch's sweep removes it, as it removes what killed launches leave.
TEST_F(Reliability, TakenNamesArePassedOverUntouched) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  constexpr uid_t kOtherUser = 65534;  // nobody
  struct Plant {
    const char* what;
    std::function<void(const std::string& at)> make;
    bool kept;
  };
  const Plant plants[] = {
      {"another user's file",
       [](const std::string& at) {
         write_file(at, "another user's\n", 0644);
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0) << at;
       },
       true},
      {"a link to the user's note",
       [](const std::string& at) { fs::create_symlink("/tmp/notes.txt", at); }, true},
      {"a link to nothing",
       [](const std::string& at) { fs::create_symlink("/tmp/no-such-file", at); }, true},
      {"a folder", [](const std::string& at) { write_file(at + "/keep", "the user's folder\n"); },
       true},
      {"a file of the user's own", [](const std::string& at) { write_file(at, "left\n"); }, false},
  };
  struct Planted {
    const Plant* plant;
    fs::file_type type;
    std::string content;  // a file's bytes, a link's target, a folder's one file
    uid_t owner;
  };
  const auto look = [](const std::string& path) {
    Planted now{nullptr, fs::symlink_status(path).type(), "", 0};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) now.owner = st.st_uid;
    if (now.type == fs::file_type::regular) now.content = read_file(path);
    if (now.type == fs::file_type::symlink) now.content = fs::read_symlink(path).string();
    if (now.type == fs::file_type::directory) now.content = read_file(path + "/keep");
    return now;
  };
  const std::time_t now = std::time(nullptr);
  std::map<std::string, Planted> planted;
  for (const std::string& drawn : temp_archive_names(now, now + 2)) {
    const std::size_t digits = std::strlen("/tmp/corvexialite_");
    int n = 0;
    std::from_chars(drawn.data() + digits, drawn.data() + drawn.size(), n);
    for (std::size_t i = 0; i < std::size(plants); ++i) {
      const std::string name =
          "/tmp/corvexialite_" + std::to_string((n + static_cast<int>(i)) % 1000000) + ".tar.gz";
      if (fs::exists(fs::symlink_status(name))) continue;  // two seconds drew near numbers
      plants[i].make(name);
      if (HasFatalFailure()) return;
      planted[name] = look(name);
      planted[name].plant = &plants[i];
    }
  }

  const ProcessResult r = w.run(w.launcher());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> kept;
  for (const auto& [name, before] : planted) {
    SCOPED_TRACE(std::string(before.plant->what) + " at " + name);
    if (!before.plant->kept) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "a dead launch's file was kept";
      continue;
    }
    kept.push_back(name);
    const Planted after = look(name);
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.owner, before.owner);
  }
  EXPECT_EQ(read_file("/tmp/notes.txt"), "a note the user keeps in /tmp\n");
  EXPECT_FALSE(fs::exists("/tmp/no-such-file"));
  const BundleState s = inspect_bundle(w.bundle());
  EXPECT_TRUE(s.complete() && s.entry == "filled") << describe(s);
  EXPECT_EQ(w.tmp_leftovers(), kept);  // std::map: in order of names, as tmp_leftovers sorts
  w.expect_user_files_intact();
  print_row(
      "at the temporary archive's names of three seconds and the numbers after them: another "
      "user's file, links, a folder, a file of the user's",
      one_line(r.out),
      "all untouched but the user's own file, removed as a dead launch's; complete bundle",
      r.status == 0 && !HasFailure());
}

// Eight launches started together, each from its own folder, within one second: all draw the
// same temporary name and the same scratch folder name on the desktop, and each passes over the
// names that the others hold. All of them unpack complete bundles, and none harms another's.
TEST_F(Reliability, EightLaunchesInOneSecond) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  grow_tmpfs("/tmp");  // eight copy-outs at once
  constexpr int kLaunches = 8;
  std::vector<std::string> launchers;
  launchers.reserve(kLaunches);
  for (int i = 0; i < kLaunches; ++i) {
    launchers.push_back(w.place_launcher("apps-" + std::to_string(i)));
  }
  fs::create_directories(w.folder("logs"));
  // Right after a second begins, so that all start within it.
  const std::time_t before = std::time(nullptr);
  while (std::time(nullptr) == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::time_t first_second = std::time(nullptr);
  std::vector<StartedProcess> started;
  started.reserve(kLaunches);
  for (int i = 0; i < kLaunches; ++i) {
    started.push_back(start_process({launchers[i]}, w.env(), w.home(),
                                    w.folder("logs/eight-" + std::to_string(i))));
  }
  const std::time_t last_second = std::time(nullptr);
  EXPECT_EQ(first_second, last_second) << "the launches did not start within one second";

  std::set<std::string> outputs;
  bool all_well = true;
  std::set<std::string> entries;  // what each bundle's desktop entry would be
  for (int i = 0; i < kLaunches; ++i) {
    SCOPED_TRACE("launch " + std::to_string(i));
    const ProcessResult r = finish_process(started[i]);
    outputs.insert(one_line(r.out));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string bundle = fs::path(launchers[i]).parent_path().string() + "/corvexiaclientsos";
    const BundleState s = inspect_bundle(bundle);
    EXPECT_TRUE(s.complete() && s.entry == "filled") << describe(s);
    EXPECT_EQ(hidden_names(bundle), std::vector<std::string>{});
    entries.insert(filled_template(bundle));
    all_well = all_well && r.status == 0 && r.out.empty() && s.complete() && s.entry == "filled";
  }
  // The desktop entry is the one of some launch, whole (the folders' names are of one length,
  // so that a copy written over another's leaves nothing of it).
  const std::optional<std::string> desktop_entry = file_if_any(w.desktop_entry());
  EXPECT_TRUE(desktop_entry && entries.count(*desktop_entry) == 1) << desktop_entry.value_or("");
  EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
  w.expect_user_files_intact();

  print_row("eight launches from eight folders in one second",
            join(std::vector<std::string>(outputs.begin(), outputs.end()), " OR "),
            "nothing in /tmp; eight complete bundles", all_well && !HasFailure());
}

// ---- launches that overlap ------------------------------------------------------------------

// Processes started at the same instant: each waits for a shared flock on a gate file that the
// test holds exclusively, and execs its command once the test lets go of it, which the test does
// only when all of them wait.
class StartGate {
 public:
  explicit StartGate(const std::string& path) : path_(path) {
    write_file(path, "");
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_TRUE(fd_.valid() && ::flock(fd_.get(), LOCK_EX) == 0 && ::fstat(fd_.get(), &st) == 0)
        << path;
    inode_ = st.st_ino;
  }

  /// `argv` as it runs behind the gate (emulated() applied).
  std::vector<std::string> behind(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "flock -s \"$0\" true && exec \"$@\"",
                                        path_};
    const std::vector<std::string> run = emulated(argv);
    wrapped.insert(wrapped.end(), run.begin(), run.end());
    return wrapped;
  }

  /// Waits (a minute at most) until `count` processes wait at the gate, then lets them all go.
  /// Returns whether that many came.
  bool open_when_waiting(std::size_t count) {
    bool all_there = false;
    for (int i = 0; i < 6000 && !all_there; ++i) {
      all_there = waiting() >= count;
      if (!all_there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fd_.Close();
    return all_there;
  }

 private:
  // The flocks that wait for the gate's file: the lines of /proc/locks marked "->" that name its
  // inode ("major:minor:inode").
  std::size_t waiting() const {
    const std::string inode = ":" + std::to_string(inode_) + " ";
    std::size_t count = 0;
    for (const std::string& line : lines_of(read_file("/proc/locks"))) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++count;
    }
    return count;
  }

  std::string path_;
  UniqueFd fd_;
  ino_t inode_ = 0;
};

// Makes this process the reaper of what launches leave running in the background (the folder
// handler, the trust commands, a notice), so that a test can wait until all of it has ended
// before it counts what it did.
class BackgroundReaper {
 public:
  BackgroundReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  BackgroundReaper(const BackgroundReaper&) = delete;
  BackgroundReaper& operator=(const BackgroundReaper&) = delete;
  ~BackgroundReaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    static_cast<void>(wait_all());
  }

  /// Waits (a minute at most) until no child of this process is left; returns whether none is.
  /// Call it once the launches themselves have been waited for.
  bool wait_all() const {
    for (int i = 0; i < 6000; ++i) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// A World whose launches can send notices: a session bus address, and a stand-in for gdbus
// that notes each notice it is asked to send.
std::vector<std::string> with_notices(const World& w) {
  write_file(w.folder("stubs/gdbus"),
             "#!/bin/sh\ncase \"$*\" in *Notify*) printf '%s\\n' \"$*\" >>" +
                 w.folder("notices.log") + ";; esac\n",
             0755);
  std::vector<std::string> env = w.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + w.folder("no-bus"));
  return env;
}

// The lines of a log of the World's, none when there is no such file.
std::vector<std::string> log_lines(const std::string& path) {
  const std::optional<std::string> text = file_if_any(path);
  return text ? lines_of(*text) : std::vector<std::string>{};
}

// A destination without room for the bundle: the launch says so before anything is written, in one
// line and in one notice that names the folder and both sizes.
TEST_F(Reliability, DestinationTooSmallIsNamedInTheNotice) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), std::size_t{16} << 20), "");
  w.place_launcher("apps");
  w.fill(w.apps(), 2 * kPage);
  const BackgroundReaper reaper;
  const ProcessResult r = run_process(emulated({w.launcher()}), with_notices(w), w.home());
  EXPECT_TRUE(reaper.wait_all()) << "the notice's processes still run after a minute";
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(output_matches(
      r.out,
      "[ERROR] not enough room in @A@: @MB@ MB needed, 0 MB free\n[ERROR] unzip file failed\n", w))
      << r.out;
  EXPECT_FALSE(fs::exists(w.bundle()));
  EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
  const std::vector<std::string> notices = log_lines(w.folder("notices.log"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(w.apps() + "\u201d has 0 MB free, and installing Corvexia needs "),
            std::string::npos)
      << notices[0];
  EXPECT_EQ(PrivateMounts::unmount(w.apps()), "");
}

// True when the folder `unpacked` holds what the bundle folder `source` holds, its template
// filled for `unpacked`.
bool holds_bundle(const std::string& source, const std::string& unpacked) {
  std::map<std::string, std::string> want = read_tree(source);
  want["corvexia.desktop"] = filled_template(unpacked);  // every version has the sample's
  return read_tree(unpacked) == want;
}

// A bundle far larger than "/tmp" (a 64 MiB tmpfs, as "/tmp" in memory on a small machine),
// launched from a folder on disk: the payload is read where it lies and decoded straight into the
// new tree. The tree is the bundle, "/tmp" takes nothing but the empty temporary archive, and the
// launch's memory stays within 4 MiB. (The benchmark runs the 1 GiB bundle the same way.)
TEST_F(Reliability, BundleLargerThanTmp) {
  if (under_emulator()) GTEST_SKIP() << "300 MB under the emulator take too long";
  const PrivateMounts mounts;
  if (!mounts.skip_reason().empty()) GTEST_SKIP() << mounts.skip_reason();
  // On disk, beside the test's working folder (the build tree), not below "/tmp".
  const std::string disk = fs::current_path().string() + "/bundle-larger-than-tmp";
  std::error_code ec;
  fs::remove_all(disk, ec);
  const std::string bundle = disk + "/source/corvexiaclientsos";
  fs::create_directories(bundle + "/res/data");
  fs::copy(SAMPLE_BUNDLE_DIR, bundle,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const char* pack : {"a.bin", "b.bin", "c.bin"}) {
    write_random_file(bundle + "/res/data/" + pack, 100);  // 100 MB each
  }
  const std::string launcher = disk + "/apps/corvexia.run";
  fs::create_directories(disk + "/apps");
  const ProcessResult packed = run_mklauncher({"-q", "-l", "1", bundle, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const LaunchSandbox sandbox(disk + "/sandbox");
  ASSERT_EQ(PrivateMounts::mount_tmpfs("/tmp", std::size_t{64} << 20), "");

  const auto used = [] {
    struct statvfs st {};
    return ::statvfs("/tmp", &st) == 0 ? (st.f_blocks - st.f_bfree) * st.f_frsize : 0;
  };
  const std::uint64_t used_before = used();
  std::vector<char*> envp = c_strings(sandbox.env);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::chdir(sandbox.home.c_str()) != 0) ::_exit(125);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    ::execve(launcher.c_str(), argv, envp.data());
    ::_exit(127);
  }
  std::uint64_t peak = used_before;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    peak = std::max<std::uint64_t>(peak, used());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::map<std::string, std::string> source = read_tree(bundle);
  const std::map<std::string, std::string> unpacked = read_tree(disk + "/apps/corvexiaclientsos");
  std::vector<std::string> differing = differing_names(source, unpacked);
  differing.erase(std::remove(differing.begin(), differing.end(), "corvexia.desktop"),
                  differing.end());  // filled for its folder
  EXPECT_EQ(differing, std::vector<std::string>{});
  EXPECT_LT(peak - used_before, std::uint64_t{1} << 20) << "bytes of /tmp at the peak";
  if (!kAddressSanitizer) {
    EXPECT_LE(usage.ru_maxrss, 4096) << "KiB of memory at the peak";
  }
  print_row("a 300 MB bundle, /tmp a 64 MiB tmpfs, the destination on disk",
            "status " + std::to_string(WEXITSTATUS(status)),
            "the bundle whole; /tmp at the peak: " + std::to_string((peak - used_before) / 1024) +
                " KiB more; peak memory " + std::to_string(usage.ru_maxrss) + " KiB",
            !HasFailure());
  fs::remove_all(disk, ec);
}

// Updates that fail, over a bundle of an earlier launch: a payload damaged near its end (read from
// its copy in /tmp, and in place where /tmp is full), and a launch asked to stop by SIGTERM,
// SIGHUP or SIGINT as it writes the new tree. After each, the earlier bundle, its entries and the
// user's files are byte for byte as they were, the client that ran across it runs on and starts
// again, and nothing is left in /tmp or beside the bundle. A launch that was asked to stop ends by
// that signal, without a notice. A failed first install leaves no bundle folder. The next launch
// updates.
TEST_F(Reliability, FailedUpdatesLeaveTheEarlierBundle) {
  const auto damage_near_end = [](World& w) {
    std::string payload = payload_of(w.launcher());
    payload[payload.size() - 64] = static_cast<char>(payload[payload.size() - 64] ^ 0x5a);
    write_launcher_file(w.launcher(), LAUNCHER_IMAGE, payload);
  };
  struct Row {
    std::string name;
    std::function<void(World&)> prepare;  // after the earlier launch and the next version
    int signal = 0;                       // 0: the launch runs to its end
    TracePoint (*point)(const World&) = nullptr;
    bool first_install = false;  // no earlier launch: afterwards there is no bundle folder
  };
  std::vector<Row> rows = {
      {"payload damaged near its end", damage_near_end},
      {"payload damaged near its end, read in place (/tmp full)",
       [damage_near_end](World& w) {
         damage_near_end(w);
         w.fill("/tmp", kPage);
       }},
  };
  rows.push_back(
      {"first install: payload damaged near its end", damage_near_end, 0, nullptr, true});
  rows.push_back(
      {"first install: SIGTERM as the payload is decoded", nullptr, SIGTERM, payload_read, true});
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    rows.push_back({std::string(strsignal(signal)) + " as the staging folder is made", nullptr,
                    signal, staging_made});
    rows.push_back({std::string(strsignal(signal)) + " as the payload is decoded", nullptr, signal,
                    payload_read});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    fs::create_directories(w.folder("logs"));
    if (!row.first_install) {
      ASSERT_EQ(w.run(w.launcher()).status, 0);
      w.add_user_file(w.bundle() + "/log/client.log", "the client's log of an earlier run\n");
    }
    const std::map<std::string, std::string> earlier =
        row.first_install ? std::map<std::string, std::string>{} : read_tree(w.bundle());
    const std::optional<std::string> desktop_entry = file_if_any(w.desktop_entry());
    const std::optional<std::string> menu_entry = file_if_any(w.menu_entry());
    // The earlier version's client runs across the failed update.
    std::optional<BlockedClient> running;
    if (!row.first_install) {
      running.emplace(w.bundle(), w.env());
      ASSERT_TRUE(running->started());
    }
    const std::string next = place_next_version(w);
    if (row.prepare) row.prepare(w);
    w.wait_for_free_name();

    const std::vector<std::string> env = with_notices(w);
    int status = 0;
    std::string out;
    {
      if (row.signal == 0) {
        const ProcessResult r = run_process(emulated({w.launcher()}), env, w.home());
        status = r.status;
        out = r.out;
      } else {
        const TracedLaunch t = run_traced(w, w.launcher(), row.point(w), TraceAction::kTerm,
                                          w.folder("logs/term"), false, row.signal);
        if (!t.skip_reason.empty()) GTEST_SKIP() << t.skip_reason;
        EXPECT_TRUE(t.acted) << "the launch never reached the point";
        status = t.result.status;
        out = t.result.out;
      }
    }
    // The notice's process is not waited for by the launch (nor here: the running client is this
    // process's child too); a failure's notice is noted within seconds.
    for (int i = 0; i < 100 && row.signal == 0 && log_lines(w.folder("notices.log")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, row.signal == 0 ? 255 : 128 + row.signal) << out;
    if (row.first_install) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(w.bundle())));
    } else {
      EXPECT_EQ(differing_names(read_tree(w.bundle()), earlier), std::vector<std::string>{});
    }
    EXPECT_EQ(file_if_any(w.desktop_entry()), desktop_entry);
    EXPECT_EQ(file_if_any(w.menu_entry()), menu_entry);
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
    const std::vector<std::string> notices = log_lines(w.folder("notices.log"));
    EXPECT_EQ(notices.size(), row.signal == 0 ? 1u : 0u);
    w.expect_user_files_intact();
    if (running) {
      EXPECT_TRUE(running->running()) << "the client did not keep running";
      int client_status = -1;
      static_cast<void>(running->drain(&client_status));
      EXPECT_EQ(client_status, 0);
      const ProcessResult again =
          run_process({w.bundle() + "/bin/corvexiaclientsos"}, w.env(), w.home());
      EXPECT_EQ(again.status, 0) << "the earlier client does not start again: " << again.err;
    }
    const bool intact = !HasFailure();

    if (row.signal == 0) place_next_version(w);  // undamaged
    w.wait_for_free_name();
    const ProcessResult again = w.run(w.launcher());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(read_file(w.bundle() + "/README"), read_file(next + "/README"));
    print_row(
        row.name, one_line(out),
        std::string(row.first_install ? "no bundle folder"
                                      : "earlier bundle, entries and user files as they were") +
            "; nothing in /tmp or beside the bundle; " +
            std::string(row.signal == 0 ? "one notice" : "ended by the signal, no notice"),
        intact && again.status == 0);
  }
}

// Launches of one launcher file one right after another, as a script or an impatient user runs
// them: each ends before the next starts, so none waits, and every one succeeds. (What a launch
// leaves running a moment longer, its desktop step's commands, holds none of its locks.)
TEST_F(Reliability, BackToBackLaunchesAllSucceed) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  int succeeded = 0;
  std::set<std::string> printed;
  constexpr int kLaunches = 12;
  std::vector<char*> envp = c_strings(w.env());
  const std::string out_path = w.folder("back-to-back.out");
  const std::vector<std::string> command = emulated({w.launcher()});
  std::vector<char*> argv = c_strings(command);
  // Waited for alone, not with what it leaves running, as a script's next line would start.
  const auto run_alone = [&]() {
    ProcessResult r;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (out < 0 || null_fd < 0 || ::chdir(w.home().c_str()) != 0) ::_exit(125);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    return r;
  };
  const BackgroundReaper reaper;
  for (int i = 0; i < kLaunches; ++i) {
    const ProcessResult r = run_alone();
    EXPECT_EQ(r.status, 0) << "launch " << i << ": " << r.out;
    EXPECT_EQ(r.out, "") << "launch " << i;
    if (r.status == 0 && r.out.empty()) ++succeeded;
    printed.insert(one_line(r.out));
  }
  EXPECT_TRUE(reaper.wait_all());
  EXPECT_TRUE(expect_complete_launch(w, w.bundle(), {}));
  print_row(std::to_string(kLaunches) + " launches of one launcher file, back to back",
            join(std::vector<std::string>(printed.begin(), printed.end()), " OR "),
            std::to_string(succeeded) + " of " + std::to_string(kLaunches) + " succeeded",
            succeeded == kLaunches);
}

// Launches of one launcher file, started at the same instant (a double-click done twice, a user
// who clicks again and again): the first unpacks, the others wait for it and end quietly. One
// unpack, one folder opened, no notice, and all of them end with status 0 and no line.
TEST_F(Reliability, OverlappingStartsOfOneFileUnpackOnce) {
  // A launch of some tenths of a second (the sample with 40 MB more), so that every start, however
  // late the machine lets it begin, comes while the first still runs. Made on disk, once.
  const std::string large = fs::current_path().string() + "/overlapping-starts";
  std::error_code ec;
  fs::remove_all(large, ec);
  const std::string launcher = large_launcher(large, 40);
  for (const std::size_t starts : {std::size_t{3}, std::size_t{10}}) {
    SCOPED_TRACE(std::to_string(starts) + " starts");
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    w.place_launcher("apps", launcher);
    const std::vector<std::string> env = with_notices(w);
    fs::create_directories(w.folder("logs"));
    const BackgroundReaper reaper;
    StartGate gate(w.folder("gate"));
    std::vector<StartedProcess> started;
    for (std::size_t i = 0; i < starts; ++i) {
      started.push_back(start_process(gate.behind({w.launcher()}), env, w.home(),
                                      w.folder("logs/start-" + std::to_string(i))));
    }
    ASSERT_TRUE(gate.open_when_waiting(starts));

    std::set<std::string> printed;
    bool all_well = true;
    for (std::size_t i = 0; i < starts; ++i) {
      const ProcessResult r = finish_process(started[i]);
      EXPECT_EQ(r.status, 0) << "start " << i << ": " << r.out;
      EXPECT_EQ(r.out, "") << "start " << i;
      printed.insert(one_line(r.out));
      all_well = all_well && r.status == 0 && r.out.empty();
    }
    EXPECT_TRUE(reaper.wait_all()) << "background commands still run after a minute";
    all_well = expect_complete_launch(w, w.bundle(), {kFillerName}) && all_well;
    const std::vector<std::string> opened = log_lines(w.opened_log());
    EXPECT_EQ(opened, std::vector<std::string>{w.bundle()}) << "the folder is opened once";
    const std::vector<std::string> notices = log_lines(w.folder("notices.log"));
    EXPECT_EQ(notices, std::vector<std::string>{});
    print_row(std::to_string(starts) + " starts of one launcher file at the same instant",
              join(std::vector<std::string>(printed.begin(), printed.end()), " OR "),
              "one unpack: the folder opened " + std::to_string(opened.size()) + " time(s); " +
                  std::to_string(notices.size()) + " notices; nothing in /tmp",
              all_well && opened.size() == 1 && notices.empty());
  }
  fs::remove_all(large, ec);
}

// Two launcher files of different bundles, started at the same instant: from two folders, each
// installs its own bundle beside itself; from one folder (one bundle folder for both), the second
// waits for the first, then installs its own, and the bundle is whole, the one or the other.
TEST_F(Reliability, OverlappingStartsOfTwoFiles) {
  struct Case {
    const char* name;
    const char* first_folder;
    const char* second_folder;
  };
  const Case cases[] = {
      {"two launcher files in two folders", "apps-a", "apps-b"},
      {"two launcher files in one folder", "apps", "apps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    grow_tmpfs("/tmp");  // two copy-outs at once, one of them of the larger next version
    const std::vector<std::string> env = with_notices(w);
    fs::create_directories(w.folder("logs"));
    const std::string next_bundle = staged_bundle(w.folder("next"));
    const std::string sample = w.place_launcher(c.first_folder);
    const std::string next = w.folder(c.second_folder) + "/corvexia-next.run";
    write_file(next, read_file(hand_packed_launcher(w.folder("next"), next_version)), 0755);
    const std::string sample_bundle = w.folder(c.first_folder) + "/corvexiaclientsos";
    const std::string second_bundle = w.folder(c.second_folder) + "/corvexiaclientsos";

    const BackgroundReaper reaper;
    StartGate gate(w.folder("gate"));
    const StartedProcess first =
        start_process(gate.behind({sample}), env, w.home(), w.folder("logs/first"));
    const StartedProcess second =
        start_process(gate.behind({next}), env, w.home(), w.folder("logs/second"));
    ASSERT_TRUE(gate.open_when_waiting(2));
    const ProcessResult r1 = finish_process(first);
    const ProcessResult r2 = finish_process(second);
    EXPECT_EQ(r1.status, 0) << r1.out;
    EXPECT_EQ(r1.out, "");
    EXPECT_EQ(r2.status, 0) << r2.out;
    EXPECT_EQ(r2.out, "");
    EXPECT_TRUE(reaper.wait_all()) << "background commands still run after a minute";

    bool whole = false;
    if (sample_bundle != second_bundle) {
      const bool sample_whole = holds_bundle(SAMPLE_BUNDLE_DIR, sample_bundle);
      const bool next_whole = holds_bundle(next_bundle, second_bundle);
      EXPECT_TRUE(sample_whole) << describe(inspect_bundle(sample_bundle));
      EXPECT_TRUE(next_whole) << second_bundle;
      whole = sample_whole && next_whole;
    } else {
      whole = holds_bundle(SAMPLE_BUNDLE_DIR, sample_bundle) ||
              holds_bundle(next_bundle, sample_bundle);
      EXPECT_TRUE(whole) << describe(inspect_bundle(sample_bundle));
    }
    EXPECT_EQ(hidden_names(w.folder(c.first_folder)), std::vector<std::string>{});
    EXPECT_EQ(hidden_names(w.folder(c.second_folder)), std::vector<std::string>{});
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    // Each launch installed, so each opened its bundle folder.
    std::vector<std::string> opened = log_lines(w.opened_log());
    std::sort(opened.begin(), opened.end());
    std::vector<std::string> want_opened = {sample_bundle, second_bundle};
    std::sort(want_opened.begin(), want_opened.end());
    EXPECT_EQ(opened, want_opened);
    EXPECT_EQ(log_lines(w.folder("notices.log")), std::vector<std::string>{});
    w.expect_user_files_intact();
    print_row(std::string(c.name) + ", of two bundles, started at the same instant",
              one_line(r1.out) + " AND " + one_line(r2.out),
              sample_bundle != second_bundle ? "each bundle whole beside its launcher file"
                                             : "one bundle, whole: the one or the other",
              whole && r1.status == 0 && r2.status == 0);
  }
}

// ---- hostile archives, packed as launcher files ---------------------------------------------

// The sample bundle's tar up to its end blocks, so that entries can follow.
std::string sample_entries(const std::string& work) {
  const std::string gz = work + "/sample.tar.gz";
  write_file(gz, payload_of(SAMPLE_LAUNCHER));
  std::vector<unsigned char> data;
  EXPECT_EQ(TarExtractor().gunzip_to_memory(gz, data), 1);
  const std::string tar(data.begin(), data.end());
  std::size_t at = 0;
  while (at + tar::kBlockSize <= tar.size() &&
         !TarExtractor::is_zero_block(reinterpret_cast<const unsigned char*>(tar.data() + at))) {
    const std::uint32_t size =
        TarExtractor::parse_octal(tar.data() + at + tar::kSize.offset, tar::kSize.size);
    at += tar::kBlockSize + size + tar::block_padding(size);
  }
  return tar.substr(0, at);
}

// A header whose bytes were changed after its checksum was set.
std::string with_bad_checksum(const untar_test::TarEntry& entry) {
  std::string header = untar_test::tar_header(entry);
  header[tar::kMode.offset] = '7';
  return header + untar_test::tar_data(entry);
}

std::string signed_checksum(const untar_test::TarEntry& entry) {
  std::string header = untar_test::tar_header(entry);
  untar_test::set_checksum(header, true);
  return header + untar_test::tar_data(entry);
}

std::string with_size_field(untar_test::TarEntry entry, const std::string& field) {
  entry.size_field = field;
  return untar_test::tar_header(entry);
}

TEST_F(Reliability, HostileArchives) {
  using untar_test::tar_dir;
  using untar_test::tar_file;
  using untar_test::TarEntry;
  const auto entries = [](const std::vector<TarEntry>& list) {
    return untar_test::make_tar(list, 0);
  };
  const std::string outside = std::string(kWork) + "/outside";
  const std::string end = untar_test::zero_block() + untar_test::zero_block();
  const std::string long_name = "./corvexiaclientsos/res/" + std::string(76, 'n');  // 100 bytes
  const TarEntry link{"./corvexiaclientsos/res/link", tar::kTypeSymlink, "", 0777, outside, ""};
  const TarEntry hard{
      "./corvexiaclientsos/res/hard", tar::kTypeHardLink, "", 0644, "/etc/passwd", ""};
  const TarEntry long_link{"././@LongLink",
                           tar::kTypeGnuLongName,
                           "./corvexiaclientsos/../../outside/long\n",
                           0644,
                           "",
                           ""};
  const TarEntry pax{
      "./PaxHeaders/x", tar::kTypePaxHeader, "30 path=../../outside/pax-name\n", 0644, "", ""};
  const TarEntry big_file = tar_file("./corvexiaclientsos/res/big", std::string(2000, 'b'));
  const char* const kUnzipFailed = "[ERROR] unzip file failed\n";
  struct Case {
    const char* name;
    std::string after_bundle;  // what follows the bundle's entries, end blocks included
    int want_status;
    const char* want_out;          // "@A@" stands for the launcher's folder
    std::set<std::string> extras;  // below the bundle folder afterwards
  } cases[] = {
      {"name with ../ out of the destination",
       entries({tar_file("../outside/dotdot", "x")}) + end,
       255,
       kUnzipFailed,
       {}},
      {"name climbing out through a/../../",
       entries({tar_file("./corvexiaclientsos/a/../../../outside/climb", "x")}) + end,
       255,
       kUnzipFailed,
       {}},
      {"folder entry out of the destination",
       entries({tar_dir("./corvexiaclientsos/../../outside/folder/")}) + end,
       255,
       kUnzipFailed,
       {}},
      // Below a destination an absolute name stays inside it, as GNU tar puts it.
      {"absolute name", entries({tar_file(outside + "/absolute", "x")}) + end, 0, "", {}},
      {"symbolic link, then a file named through it",
       entries({link, tar_file("./corvexiaclientsos/res/link/planted", "x")}) + end,
       0,
       "",
       {"res/link", "res/link/planted"}},
      {"hard link to /etc/passwd", entries({hard}) + end, 0, "", {}},
      // The running launcher's own file: the kernel keeps it from being written.
      {"entry naming the launcher file itself",
       entries({tar_file(std::string("./") + kLauncherName, "x")}) + end,
       255,
       "[ERROR] cannot write @A@/corvexia-sample.run: Text file busy\n"
       "[ERROR] unzip file failed\n",
       {}},
      // Long names are taken whole, and judged whole.
      {"GNU long name naming ../",
       entries({long_link, tar_file("./corvexiaclientsos/res/long-stub", "x")}) + end,
       255,
       kUnzipFailed,
       {}},
      {"pax header naming ../",
       entries({pax, tar_file("./corvexiaclientsos/res/pax-stub", "x")}) + end,
       255,
       kUnzipFailed,
       {}},
      {"name of 100 bytes without NUL",
       entries({tar_file(long_name, "x")}) + end,
       0,
       "",
       {long_name.substr(20)}},
      {"bad checksum",
       with_bad_checksum(tar_file("./corvexiaclientsos/res/bad", "x")) + end,
       255,
       kUnzipFailed,
       {}},
      {"checksum over signed bytes",
       signed_checksum(tar_file("./corvexiaclientsos/res/caf\xe9", "x")) + end,
       255,
       kUnzipFailed,
       {}},
      {"header cut short", untar_test::tar_header(big_file).substr(0, 300), 255, kUnzipFailed, {}},
      {"data cut short",
       untar_test::tar_header(big_file) + std::string(1000, 'b'),
       255,
       kUnzipFailed,
       {}},
      {"size of 2^31 bytes", with_size_field(big_file, "20000000000") + end, 255, kUnzipFailed, {}},
      // GNU's binary form of a number is read: here it says 0 bytes.
      {"size in base-256", with_size_field(big_file, "\x80") + end, 0, "", {"res/big"}},
  };
  const auto run_case = [](const char* name, const std::string& payload, int want_status,
                           const char* want_out, const std::set<std::string>& extras) {
    SCOPED_TRACE(name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    write_launcher_file(w.launcher(), LAUNCHER_IMAGE, payload);
    const std::map<std::string, std::string> before = read_tree(kWork);
    const ProcessResult r = w.run(w.launcher());
    EXPECT_EQ(r.status, want_status);
    EXPECT_EQ(r.out, replace_all(want_out, "@A@", w.apps()));
    // Nothing new outside the destination folder but, after a success, the desktop entry, the
    // menu entry with its folders (and its cache), and the note of the folder handler's
    // stand-in.
    for (const auto& item : read_tree(kWork)) {
      const bool is_new = before.count(item.first) == 0;
      const bool allowed =
          item.first.rfind("apps/", 0) == 0 ||
          (want_status == 0 && (item.first == "home/Desktop/corvexia.desktop" ||
                                item.first == "home/.local" || item.first == "home/.local/share" ||
                                item.first.rfind("home/.local/share/applications", 0) == 0 ||
                                item.first == "opened-folders.log"));
      EXPECT_TRUE(!is_new || allowed) << "outside the destination: " << item.first;
    }
    EXPECT_FALSE(fs::exists(std::string(kWork) + "/outside"));
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    w.expect_user_files_intact();
    std::string left = describe_left(w, std::nullopt);
    // What landed in the destination folder beside the bundle (it stays inside the folder).
    std::vector<std::string> beside;
    for (const auto& item : read_tree(w.apps())) {
      if (item.second != "<dir>" && item.first.rfind("corvexiaclientsos/", 0) != 0 &&
          item.first != kLauncherName) {
        beside.push_back(item.first);
      }
    }
    if (!beside.empty()) left += "; beside the bundle: " + join(beside);

    w.place_launcher("apps");
    const ProcessResult again = w.run(w.launcher());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "");
    const bool complete = expect_complete_launch(w, w.bundle(), extras);
    print_row(std::string("hostile archive: ") + name, one_line(r.out), left,
              again.status == 0 && again.out.empty() && complete);
  };
  TempDir work;
  const std::string bundle_entries = sample_entries(work.path());
  const std::string gz = gzip(bundle_entries + end);
  for (const Case& c : cases) {
    run_case(c.name, gzip(bundle_entries + c.after_bundle), c.want_status, c.want_out, c.extras);
  }
  // The gzip stream itself damaged in its middle, and cut short.
  std::string damaged = gz;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  run_case("gzip stream damaged", damaged, 255, kUnzipFailed, {});
  run_case("gzip stream cut short", gz.substr(0, gz.size() / 2), 255, kUnzipFailed, {});
}

// One whole launch of the sample payload under valgrind's memcheck: no error, no leak. The
// shipped image is static, whose own malloc valgrind cannot replace, so this runs a
// dynamically linked build of the same main.cc packed with the same payload.
TEST_F(Reliability, ValgrindMemcheckFullLaunch) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer; the dev build "
                    "runs this test";
  }
#ifndef LAUNCHER_IMAGE_DYNAMIC
  GTEST_SKIP() << "valgrind runs programs of its own machine only; the dev build runs this test";
#else
  if (!fs::exists("/usr/bin/valgrind")) {
    GTEST_SKIP() << "valgrind is not installed (scripts/packages-test.txt lists it)";
  }
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  write_launcher_file(w.launcher(), LAUNCHER_IMAGE_DYNAMIC, payload_of(SAMPLE_LAUNCHER));
  const std::string log = w.folder("valgrind.log");
  // Children of the launcher (the shell of each background command) are not traced.
  const ProcessResult r = run_process(
      {"/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
       "--errors-for-leak-kinds=all", "--error-exitcode=99", "--trace-children=no",
       "--child-silent-after-fork=yes", "--vgdb=no", "--log-file=" + log, w.launcher()},
      w.env(), w.home());
  const std::string report = read_file(log);
  EXPECT_EQ(r.status, 0) << report;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
  EXPECT_NE(report.find("All heap blocks were freed -- no leaks are possible"), std::string::npos)
      << report;
  const bool complete = expect_complete_launch(w, w.bundle());
  // valgrind's own summary lines, "==pid== " taken off.
  std::string summary;
  for (const char* key : {"in use at exit:", "ERROR SUMMARY:"}) {
    const std::size_t at = report.find(key);
    if (at != std::string::npos) {
      summary += (summary.empty() ? "" : "; ") + report.substr(at, report.find('\n', at) - at);
    }
  }
  print_row("a whole launch under valgrind memcheck", one_line(r.out),
            summary + "; complete bundle, nothing in /tmp", r.status == 0 && complete);
#endif
}

}  // namespace
