// launch_lock_test.cc -- launches that overlap, through whole launches in a private "/tmp":
// starts of one launcher file unpack once, launcher files that share a folder install one after
// the other, and launches one right after another never wait.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/launch_world.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/two_users.h"

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

class LaunchLockTest : public SampleLaunchTest {};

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

// True when the folder `unpacked` holds what the bundle folder `source` holds, its template
// filled for `unpacked`.
bool holds_bundle(const std::string& source, const std::string& unpacked) {
  std::map<std::string, std::string> want = read_tree(source);
  want["corvexia.desktop"] = filled_template(unpacked);  // every version has the sample's
  return read_tree(unpacked) == want;
}

// Launches of one launcher file one right after another, as a script or an impatient user runs
// them: each ends before the next starts, so none waits, and every one succeeds. (What a launch
// leaves running a moment longer, its desktop step's commands, holds none of its locks.)
TEST_F(LaunchLockTest, BackToBackLaunchesAllSucceed) {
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
TEST_F(LaunchLockTest, OverlappingStartsOfOneFileUnpackOnce) {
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
TEST_F(LaunchLockTest, OverlappingStartsOfTwoFiles) {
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

// Another user who holds exclusive flocks, for as long as the object lives, on files and folders
// that the user can open (read).
class ForeignLocks {
 public:
  ForeignLocks(const TestUser& user, const std::vector<std::string>& paths) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child: becomes the user, takes every lock, says how many it holds, and waits.
      ::close(ready[0]);
      char held = 0;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
          ::setresuid(user.uid, user.uid, user.uid) == 0) {
        for (const std::string& path : paths) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
          if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
        }
      }
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    if (pid_ > 0 && ::read(ready[0], &held, 1) == 1) {
      held_ = static_cast<unsigned char>(held);
    }
    ::close(ready[0]);
  }
  ForeignLocks(const ForeignLocks&) = delete;
  ForeignLocks& operator=(const ForeignLocks&) = delete;
  ~ForeignLocks() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// How many of the paths the other user holds locked.
  std::size_t held() const { return held_; }
  /// Whether the holder still runs, and so still holds them.
  bool holding() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::size_t held_ = 0;
};

// Anyone who can read a file or a folder can flock it. The attacker holds exclusive flocks on
// the victim's launcher file, on its folder and on "/tmp" for as long as the test runs, while the
// victim starts the launcher file: for a first install and again over it. Each launch does its
// whole work and ends normally (it would wait for as long as the attacker likes, or end having
// done nothing, if the attacker's locks were its own), so the folder is opened twice.
TEST_F(LaunchLockTest, AnotherUsersLocksHoldNothingBack) {
  const TwoUsers users;
  if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
  const std::string folder = users.home() + "/Downloads";
  TwoUsers::make_folder(folder, 0755, users.victim().uid, users.victim().gid);
  const std::string launcher = folder + "/" + kLauncherName;
  TwoUsers::place_launcher(SAMPLE_LAUNCHER, launcher, users.victim());
  const ForeignLocks locks(users.attacker(), {launcher, folder, "/tmp"});
  ASSERT_EQ(locks.held(), 3u) << "the attacker could not take every lock";

  const std::string bundle = folder + "/corvexiaclientsos";
  for (const char* run : {"first install", "again, over it"}) {
    SCOPED_TRACE(run);
    const ProcessResult r = users.launch(launcher);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(holds_bundle(SAMPLE_BUNDLE_DIR, bundle)) << describe(inspect_bundle(bundle));
  }
  EXPECT_TRUE(locks.holding());
  // The folder handler is started in the background; each launch that did its work started it.
  std::vector<std::string> opened;
  for (int i = 0; i < 1000 && opened.size() < 2; ++i) {
    opened = log_lines(users.opened_log());
    if (opened.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{bundle, bundle}));
  print_row("another user holds flocks on the launcher file, its folder and /tmp; two launches", "",
            "the bundle whole, the folder opened twice", !HasFailure());
}

}  // namespace
