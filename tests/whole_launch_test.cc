// whole_launch_test.cc -- whole launches under faults: each ends with its exact lines and status
// 255, loses nothing of the user's, leaves nothing in /tmp, and the next launch under sound
// conditions gives the complete bundle, byte for byte.
// SPDX-License-Identifier: MIT
//
// Every case runs in a World (tests/launch_world.h), a private mount namespace (this needs root).
// Faults come from nearly full tmpfs mounts, read-only bind mounts, folders in the way,
// hand-packed payloads, SIGKILL at chosen and random points, and a launch under valgrind.
// Hostile payloads have their table in real_trees_test.cc, launched as an ordinary user.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/exfat_drive.h"
#include "tests/launch_world.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/traced_launch.h"
#include "tests/two_users.h"
#include "untar/tar_extractor.h"
#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

// SIGKILL trials: a fixed seed, printed, so that a failing run can be repeated exactly.
constexpr unsigned kKillSeed = 20240611;
constexpr int kKillTrials = kAddressSanitizer ? 8 : 24;

class WholeLaunchTest : public SampleLaunchTest {};

// The size of a small destination: the sample launcher file (a sanitizer build's is some 18 MB)
// and 16 MiB for the bundles.
std::size_t room_beside_launcher() {
  return static_cast<std::size_t>(fs::file_size(SAMPLE_LAUNCHER)) + (std::size_t{16} << 20);
}

// The destination full in the middle of a file, and read-only.
TEST_F(WholeLaunchTest, DestinationFullOrReadOnly) {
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
                       ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), room_beside_launcher()), "");
                       w.place_launcher("apps");
                     }};
  };
  const FaultCase cases[] = {
      // A first launch of a blocked payload, which states its size: the room is checked first.
      {"destination full, first launch", Before::kNothing,
       [](World& w) {
         ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), room_beside_launcher()), "");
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
TEST_F(WholeLaunchTest, DesktopFolderFaults) {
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

// Payloads that the packaging tool would refuse, packed by hand. A file that the launch writes or
// gives a mode, or whose path the entries carry, is a symbolic link in the payload (to another
// file of the bundle): the launch refuses it without writing or changing anything through it.
TEST_F(WholeLaunchTest, BrokenPayloads) {
  const auto without = [](const char* member) {
    return payload_where([member](const std::string& bundle) { fs::remove(bundle + member); });
  };
  // `member` made a link to `target`, another file of the bundle (relative to the member's
  // folder).
  const auto linked = [](const char* member, const char* target) {
    return payload_where([member, target](const std::string& bundle) {
      fs::remove(bundle + member);
      fs::create_symlink(target, bundle + member);
    });
  };
  // A payload refused before anything was written: no bundle, no entry.
  const auto nothing_installed = [](World& w) {
    EXPECT_FALSE(fs::exists(w.bundle()));
    EXPECT_FALSE(fs::exists(w.desktop_entry()));
  };
  const FaultCase cases[] = {
      // A payload without a file the launch needs is no bundle: refused before anything is
      // written, in verify's words.
      {"template removed from the payload", Before::kNothing, without("/corvexia.desktop"),
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       [](World& w) {
         EXPECT_FALSE(fs::exists(w.bundle()));
         EXPECT_FALSE(fs::exists(w.desktop_entry()));
       },
       restore_launcher},
      // The earlier bundle and its entry stay as they were.
      {"template removed from the payload, over an earlier bundle", Before::kEarlierLaunch,
       without("/corvexia.desktop"),
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       [](World& w) { expect_bundle(w, true, "filled"); }, restore_launcher},
      {"no bin/corvexiaclient_desktop in the payload", Before::kNothing,
       without("/bin/corvexiaclient_desktop"),
       "[ERROR] the bundle has no bin/corvexiaclient_desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       [](World& w) {
         EXPECT_FALSE(fs::exists(w.bundle()));
         EXPECT_FALSE(fs::exists(w.desktop_entry()));
       },
       restore_launcher},
      // A link at a file the launch needs is no such file: the payload is refused before
      // anything is written, as verify refuses it.
      {"the template a link to the README", Before::kNothing, linked("/corvexia.desktop", "README"),
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       nothing_installed, restore_launcher},
      {"the icon a link to another icon", Before::kNothing,
       linked("/res/icon/corvexia_client.png", "online.ico"),
       "[ERROR] the bundle has no res/icon/corvexia_client.png, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       nothing_installed, restore_launcher},
      {"the client a link to the README", Before::kNothing,
       linked("/bin/corvexiaclientsos", "../README"),
       "[ERROR] the bundle has no bin/corvexiaclientsos, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       nothing_installed, restore_launcher},
      {"the companion a link to the README", Before::kNothing,
       linked("/bin/corvexiaclient_desktop", "../README"),
       "[ERROR] the bundle has no bin/corvexiaclient_desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       nothing_installed, restore_launcher},
  };
  for (const FaultCase& c : cases) run_fault(c);
}

// Launches killed at chosen and at random points of their run; the next launch, at least a second
// later, completes the bundle, and removes what the killed one left in /tmp and in the bundle.
TEST_F(WholeLaunchTest, KilledAtRandomPoints) {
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

// A destination without room for the bundle: the launch says so before anything is written, in one
// line and in one notice that names the folder and both sizes.
TEST_F(WholeLaunchTest, DestinationTooSmallIsNamedInTheNotice) {
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), room_beside_launcher()), "");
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

// 50,000 files of a byte each: 50 KB of data, but a block each wherever they go. On a tmpfs of
// 120 MB, whose blocks are pages, they take 205 MB: the launch says so before anything is written.
TEST_F(WholeLaunchTest, ManySmallFilesAreCountedInBlocks) {
  std::string launcher_file;  // packed on the disk, before the sandbox's small "/tmp" is there
  {
    TempDir stage;
    const std::string bundle = stage / "corvexiaclientsos";
    fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive);
    fs::create_directories(bundle + "/res/many");
    for (int i = 0; i < 50000; ++i) write_file(bundle + "/res/many/" + std::to_string(i), "x");
    const ProcessResult packed = run_mklauncher({bundle, stage / "many.run"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    launcher_file = read_file(stage / "many.run");
  }
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  write_file(w.folder("many.run"), launcher_file, 0755);
  ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(), std::size_t{120} << 20), "");
  w.place_launcher("apps", w.folder("many.run"));
  const ProcessResult r = w.run(w.launcher());
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(output_matches(
      r.out,
      "[ERROR] not enough room in @A@: @MB@ MB needed, @MB@ MB free\n[ERROR] unzip file failed\n",
      w))
      << r.out;
  const std::string needed = r.out.substr(r.out.find(": ") + 2);
  EXPECT_GE(std::stoul(needed), 205u) << r.out;  // 50,000 pages of 4 KiB and the sample's own
  EXPECT_FALSE(fs::exists(w.bundle()));
  EXPECT_EQ(hidden_names(w.apps()), std::vector<std::string>{});
  EXPECT_EQ(PrivateMounts::unmount(w.apps()), "");
}

// A file larger than the drive holds (FAT's files stop short of 4 GiB; here the process's file
// size limit, which gives the same EFBIG): the line and the notice say so, and nothing is left.
TEST_F(WholeLaunchTest, FileTooBigForTheDriveIsNamed) {
  std::string launcher_file;
  {
    TempDir stage;
    const std::string bundle = stage / "corvexiaclientsos";
    fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive);
    write_file(bundle + "/res/big.img", "");
    fs::resize_file(bundle + "/res/big.img", std::uintmax_t{64} << 20);  // holes: a tiny payload
    const ProcessResult packed = run_mklauncher({bundle, stage / "big.run"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    launcher_file = read_file(stage / "big.run");
  }
  World w;
  if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
  write_file(w.launcher(), launcher_file, 0755);
  const BackgroundReaper reaper;
  // 16 MiB at most, in the 1024-byte blocks of ulimit; SIGXFSZ ignored, so that the write fails.
  std::vector<std::string> limited = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16384; exec \"$@\"",
                                      "sh"};
  for (const std::string& arg : emulated({w.launcher()})) limited.push_back(arg);
  const ProcessResult r = run_process(limited, with_notices(w), w.home());
  EXPECT_TRUE(reaper.wait_all()) << "the notice's processes still run after a minute";
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(output_matches(r.out,
                             "[ERROR] cannot write @A@/corvexiaclientsos/res/big.img: File too "
                             "large: this drive cannot hold files that big\n"
                             "[ERROR] unzip file failed\n",
                             w))
      << r.out;
  EXPECT_FALSE(fs::exists(w.bundle()));
  const std::vector<std::string> notices = log_lines(w.folder("notices.log"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("cannot hold files that big"), std::string::npos) << notices[0];
}

// A process that, as `user`, swaps files of the bundle folder `bundle` for symbolic links to
// files outside it, over and over, for as long as the object lives: each swap is a link made
// under a name of its own, then renamed over the file, as an attacker's loop would do it.
class SwapLoop {
 public:
  struct Swap {
    std::string name;    // in the bundle folder
    std::string target;  // what the link points to
  };
  SwapLoop(const TestUser& user, const std::string& bundle, const std::vector<Swap>& swaps) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      ::_exit(1);
    }
    // Now and then a pause of up to 2 ms, so that some launches get through a step before the
    // next swap and others meet it: the loop hits every point of the launch sooner or later.
    std::minstd_rand pauses(static_cast<unsigned>(::getpid()));
    for (;;) {
      for (const Swap& swap : swaps) {
        const std::string path = bundle + "/" + swap.name;
        const std::string link = path + ".swap";
        if (::symlink(swap.target.c_str(), link.c_str()) == 0 &&
            ::rename(link.c_str(), path.c_str()) != 0) {
          ::unlink(link.c_str());
        }
      }
      ::usleep(static_cast<useconds_t>(pauses() % 2000));
    }
  }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;
  ~SwapLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The permissions step, and the template's write before it, under a loop that swaps the bundle's
// launch files for links to the victim's secrets (~/.ssh/id_rsa for the programs, ~/.secret for
// the template, both 0600) while 50 launches run one after the other. Run by the attacker, on a
// bundle folder of the attacker's in /tmp beside the victim's launcher file: every launch is
// refused before it writes anything. Run as the victim itself, in ~/Downloads (anything of the
// user's that swaps files, a client of the bundle): the launches go on or fail as the swaps fall,
// but none writes or gives a mode through a link. Either way the secrets keep their modes and
// contents, and nothing outside the bundle, its entries and the launches' lock files changes.
TEST_F(WholeLaunchTest, PermissionsStepUnderASwapLoop) {
  constexpr int kLaunches = 50;
  struct Case {
    const char* name;
    bool by_attacker;
    std::vector<const char*> swapped;  // files of the bundle, swapped for links to the key
  };
  const Case cases[] = {
      {"the attacker's loop, on its bundle folder in /tmp",
       true,
       {"bin/corvexiaclientsos", "bin/corvexiaclient_desktop", "corvexia.desktop"}},
      {"a loop of the victim's own on the programs, in ~/Downloads",
       false,
       {"bin/corvexiaclientsos", "bin/corvexiaclient_desktop"}},
      {"a loop of the victim's own on the template, in ~/Downloads", false, {"corvexia.desktop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoUsers users;
    if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
    const std::string key = users.home() + "/.ssh/id_rsa";
    const std::string secret = users.home() + "/.secret";
    TwoUsers::make_folder(users.home() + "/.ssh", 0700, users.victim().uid, users.victim().gid);
    for (const std::string& file : {key, secret}) {
      write_file(file, "the victim's secret\n", 0600);
      ASSERT_EQ(::chown(file.c_str(), users.victim().uid, users.victim().gid), 0);
    }
    const std::string folder = c.by_attacker ? "/tmp" : users.home() + "/Downloads";
    if (!c.by_attacker) {
      TwoUsers::make_folder(folder, 0755, users.victim().uid, users.victim().gid);
    }
    const std::string launcher = folder + "/" + kLauncherName;
    TwoUsers::place_launcher(SAMPLE_LAUNCHER, launcher, users.victim());
    const std::string bundle = folder + "/corvexiaclientsos";
    if (c.by_attacker) {
      TwoUsers::make_folder(bundle + "/bin", 0777, users.attacker().uid, users.attacker().gid);
      TwoUsers::make_folder(bundle, 0777, users.attacker().uid, users.attacker().gid);
    } else {
      const ProcessResult first = users.launch(launcher);
      ASSERT_EQ(first.status, 0) << first.out;
    }
    // What may change: the bundle, the entries, the folder handler's note, the lock files.
    const auto outside_the_bundle = [&] {
      std::vector<std::string> kept;
      for (const std::string& line : TwoUsers::snapshot(users.home())) {
        const std::string path = line.substr(0, line.find(' '));
        const bool may_change =
            path.rfind(bundle, 0) == 0 || path == folder || path == users.desktop() ||
            path.rfind(users.desktop() + "/corvexia", 0) == 0 ||
            path.rfind(users.home() + "/.local", 0) == 0 || path == users.opened_log() ||
            path.rfind(users.home() + "/.cache", 0) == 0;
        if (!may_change) kept.push_back(line);
      }
      return kept;
    };
    const std::vector<std::string> before = outside_the_bundle();

    int succeeded = 0;
    {
      std::vector<SwapLoop::Swap> swaps;
      for (const char* name : c.swapped) {
        swaps.push_back({name, std::string(name) == "corvexia.desktop" ? secret : key});
      }
      const SwapLoop loop(c.by_attacker ? users.attacker() : users.victim(), bundle, swaps);
      for (int i = 0; i < kLaunches; ++i) {
        const ProcessResult r = users.launch(launcher);
        if (c.by_attacker) {
          EXPECT_EQ(r.out,
                    "[ERROR] unsafe folder /tmp: other users can write to it\n"
                    "[ERROR] check dest folder failed\n");
        }
        if (r.status == 0) ++succeeded;
      }
    }
    for (const std::string& file : {key, secret}) {
      EXPECT_EQ(mode_of(file), 0600) << file;
      EXPECT_EQ(read_file(file), "the victim's secret\n") << file;
    }
    EXPECT_EQ(outside_the_bundle(), before);
    print_row(std::string("swap loop on the launch files: ") + c.name,
              std::to_string(succeeded) + " of " + std::to_string(kLaunches) + " launches ended 0",
              "the secrets 0600 and unchanged, nothing outside the bundle changed", !HasFailure());
  }
}

// ---- payloads packed by hand -----------------------------------------------------------------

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

// A file with many names (hard links) where the drive makes none: exFAT, as people carry launcher
// files on, gets a copy of the file for each name. The room check counts those copies: a bundle
// whose copies do not fit is refused before anything is written, with the room it needs; one
// whose copies fit installs, each name a whole copy.
TEST_F(WholeLaunchTest, SecondNamesCountAsCopiesWhereTheDriveMakesNone) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t file_mib;  // a file of the bundle, with three more names
    int want_status;
    const char* want_out;  // "@A@": the launcher's folder, "@MB@": a count of megabytes
  };
  const Case cases[] = {
      {"20 MB with three more names, on a drive of 96 MB", 20, 255,
       "[ERROR] not enough room in @A@: @MB@ MB needed, @MB@ MB free\n[ERROR] unzip file failed\n"},
      {"4 MB with three more names", 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    // Packed below the World's own folder: its "/tmp" is too small for the bundle.
    const std::string bundle = w.folder("pack/corvexiaclientsos");
    fs::create_directories(w.folder("pack"));
    fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive);
    write_file(bundle + "/res/data.bin", untar_test::random_bytes(c.file_mib * kMiB, 3));
    for (const char* name : {"/res/data-2.bin", "/res/data-3.bin", "/res/data-4.bin"}) {
      fs::create_hard_link(bundle + "/res/data.bin", bundle + name);
    }
    const std::string packed = w.folder("pack/corvexia.run");
    const ProcessResult pack = run_mklauncher({"-q", bundle, packed});
    ASSERT_EQ(pack.status, 0) << pack.err;

    // The drive in place of the launcher's folder, as root's (the World launches as root).
    fs::remove(w.launcher());
    const ExfatDrive drive(w.folder("drive.img"), w.apps(), 96 * kMiB, 0, 0, 022);
    if (!drive.skip_reason().empty()) GTEST_SKIP() << drive.skip_reason();
    write_file(w.launcher(), read_file(packed), 0755);
    const ProcessResult r = w.run(w.launcher());
    EXPECT_EQ(r.status, c.want_status) << r.out;
    EXPECT_TRUE(output_matches(r.out, c.want_out, w)) << r.out;
    if (c.want_status != 0) {
      // Refused before anything was written: the drive holds the launcher file alone.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(w.apps())) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{kLauncherName});
    } else {
      const std::string data = read_file(bundle + "/res/data.bin");
      for (const char* name : {"/res/data.bin", "/res/data-2.bin", "/res/data-4.bin"}) {
        EXPECT_EQ(read_file(w.bundle() + name), data) << name;
      }
    }
    print_row(std::string("exFAT, which makes no second names: ") + c.name, one_line(r.out),
              c.want_status == 0 ? "installed, each name a copy" : "nothing written",
              !HasFailure());
  }
}

// Bounded work whatever the payload says: a gzip payload states no size, so its room cannot be
// checked before the writing, and the destination fills in the middle of an 8 MB file. The launch
// stops decoding there: a payload with 16 MB more after that file (incompressible, so that its
// reading would take hundreds of reads) makes no more system calls than one without them, where
// it used to decode them all. Both end with the full file's line.
TEST_F(WholeLaunchTest, FullDestinationEndsTheDecoding) {
  if (under_emulator()) GTEST_SKIP() << "the emulator's launches are not traced";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  TempDir work;
  const std::string bundle_entries = sample_entries(work.path());
  const std::string end = untar_test::zero_block() + untar_test::zero_block();
  const std::string big =
      untar_test::make_tar({untar_test::tar_file("./corvexiaclientsos/res/big.bin",
                                                 untar_test::random_bytes(8 * kMiB, 1))},
                           0);
  const std::string tail =
      untar_test::make_tar({untar_test::tar_file("./corvexiaclientsos/res/tail.bin",
                                                 untar_test::random_bytes(16 * kMiB, 2))},
                           0);
  long stops[2] = {};
  for (const bool with_tail : {false, true}) {
    SCOPED_TRACE(with_tail ? "16 MB after the file that fills the disk" : "nothing after it");
    World w;
    if (!w.skip_reason().empty()) GTEST_SKIP() << w.skip_reason();
    // The launcher's folder a tmpfs that holds the launcher file and little more.
    std::string archive = bundle_entries;
    archive.append(big).append(with_tail ? tail : "").append(end);
    const std::string payload = gzip(archive);
    ASSERT_EQ(PrivateMounts::mount_tmpfs(w.apps(),
                                         fs::file_size(LAUNCHER_IMAGE) + payload.size() + 8 * kMiB),
              "");
    write_launcher_file(w.launcher(), LAUNCHER_IMAGE, payload);
    fs::create_directories(w.folder("logs"));
    w.fill(w.apps(), 4 * kMiB);
    const TracedLaunch traced = run_traced(w, w.launcher(), TracePoint{}, TraceAction::kKill,
                                           w.folder(with_tail ? "logs/tail" : "logs/plain"));
    if (!traced.skip_reason.empty()) GTEST_SKIP() << traced.skip_reason;
    EXPECT_EQ(traced.result.status, 255);
    EXPECT_TRUE(output_matches(traced.result.out,
                               "[ERROR] cannot write @A@/corvexiaclientsos/res/big.bin: No space "
                               "left on device\n[ERROR] unzip file failed\n",
                               w))
        << traced.result.out;
    EXPECT_EQ(w.tmp_leftovers(), std::vector<std::string>{});
    w.expect_user_files_intact();
    stops[with_tail ? 1 : 0] = traced.stops;
  }
  // A few reads ahead of the writing, at most: not the tail's hundreds.
  EXPECT_LT(stops[1] - stops[0], 100) << stops[0] << " system-call stops without the tail";
  print_row("a gzip payload that fills the destination, with 16 MB more after the file",
            std::to_string(stops[1]) + " system-call stops, " + std::to_string(stops[0]) +
                " without the 16 MB",
            "the decoding ended at the full disk", !HasFailure());
}

// Links that an update's links lead through, left by the earlier install: version 1 holds
// a/b/l -> ../.. (the bundle folder itself, inside it); version 2's links go through l and back
// out, to the victim's ~/.ssh/id_rsa and ~/.secret. Judged against version 2's own links alone,
// a/b/l would be a folder and every link would stay inside; judged against the tree that the
// update leaves, l included, they lead out and are not made. Either way nothing outside the
// bundle changes, the secrets keep their modes, no link of the bundle leads out of it, and what
// `verify` says of version 2 is what its launch does: where verify refuses it (its programs are
// links), the launch refuses it too, before anything is written; where it accepts it, so does the
// launch, without the link that leads out.
TEST_F(WholeLaunchTest, UpdateJudgesItsLinksAgainstTheTreeItLeaves) {
  constexpr char kOut[] = "../a/b/l/../../";  // from a folder of the bundle, through l, to ~
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> links;  // in version 2: name -> target
    int want_verify;
    const char* want_out;  // the update's lines
  };
  const Case cases[] = {
      {"version 2's programs, links through l to ~/.ssh/id_rsa and ~/.secret",
       {{"bin/corvexiaclientsos", std::string(kOut) + ".ssh/id_rsa"},
        {"bin/corvexiaclient_desktop", std::string(kOut) + ".secret"}},
       1,
       "[ERROR] the bundle has no bin/corvexiaclientsos, which the launcher needs\n"
       "[ERROR] unzip file failed\n"},
      {"a resource of version 2, a link through l to ~/.ssh/id_rsa",
       {{"res/key", std::string(kOut) + ".ssh/id_rsa"}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoUsers users;
    if (!users.skip_reason().empty()) GTEST_SKIP() << users.skip_reason();
    const std::string key = users.home() + "/.ssh/id_rsa";
    const std::string secret = users.home() + "/.secret";
    TwoUsers::make_folder(users.home() + "/.ssh", 0700, users.victim().uid, users.victim().gid);
    for (const std::string& file : {key, secret}) {
      write_file(file, "the victim's secret\n", 0600);
      ASSERT_EQ(::chown(file.c_str(), users.victim().uid, users.victim().gid), 0);
    }
    const std::string folder = users.home() + "/Downloads";
    TwoUsers::make_folder(folder, 0755, users.victim().uid, users.victim().gid);
    TempDir work;
    const std::string v1 = hand_packed_launcher(work / "v1", [](const std::string& bundle) {
      fs::create_directories(bundle + "/a/b");
      fs::create_symlink("../..", bundle + "/a/b/l");
    });
    const std::string v2 = hand_packed_launcher(work / "v2", [&c](const std::string& bundle) {
      for (const auto& [name, target] : c.links) {
        fs::remove(bundle + "/" + name);
        fs::create_symlink(target, bundle + "/" + name);
      }
    });
    const ProcessResult verified = run_mklauncher({"verify", v2});
    EXPECT_EQ(verified.status, c.want_verify) << verified.out << verified.err;

    const std::string launcher = folder + "/" + kLauncherName;
    TwoUsers::place_launcher(v1, launcher, users.victim());
    const ProcessResult first = users.launch(launcher);
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string bundle = folder + "/corvexiaclientsos";
    const auto outside_the_bundle = [&] {
      std::vector<std::string> kept;
      for (const std::string& line : TwoUsers::snapshot(users.home())) {
        const std::string path = line.substr(0, line.find(' '));
        const bool may_change =
            path.rfind(bundle, 0) == 0 || path == folder || path == launcher ||
            path == users.desktop() || path.rfind(users.desktop() + "/corvexia", 0) == 0 ||
            path.rfind(users.home() + "/.local", 0) == 0 || path == users.opened_log() ||
            path.rfind(users.home() + "/.cache", 0) == 0;
        if (!may_change) kept.push_back(line);
      }
      return kept;
    };
    const std::vector<std::string> before = outside_the_bundle();

    TwoUsers::place_launcher(v2, launcher, users.victim());
    const ProcessResult update = users.launch(launcher);
    EXPECT_EQ(update.status, c.want_verify == 0 ? 0 : 255) << update.out;
    EXPECT_EQ(update.out, c.want_out);
    for (const std::string& file : {key, secret}) {
      EXPECT_EQ(mode_of(file), 0600) << file;
      EXPECT_EQ(read_file(file), "the victim's secret\n") << file;
    }
    EXPECT_EQ(outside_the_bundle(), before);
    // Every link of the bundle leads inside it (or nowhere): none of version 2's leads out.
    const std::string real_bundle = real_path(bundle);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_symlink()) continue;
      const fs::path leads = fs::weakly_canonical(it->path(), ec);
      EXPECT_EQ(leads.string().rfind(real_bundle, 0), 0u)
          << it->path() << " -> " << fs::read_symlink(it->path()) << " leads to " << leads;
    }
    for (const auto& [name, target] : c.links) {
      EXPECT_FALSE(fs::is_symlink(bundle + "/" + name)) << name << " was made";
    }
    print_row(std::string("an update's links through the earlier install's: ") + c.name,
              one_line(update.out) + " (verify: status " + std::to_string(verified.status) + ")",
              "the secrets 0600 and unchanged; no link leads out of the bundle", !HasFailure());
  }
}

// One whole launch of the sample payload under valgrind's memcheck: no error, no leak. The
// shipped image is static, whose own malloc valgrind cannot replace, so this runs a
// dynamically linked build of the same main.cc packed with the same payload.
TEST_F(WholeLaunchTest, ValgrindMemcheckFullLaunch) {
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
