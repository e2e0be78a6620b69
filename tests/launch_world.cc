// launch_world.cc -- the sandbox for whole launches under faults, and the checks of what a
// launch made and left there.
// SPDX-License-Identifier: MIT
#include "tests/launch_world.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <thread>

#include "tests/private_tmp.h"
#include "untar/bundle_staging.h"
#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

namespace {

// The results recorded so far in the running test: each failed expectation adds one.
int recorded_failures() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The mark in the environment of every World's launches, and so of what they leave running:
// this process's id.
std::string launch_mark() { return "CORVEXIA_TEST_LAUNCHED_BY=" + std::to_string(::getpid()); }

// True while a process other than this one runs with launch_mark() in its environment (a zombie
// shows none).
bool marked_process_runs() {
  const std::string mark = std::string(1, '\0') + launch_mark() + '\0';
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    const std::string environ_text =
        '\0' + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (environ_text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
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

// What the sample template becomes in the bundle folder `bundle`, with the launch's actions.
std::string filled_template(const std::string& bundle) {
  std::string text = read_file(std::string(SAMPLE_BUNDLE_DIR) + "/corvexia.desktop");
  text = replace_all(text, "[PATH_TO_BIN]", bundle + "/bin/corvexiaclientsos");
  text = replace_all(text, "[PATH_TO_ICON]", bundle + "/res/icon/corvexia_client.png");
  return with_launch_actions(text, bundle);
}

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

World::World() {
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
  sandbox_->env.push_back(launch_mark());
  // The folder handler notes each folder it is asked to open.
  write_file(folder("stubs/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + opened_log() + "\n",
             0755);
  add_user_file("/tmp/notes.txt", "a note the user keeps in /tmp\n");
  place_launcher("apps");
}

std::string World::place_launcher(const std::string& name, const std::string& source) {
  std::string path = folder(name) + "/" + kLauncherName;
  write_file(path, read_file(source), 0755);
  return path;
}

bool World::wait_for_opened(const std::string& dir) const {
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

void World::add_user_file(const std::string& path, const std::string& content) {
  write_file(path, content);
  user_files_[path] = content;
}

void World::fill(const std::string& dir, std::size_t leave) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
  const std::size_t free_bytes = st.f_bavail * st.f_frsize;
  ASSERT_GE(free_bytes, leave) << dir;
  add_user_file(dir + "/user-download.bin", untar_test::random_bytes(free_bytes - leave, 7));
  ASSERT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
  ASSERT_EQ(st.f_bavail * st.f_frsize, leave) << dir;
}

void World::move_user_folder(const std::string& from, const std::string& to) {
  fs::rename(from, to);
  std::map<std::string, std::string> moved;
  for (const auto& [path, content] : user_files_) {
    moved[path.rfind(from + "/", 0) == 0 ? to + path.substr(from.size()) : path] = content;
  }
  user_files_ = moved;
}

void World::expect_user_files_intact() const {
  for (const auto& [path, content] : user_files_) {
    const std::optional<std::string> now = file_if_any(path);
    EXPECT_TRUE(now && *now == content) << "the user's " << path << " changed";
  }
}

std::vector<std::string> World::tmp_leftovers() const {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator("/tmp")) {
    const std::string path = item.path().string();
    if (path != kWork && user_files_.count(path) == 0 && !is_kept(path)) names.push_back(path);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void World::wait_for_free_name() const {
  for (;;) {
    const std::time_t now = std::time(nullptr);
    const std::string name = temp_archive_names(now, now).front();
    const std::string tar = name.substr(0, name.size() - 3);
    if (!fs::exists(fs::symlink_status(name)) && !fs::exists(fs::symlink_status(tar))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The checks after a launch that must have succeeded: the complete bundle, byte for byte, its
// entry filled and on the desktop, the launch files executable, nothing in /tmp, the user's
// files as they were. Returns whether all of them held.
bool expect_complete_launch(const World& w, const std::string& bundle,
                            const std::set<std::string>& allowed_extra) {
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

BackgroundReaper::BackgroundReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

BackgroundReaper::~BackgroundReaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  static_cast<void>(wait_all());
}

bool BackgroundReaper::wait_all() const {
  for (int i = 0; i < 6000; ++i) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == ECHILD && !marked_process_runs()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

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

void SampleLaunchTest::SetUp() {
  if (!fs::exists(SAMPLE_LAUNCHER)) {
    GTEST_SKIP() << "the sample launcher file " << SAMPLE_LAUNCHER << " has not been built";
  }
}
