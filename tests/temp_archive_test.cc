// temp_archive_test.cc -- the temporary archive's names and locks, and the sweep of what dead
// launches left, through whole launches in a private "/tmp": stopped launches keep their files,
// dead ones lose theirs, names in use are passed over untouched, and launches of one second each
// take a name of their own, also where the file systems have no nameless files.
// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launch_world.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/traced_launch.h"
#include "tests/two_users.h"
#include "untar/bundle_staging.h"
#include "untar/tar_format.h"

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

class TempArchiveTest : public SampleLaunchTest {};

// A launch stopped (SIGSTOP: a suspended session, a debugger) in the middle of its work, with its
// temporary archive, its ".tar" and a bundle file under its hidden name, while a launch of another
// launcher file of the same user runs to its end: the stopped launch's files are kept, and it
// completes when it goes on. What is no launch's to remove stays in "/tmp": another user's files,
// files of another shape, a link; what dead launches left goes. A second start of the stopped
// launcher file waits for it all that time, and ends quietly once the first has installed.
TEST_F(TempArchiveTest, StoppedLaunchKeepsItsFiles) {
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
// created by its name and locked at once; bundle files are written under their own names in the
// staging folder, as anywhere: launches complete as before, and the staging folder of a killed
// launch is removed by the next one. A launch stopped while it writes keeps its files; one
// stopped between naming its archive and locking it loses the archive to the sweep of another
// launcher file's launch (it looks abandoned), and makes it again when it goes on.
TEST_F(TempArchiveTest, WithoutNamelessFiles) {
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
                        return call == wanted && (in_bundle ? !hidden_names(w.apps()).empty()
                                                            : !w.tmp_leftovers().empty());
                      }};
  };

  const TracedLaunch whole = launch_to_end("logs/whole", w.launcher());
  if (!whole.skip_reason.empty()) GTEST_SKIP() << whole.skip_reason;
  ASSERT_NE(whole.result.status, 123) << "cannot install a seccomp filter";
  EXPECT_EQ(whole.result.status, 0) << whole.result.out;
  EXPECT_EQ(whole.result.out, "");
  bool all_well = expect_complete_launch(w, w.bundle());

  // A relaunch writes only the files that differ from the installed ones: each installed file
  // gets a byte more, so that the launches below write every file under its hidden name.
  const auto alter_bundle = [&w] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(w.bundle(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (is_launcher_own_folder(it->path().string())) it.disable_recursion_pending();
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ofstream(it->path(), std::ios::binary | std::ios::app) << 'x';
    }
  };

  w.wait_for_free_name();
  alter_bundle();
  // Killed as its first bundle file gets its time: under its own name, in the staging folder.
  const TracedLaunch killed = run_traced(w, w.launcher(), after(SYS_utimensat, true),
                                         TraceAction::kKill, w.folder("logs/killed"), true);
  EXPECT_TRUE(killed.acted);
  EXPECT_EQ(hidden_names(w.apps()).size(), 1u);
  EXPECT_EQ(partial_names(w.apps()).size(), 0u);
  const TracedLaunch after_kill = launch_to_end("logs/after-kill", w.launcher());
  EXPECT_EQ(after_kill.result.status, 0) << after_kill.result.out;
  all_well = expect_complete_launch(w, w.bundle()) && all_well;  // its files removed

  enum class Unlocked { kNothing, kArchive };  // the stopped launch's file
  struct Stop {
    const char* where;
    TracePoint point;
    Unlocked unlocked;  // which file the other launch takes for abandoned; all others stay
  } stops[] = {
      {"writing a bundle file", after(SYS_utimensat, true), Unlocked::kNothing},
      {"the archive named, not yet locked", after(SYS_openat, false), Unlocked::kArchive},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.where);
    w.wait_for_free_name();
    alter_bundle();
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
      "locking the archive, each while another launcher file's launch runs to its end",
      one_line(whole.result.out),
      "complete bundles, nothing left: the killed launch's staging folder removed by the next; "
      "the files of the launch stopped in the bundle kept; the archive, taken for "
      "abandoned, made again when its launch went on",
      all_well && whole.result.status == 0 && after_kill.result.status == 0);
}

// Whatever has the temporary archive's name is passed over for the next numbers, untouched: a
// file of another user's, a link (to a file of the user's, or to nothing), a folder, at the
// names that a launch of this second or of the next two draws and the numbers after them. Only
// a regular file of the user's own that no launch holds is a dead launch's to all appearances:
// the launch's sweep removes it, as it removes what killed launches leave.
TEST_F(TempArchiveTest, TakenNamesArePassedOverUntouched) {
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

// The temporary archive's names follow from the clock, so another user can take them ahead:
// the names that launches of the next 120 seconds try (each second's draw and the 99 numbers
// after it), or every one of the 1,000,000. Each planted name is a hard link to one empty file
// of the attacker's. The victim's launch, finding all its names taken, reads its payload in
// place and installs; every planted name stays, and the launch leaves nothing in "/tmp".
TEST_F(TempArchiveTest, NamesAnotherUserPlantedHoldNothingBack) {
  constexpr int kNameRange = 1000000;
  constexpr int kClaims = 100;  // the names a launch tries
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> names;
  };
  const Case cases[] = {
      {"the names of the next 120 seconds",
       [] {
         const std::time_t now = std::time(nullptr);
         return temp_archive_names(now - 1, now + 120, kClaims);
       }},
      {"all 1,000,000 names",
       [] {
         std::vector<std::string> all;
         all.reserve(kNameRange);
         for (int n = 0; n < kNameRange; ++n) {
           all.push_back("/tmp/corvexialite_" + std::to_string(n) + ".tar.gz");
         }
         return all;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No limit on the files of "/tmp": a hard link takes one, the attacker's tmpfs has many.
    const TwoUsers users(std::size_t{256} << 20, 0);
    if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
    const std::string folder = users.home() + "/Downloads";
    TwoUsers::make_folder(folder, 0755, users.victim().uid, users.victim().gid);
    const std::string launcher = folder + "/" + kLauncherName;
    TwoUsers::place_launcher(SAMPLE_LAUNCHER, launcher, users.victim());
    const std::string planted = "/tmp/planted";
    write_file(planted, "", 0644);
    ASSERT_EQ(::chown(planted.c_str(), users.attacker().uid, users.attacker().gid), 0);
    std::size_t links = 1;
    for (const std::string& name : c.names()) {
      if (::link(planted.c_str(), name.c_str()) == 0) ++links;  // near draws give a name twice
    }
    const auto entries_of_tmp = [] {
      return std::distance(fs::directory_iterator("/tmp"), fs::directory_iterator());
    };
    const std::size_t entries = entries_of_tmp();

    const ProcessResult r = users.launch(launcher);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::string bundle = folder + "/corvexiaclientsos";
    const BundleState s = inspect_bundle(bundle);
    EXPECT_TRUE(s.complete() && s.entry == "filled") << describe(s);
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, links) << "every planted name stays";
    EXPECT_EQ(st.st_uid, users.attacker().uid);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(entries_of_tmp(), entries) << "nothing new in /tmp";
    print_row(
        std::string("another user took ") + c.name + " (" + std::to_string(links - 1) + " names)",
        one_line(r.out), "the bundle whole, read in place; every planted name kept", !HasFailure());
  }
}

// Eight launches started together, each from its own folder, within one second: all draw the
// same temporary name and the same scratch folder name on the desktop, and each passes over the
// names that the others hold. All of them unpack complete bundles, and none harms another's.
TEST_F(TempArchiveTest, EightLaunchesInOneSecond) {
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

}  // namespace
