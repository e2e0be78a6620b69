// desktop_launch_test.cc -- whole launches of packed launcher files on a real desktop stack: a
// private session bus with gvfs's metadata daemon, xdg-open in GNOME mode with a recording
// folder handler, and, for one smoke test, nautilus on an Xvfb display.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"
#include "tests/desktop_session.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::ChildResult;
using desktop_test::Clock;
using desktop_test::Denial;
using desktop_test::DesktopSession;
using desktop_test::exists;
using desktop_test::file_mode;
using desktop_test::kNobody;
using desktop_test::kSessionMarker;
using desktop_test::NoticeSession;
using desktop_test::NotifyCall;
using desktop_test::processes_with;
using desktop_test::read_file;
using desktop_test::run_tool;
using desktop_test::SessionOptions;
using desktop_test::spawn;
using desktop_test::TempDir;
using desktop_test::ToolResult;
using desktop_test::wait_for_records;
using desktop_test::write_file;

constexpr char kSampleLauncher[] = SAMPLE_LAUNCHER;  // packed by the build from the sample

// The scratch folder names that launches started in the seconds [from, to] draw: the second
// number after seeding with the time.
std::set<std::string> scratch_names(std::time_t from, std::time_t to) {
  std::set<std::string> names;
  for (std::time_t t = from; t <= to; ++t) {
    std::srand(static_cast<unsigned>(t));
    std::rand();
    names.insert("corvexia-" + std::to_string(std::rand() % 10000));
  }
  return names;
}

class DesktopLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(kSampleLauncher)) {
      GTEST_SKIP() << "the sample launcher file " << kSampleLauncher << " has not been built";
    }
  }
};

// A launch from folders whose names hold blanks, quotes, dollar signs and backquotes: the entry
// goes into the bundle and onto the desktop, valid and identical, trusted, executable, the
// desktop is refreshed, the folder handler receives exactly the bundle folder, and the entry
// starts the client.
TEST_F(DesktopLaunchTest, LaunchPutsTrustedEntryOnDesktop) {
  struct Case {
    const char* folder;
    const char* want_exec;  // "@B@" stands for the bundle folder
  };
  const Case cases[] = {
      {"apps", "Exec=@B@/bin/corvexiaclientsos"},
      {"My Apps", "Exec=\"@B@/bin/corvexiaclientsos\""},
      {"Q \"d\" 'x' $HOME `id`", nullptr},
      {"$(touch pwned)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const DesktopSession session(false);
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    const std::string bundle = session.root() + "/" + c.folder + "/corvexiaclientsos";
    const std::string entry = bundle + "/corvexia.desktop";
    const std::string copy = session.desktop() + "/corvexia.desktop";

    // The mark is kept by path and would outlive a deleted file: none for these paths yet.
    for (const std::string& path : {entry, copy}) {
      write_file(path, "");
      EXPECT_FALSE(session.is_trusted(path)) << path;
      fs::remove(path);
    }
    fs::remove_all(session.root() + "/" + c.folder);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, session.desktop().c_str(), IN_CREATE | IN_DELETE), 0);
    const std::time_t started = std::time(nullptr);
    const ChildResult r = session.launch(kSampleLauncher, c.folder);
    const std::time_t ended = std::time(nullptr);
    EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "");

    const std::string text = read_file(entry);
    EXPECT_EQ(read_file(copy), text);
    if (c.want_exec != nullptr) {
      std::string want = c.want_exec;
      want.replace(want.find("@B@"), 3, bundle);
      EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("[PATH_TO_"), std::string::npos) << text;
    EXPECT_EQ(run_tool({"desktop-file-validate", entry, copy}, session.env()).output, "");
    for (const std::string& path :
         {entry, copy, bundle + "/bin/corvexiaclientsos", bundle + "/bin/corvexiaclient_desktop"}) {
      EXPECT_EQ(file_mode(path), 0775) << path;
    }
    EXPECT_TRUE(session.becomes_trusted(entry));
    EXPECT_TRUE(session.becomes_trusted(copy));
    // The marks of the other desktops: XFCE's is the SHA-256 of the file as it stands now.
    for (const std::string& path : {entry, copy}) {
      const std::string sum = run_tool({"sh", "-c", "sha256sum <\"$1\"", "sh", path}, session.env())
                                  .output.substr(0, 64);
      const std::map<std::string, std::string> want = {{"trusted", "true"},
                                                       {"xfce-exe-checksum", sum},
                                                       {"caja-trusted-launcher", "true"},
                                                       {"trust", "true"}};
      EXPECT_EQ(session.wait_for_marks(path, want), want) << path;
    }

    // A scratch folder of the run's drawn name came and went.
    const std::vector<std::string> events = desktop_test::folder_events(watch);
    ::close(watch);
    ASSERT_EQ(events.size(), 2u);
    const std::string scratch = events[0].substr(7);
    EXPECT_EQ(events[0], "create " + scratch);
    EXPECT_EQ(events[1], "delete " + scratch);
    EXPECT_EQ(scratch_names(started, ended).count(scratch), 1u) << scratch;

    // xdg-open handed exactly the bundle folder to the folder handler.
    EXPECT_EQ(wait_for_records(session.records(), "open", 1),
              (std::vector<std::vector<std::string>>{{bundle}}));

    // The desktop copy starts the client, which logs into the bundle. A client for another
    // machine starts by itself only through binfmt_misc, which is not there: under the emulator
    // the test starts the program that the entry names, as gio would.
    const ToolResult launched =
        under_emulator() ? run_tool(emulated({bundle + "/bin/corvexiaclientsos"}), session.env())
                         : run_tool({"gio", "launch", copy}, session.env());
    EXPECT_EQ(launched.status, 0) << launched.output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_file(bundle + "/log/client.log").empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(read_file(bundle + "/log/client.log").find("corvexiaclientsos started"),
              std::string::npos)
        << launched.output;

    // No part of any path ran as a command.
    for (const auto& f : fs::recursive_directory_iterator(session.root())) {
      EXPECT_NE(f.path().filename(), "pwned") << f.path();
    }
  }
}

// Each failure of the desktop steps prints its lines, and the launcher's last line names the
// failed step. Exit status 255, except where only background commands fail.
TEST_F(DesktopLaunchTest, FailureLines) {
  struct Prepared {
    std::string launcher;                // the launcher file to run
    std::vector<std::string> extra_env;  // added to the session's environment
  };
  struct Case {
    const char* name;
    const char* want_output;
    std::function<Prepared(const DesktopSession&)> prepare;
    // Checks what is left; may be empty.
    std::function<void(const DesktopSession&, const std::string& bundle)> check;
    Denial denial;
    int want_status;
  };
  const auto sample = [](const DesktopSession&) { return Prepared{kSampleLauncher, {}}; };
  const std::string earlier = "[Desktop Entry]\nName=entry of an earlier run\n";
  const auto keeps_earlier_entry = [earlier](const DesktopSession& s, const std::string&) {
    EXPECT_EQ(read_file(s.desktop() + "/corvexia.desktop"), earlier);
  };
  // A desktop entry of an earlier run, and a launcher packed by hand from a changed bundle.
  const auto over_earlier_entry = [earlier](const std::function<void(const std::string&)>& change) {
    return [earlier, change](const DesktopSession& s) {
      write_file(s.desktop() + "/corvexia.desktop", earlier);
      return Prepared{hand_packed_launcher(s.root(), change), {}};
    };
  };
  const Case cases[] = {
      // Passed over: the launch takes the next free name, and what has the taken ones stays.
      {"scratch names on the desktop taken", "",
       [](const DesktopSession& s) {
         // The second number drawn after seeding with the time of the launch, for any second
         // that the launch may start in.
         const std::time_t now = std::time(nullptr);
         for (const std::string& name : scratch_names(now, now + 30)) {
           write_file(s.desktop() + "/" + name + "/keep", "mine");
         }
         return Prepared{kSampleLauncher, {}};
       },
       [](const DesktopSession& s, const std::string&) {
         const std::time_t now = std::time(nullptr);
         for (const std::string& name : scratch_names(now - 60, now + 30)) {
           if (exists(s.desktop() + "/" + name)) {
             EXPECT_EQ(read_file(s.desktop() + "/" + name + "/keep"), "mine") << name;
           }
         }
       },
       Denial::kNone, 0},
      {"scratch folder not removable",
       "[ERROR] remove desktop tmp directory failed\n[ERROR] restart nautilus failed\n"
       "[ERROR] generate desktop file failed\n",
       sample, nullptr, Denial::kRmdir, 255},
      {"no process for a trust command",
       "[ERROR] fork error\n[ERROR] trust desktop file failed\n"
       "[ERROR] generate desktop file failed\n",
       sample, nullptr, Denial::kFork, 255},
      {"no shell: the background commands fail, the launch succeeds",
       "[ERROR] execv error\n[ERROR] execv error\n[ERROR] execv error\n", sample, nullptr,
       Denial::kShell, 0},
      {"desktop folder missing",
       "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n",
       [](const DesktopSession& s) {
         fs::remove_all(s.desktop());
         return Prepared{kSampleLauncher, {}};
       },
       [](const DesktopSession& s, const std::string&) { EXPECT_FALSE(exists(s.desktop())); },
       Denial::kNone, 255},
      {"gio missing from PATH: the launch succeeds, untrusted", "",
       [](const DesktopSession& s) {
         // Every program of /usr/bin but gio.
         const std::string bin = s.root() + "/bin-without-gio";
         fs::create_directories(bin);
         for (const auto& f : fs::directory_iterator("/usr/bin")) {
           if (f.path().filename() != "gio") {
             std::error_code ec;
             fs::create_symlink(f.path(), bin / f.path().filename(), ec);
           }
         }
         return Prepared{kSampleLauncher, {"PATH=" + bin}};
       },
       [](const DesktopSession& s, const std::string& bundle) {
         EXPECT_FALSE(s.is_trusted(bundle + "/corvexia.desktop"));
         EXPECT_FALSE(s.is_trusted(s.desktop() + "/corvexia.desktop"));
         EXPECT_EQ(file_mode(s.desktop() + "/corvexia.desktop"), 0775);
       },
       Denial::kNone, 0},
      {"a file where the menu's folder goes",
       "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n",
       [](const DesktopSession& s) {
         fs::remove_all(s.data_home() + "/applications");
         write_file(s.data_home() + "/applications", "mine");
         return Prepared{kSampleLauncher, {}};
       },
       [](const DesktopSession& s, const std::string& bundle) {
         EXPECT_EQ(read_file(s.data_home() + "/applications"), "mine");
         // The desktop copy is written by then; nothing was trusted.
         EXPECT_EQ(read_file(s.desktop() + "/corvexia.desktop"),
                   read_file(bundle + "/corvexia.desktop"));
         EXPECT_FALSE(s.is_trusted(s.desktop() + "/corvexia.desktop"));
       },
       Denial::kNone, 255},
      // A payload without a file that the launch needs is refused before anything is written.
      {"bundle without bin/corvexiaclient_desktop",
       "[ERROR] the bundle has no bin/corvexiaclient_desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       [](const DesktopSession& s) {
         return Prepared{hand_packed_launcher(s.root(),
                                              [](const std::string& bundle) {
                                                fs::remove(bundle + "/bin/corvexiaclient_desktop");
                                              }),
                         {}};
       },
       [](const DesktopSession& s, const std::string& bundle) {
         EXPECT_FALSE(fs::exists(bundle));
         EXPECT_FALSE(fs::exists(s.desktop() + "/corvexia.desktop"));
       },
       Denial::kNone, 255},
      {"bundle without its template keeps the earlier desktop entry",
       "[ERROR] the bundle has no corvexia.desktop, which the launcher needs\n"
       "[ERROR] unzip file failed\n",
       over_earlier_entry(
           [](const std::string& bundle) { fs::remove(bundle + "/corvexia.desktop"); }),
       keeps_earlier_entry, Denial::kNone, 255},
      {"empty template keeps the earlier desktop entry",
       "[ERROR] read desktop file failed\n[ERROR] generate desktop file failed\n",
       over_earlier_entry(
           [](const std::string& bundle) { write_file(bundle + "/corvexia.desktop", ""); }),
       keeps_earlier_entry, Denial::kNone, 255},
      {"template without [PATH_TO_ICON] keeps the earlier desktop entry",
       "[ERROR] generate desktop file failed\n", over_earlier_entry([](const std::string& bundle) {
         write_file(bundle + "/corvexia.desktop",
                    "[Desktop Entry]\nType=Application\nName=X\nExec=[PATH_TO_BIN]\n");
       }),
       keeps_earlier_entry, Denial::kNone, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (under_emulator() && (c.denial == Denial::kFork || c.denial == Denial::kRmdir)) {
      // The denials are seccomp filters, which qemu-user does not install for its guests.
      std::cout << "under the emulator, without the row \"" << c.name << "\": no seccomp\n";
      continue;
    }
    const DesktopSession session(false);
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    const Prepared prepared = c.prepare(session);
    const ChildResult r = session.launch(prepared.launcher, "apps", c.denial, prepared.extra_env);
    if (!r.skip_reason.empty()) GTEST_SKIP() << r.skip_reason;
    EXPECT_EQ(r.exit_status, c.want_status) << r.errors;
    EXPECT_EQ(r.output, c.want_output);
    if (c.check) c.check(session, session.root() + "/apps/corvexiaclientsos");
  }
}

// The launch as a file manager runs it, with nautilus as the folder handler on an Xvfb
// display: a nautilus window titled with the bundle folder's name appears. Its screenshot is
// kept with the test output.
TEST_F(DesktopLaunchTest, OpensBundleFolderInNautilus) {
  const DesktopSession session(true);
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  if (run_tool({"sh", "-c", "command -v nautilus && command -v xdotool && command -v import"},
               session.env())
          .status != 0) {
    GTEST_SKIP() << "nautilus, xdotool or ImageMagick's import is not installed";
  }
  const ChildResult r = session.launch(kSampleLauncher, "My Apps");
  EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;

  std::string window;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (window.empty() && Clock::now() < deadline) {
    const ToolResult found =
        run_tool({"xdotool", "search", "--name", "^corvexiaclientsos$"}, session.env());
    if (found.status == 0) window = found.output.substr(0, found.output.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(window.empty()) << "no nautilus window titled corvexiaclientsos within 60 s";
  EXPECT_EQ(run_tool({"xdotool", "getwindowname", window}, session.env()).output,
            "corvexiaclientsos\n");

  // The window fills in the folder's content after it appears, with a spinner while it loads.
  const std::string shot = session.screenshot("nautilus-bundle-folder.png");
  std::cout << "screenshot of the opened bundle folder: " << shot << "\n";
}

// ---- the launcher file's type, and the menu --------------------------------------------------

// The ELF type (e_type) of the little-endian ELF file `path`: 2 for ET_EXEC, 3 for ET_DYN; -1
// when it is no such file.
int elf_type(const std::string& path) {
  const std::string head = read_file(path).substr(0, 18);
  if (head.size() < 18 ||
      head.compare(0, 4,
                   "\x7f"
                   "ELF") != 0 ||
      head[5] != 1) {
    return -1;
  }
  return static_cast<unsigned char>(head[16]) | static_cast<unsigned char>(head[17]) << 8;
}

// The content type that GIO gives `path` (what file managers decide by), with `env` added.
std::string content_type(const std::string& path, const std::vector<std::string>& env) {
  static const std::string kKey = "standard::content-type: ";
  const std::vector<std::string> base = {"PATH=/usr/local/bin:/usr/bin:/bin", "GIO_USE_VFS=local"};
  const std::string out = run_tool({"gio", "info", "-a", "standard::content-type", path},
                                   desktop_test::with_env(base, env))
                              .output;
  const std::string::size_type at = out.find(kKey);
  if (at == std::string::npos) return "(none) " + out;
  return out.substr(at + kKey.size(), out.find('\n', at) - at - kKey.size());
}

// The launcher file is a program for every MIME database: application/x-executable for this
// system's and for one with the rule of shared-mime-info before 2.1, which types every ET_DYN
// file (as a static-pie launcher would be) as a shared library that no file manager runs.
TEST_F(DesktopLaunchTest, LauncherFileIsTypedAsAProgram) {
  if (!LAUNCHER_STATIC_RUNTIME) {
    GTEST_SKIP() << "this build links the image against the shared C library as a "
                    "position-independent program (LAUNCHER_STATIC_RUNTIME is OFF, as the "
                    "sanitizers need): it is ET_DYN";
  }
  const TempDir dir("cvx-mime-");
  const std::string old_db = dir.path() + "/old";
  const std::string why = desktop_test::make_old_mime_database(old_db);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string launcher = dir.path() + "/corvexia-sample.run";
  fs::copy_file(kSampleLauncher, launcher);
  // An ET_DYN file: this test program, position-independent as Debian builds programs.
  const std::string et_dyn = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(elf_type(et_dyn), 3) << et_dyn << " is not ET_DYN";
  ASSERT_EQ(elf_type(launcher), 2) << "the launcher file is not ET_EXEC";

  const std::vector<std::string> system_db = {};
  const std::vector<std::string> with_old_rule = {"XDG_DATA_DIRS=" + old_db + ":/usr/share"};
  struct Case {
    const char* name;
    const std::vector<std::string>* env;
    std::string path;
    const char* want;
  };
  const Case cases[] = {
      {"launcher file, this system's database", &system_db, launcher, "application/x-executable"},
      {"launcher file, the old rule", &with_old_rule, launcher, "application/x-executable"},
      // The database really has the old rule: it decides over this system's for an ET_DYN file.
      {"ET_DYN file, the old rule", &with_old_rule, et_dyn, "application/x-sharedlib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type(c.path, *c.env), c.want);
  }
}

// From folders whose names hold what the desktop-entry format gives a meaning ("%", a tab,
// quotes), the desktop copy and the menu entry start the client with the real GLib: `gio launch`
// of each file and `gtk-launch` by desktop id, with this system's MIME database and with the
// rules of Debian 11's (make_old_mime_database). GLib looks an entry's program up before it
// undoes "%%", so a client's path with a "%" must not be the program GLib looks up.
TEST_F(DesktopLaunchTest, EntriesStartTheClientFromAnyFolder) {
  if (under_emulator()) {
    GTEST_SKIP() << "GIO starts the bundle's client by itself, and a program for another machine "
                    "starts by itself only through binfmt_misc, which is not there";
  }
  const DesktopSession session(SessionOptions{true, false});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  if (!session.have_programs({"gtk-launch", "desktop-file-validate"})) {
    GTEST_SKIP() << "gtk-launch (libgtk-3-bin) or desktop-file-validate is not installed";
  }
  const std::string old_db = session.root() + "/old-mime";
  const std::string why = desktop_test::make_old_mime_database(old_db);
  if (!why.empty()) GTEST_SKIP() << why;
  session.give_to_user(old_db);

  const std::string menu_entry = session.data_home() + "/applications/corvexia.desktop";
  const std::string copy = session.desktop() + "/corvexia.desktop";
  // Each client start adds a line to its bundle's log.
  const auto log_lines = [](const std::string& bundle) {
    const std::string log = read_file(bundle + "/log/client.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const auto starts_client = [&](const std::vector<std::string>& command,
                                 const std::vector<std::string>& env, const std::string& bundle) {
    const std::size_t before = log_lines(bundle);
    const ToolResult started =
        run_tool(command, desktop_test::with_env(session.env(), env), 30, session.user());
    EXPECT_EQ(started.status, 0) << started.output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (log_lines(bundle) == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log_lines(bundle) == before + 1;
  };
  const char* folders[] = {"100% Apps", "tab\there", "say \"hi\" 'it'", "%U %f 100%%"};
  const std::vector<std::string> this_system = {};
  const std::vector<std::string> debian_11 = {"XDG_DATA_DIRS=" + old_db + ":/usr/share"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const std::string bundle = session.root() + "/" + folder + "/corvexiaclientsos";
    const ChildResult r = session.launch(kSampleLauncher, folder);
    ASSERT_EQ(r.exit_status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(run_tool({"desktop-file-validate", copy, menu_entry}, session.env()).output, "");
    for (const std::vector<std::string>* env : {&this_system, &debian_11}) {
      SCOPED_TRACE(env->empty() ? "this system's MIME database" : "Debian 11's MIME rules");
      EXPECT_TRUE(starts_client({"gio", "launch", copy}, *env, bundle)) << read_file(copy);
      EXPECT_TRUE(starts_client({"gio", "launch", menu_entry}, *env, bundle))
          << read_file(menu_entry);
      EXPECT_TRUE(starts_client({"gtk-launch", "corvexia"}, *env, bundle)) << "by desktop id";
    }
    const std::string text = read_file(copy);
    const std::string::size_type exec = text.find("\nExec=") + 1;
    std::cout << folder << ": " << text.substr(exec, text.find('\n', exec) + 1 - exec);
  }
}

// After a launch the user's menu has the client: GIO's lookup by desktop id (gtk-launch, as the
// shell's search and application grid use it) starts it, and desktop-file-validate accepts the
// entry. A launch from a second folder points the menu at that bundle; once that bundle folder
// is deleted, the menu no longer offers the client (TryExec), and never falls back on the first.
TEST_F(DesktopLaunchTest, MenuStartsTheNewestClient) {
  if (under_emulator()) {
    GTEST_SKIP() << "GIO starts the bundle's client by itself, and a program for another machine "
                    "starts by itself only through binfmt_misc, which is not there; the menu "
                    "entry is the same for every machine";
  }
  const DesktopSession session(SessionOptions{true, false});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  if (!session.have_programs({"gtk-launch", "desktop-file-validate"})) {
    GTEST_SKIP() << "gtk-launch (libgtk-3-bin) or desktop-file-validate is not installed";
  }
  const std::string entry = session.data_home() + "/applications/corvexia.desktop";
  EXPECT_NE(session.run({"gtk-launch", "corvexia"}).status, 0) << "known before any launch";

  // Each client start adds a line to its bundle's log.
  const auto log_lines = [&session](const std::string& folder) {
    const std::string log =
        read_file(session.root() + "/" + folder + "/corvexiaclientsos/log/client.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const auto starts_client_of = [&](const std::string& folder) {
    const std::size_t before = log_lines(folder);
    const ToolResult launched = session.run({"gtk-launch", "corvexia"});
    EXPECT_EQ(launched.status, 0) << launched.output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (log_lines(folder) == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log_lines(folder) == before + 1;
  };

  const std::string first = "apps";
  ASSERT_EQ(session.launch(kSampleLauncher, first).exit_status, 0);
  EXPECT_EQ(file_mode(entry), 0644);
  EXPECT_EQ(session.run({"desktop-file-validate", entry}).output, "");
  EXPECT_TRUE(starts_client_of(first));

  const std::string second = "My Apps (2)";
  const ChildResult r = session.launch(kSampleLauncher, second);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nTryExec=" + session.root() + "/" + second +
                      "/corvexiaclientsos/bin/corvexiaclientsos\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(session.run({"desktop-file-validate", entry}).output, "");
  const std::size_t first_starts = log_lines(first);
  EXPECT_TRUE(starts_client_of(second));
  EXPECT_EQ(log_lines(first), first_starts) << "the menu started the earlier bundle's client";

  fs::remove_all(session.root() + "/" + second);
  const ToolResult gone = session.run({"gtk-launch", "corvexia"});
  EXPECT_NE(gone.status, 0) << gone.output;
  // Not a failed start of a missing program: GIO no longer lists the entry at all.
  EXPECT_NE(gone.output.find("no such application corvexia"), std::string::npos) << gone.output;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(log_lines(first), first_starts) << "the menu fell back on the earlier bundle";
  std::cout << "after the bundle folder was deleted: " << gone.output;
}

// ---- other desktops ----------------------------------------------------------------------------

// A desktop whose own program shows the entry: double-clicked as a user would, it must start the
// client at once, without a dialog that asks whether the launcher is to be trusted.
struct OtherDesktop {
  const char* name;                   // also names the screenshot
  std::vector<std::string> programs;  // what must be installed
  std::vector<std::string> command;   // "{desktop}" stands for the desktop folder
  bool before_launch;  // it runs while the launch puts the entry there; else it starts after it
  const char* window;  // xdotool --name pattern of the window that shows the entry
  int x, y;            // the entry's icon in that window
};

void PrintTo(const OtherDesktop& desktop, std::ostream* out) { *out << desktop.name; }

// The windows with which these desktops ask before they start an untrusted launcher.
const char* const kTrustDialogs[] = {"Attention", "Untrusted application launcher", "Execute file"};

class OtherDesktopTest : public DesktopLaunchTest,
                         public ::testing::WithParamInterface<OtherDesktop> {};

// Each runs under xfwm4, XFCE's window manager, which xfdesktop needs to show its desktop
// window and which gives the others' windows and dialogs the same place every time.
TEST_P(OtherDesktopTest, DoubleClickStartsClientWithoutAsking) {
  const OtherDesktop& d = GetParam();
  if (under_emulator()) {
    GTEST_SKIP() << "the desktop starts the bundle's client by itself, and a program for another "
                    "machine starts by itself only through binfmt_misc, which is not there; the "
                    "entry files are the same for every machine";
  }
  const DesktopSession session(SessionOptions{true, false, d.name});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  std::vector<std::string> programs = d.programs;
  programs.insert(programs.end(), {"xfwm4", "xdotool", "import"});
  if (!session.have_programs(programs)) {
    GTEST_SKIP() << d.name << ", xfwm4, xdotool or ImageMagick's import is not installed";
  }
  // xfdesktop shows the special icons (home, file system, trash) first; without them the entry
  // has the first place.
  write_file(session.home() + "/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-desktop.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<channel name=\"xfce4-desktop\" version=\"1.0\">\n"
             "  <property name=\"desktop-icons\" type=\"empty\">\n"
             "    <property name=\"file-icons\" type=\"empty\">\n"
             "      <property name=\"show-home\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-filesystem\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-trash\" type=\"bool\" value=\"false\"/>\n"
             "      <property name=\"show-removable\" type=\"bool\" value=\"false\"/>\n"
             "    </property>\n  </property>\n</channel>\n");
  session.start_program({"xfwm4", "--compositor=off"}, "xfwm4.log");
  ASSERT_FALSE(session.wait_for_window({"--name", "^[Xx]fwm4$"}, 30).empty())
      << "xfwm4 did not start";

  std::vector<std::string> command = d.command;
  for (std::string& arg : command) {
    if (arg == "{desktop}") arg = session.desktop();
  }
  if (d.before_launch) session.start_program(command, std::string(d.name) + ".log");
  const std::string bundle = session.root() + "/apps/corvexiaclientsos";
  const ChildResult r = session.launch(kSampleLauncher, "apps");
  ASSERT_EQ(r.exit_status, 0) << r.output << r.errors;
  if (!d.before_launch) session.start_program(command, std::string(d.name) + ".log");

  std::string window = session.wait_for_window({"--onlyvisible", "--name", d.window}, 60);
  if (window.empty() && !d.before_launch) {
    // On a loaded machine pcmanfm-qt has, now and then, shown no window at all for minutes after
    // it started; what it was doing is kept, and it gets one more start. What is tried here is
    // the entry, which a window that comes late or not at all tells nothing about.
    std::cout << d.name << ": no window " << d.window << " within 60 s; what " << command.front()
              << " was doing:\n"
              << session.describe_programs(command.front()) << "its output:\n"
              << read_file(session.root() + "/" + d.name + ".log") << "-- started once more\n";
    session.end_programs(command.front());
    session.start_program(command, std::string(d.name) + "-again.log");
    window = session.wait_for_window({"--onlyvisible", "--name", d.window}, 60);
  }
  if (window.empty()) {
    std::string names;
    for (const std::string& name : session.visible_windows()) names += " [" + name + "]";
    FAIL() << "no window " << d.window << " within 60 s; visible:" << names << "; see "
           << session.screenshot(std::string("desktop-") + d.name + "-no-window.png", 1) << " and "
           << read_file(session.root() + "/" + d.name + ".log") << "; what " << command.front()
           << " is doing:\n"
           << session.describe_programs(command.front());
  }
  // The picture before the double-click also waits until the window shows its content.
  const std::string before =
      session.screenshot(std::string("desktop-") + d.name + "-before.png", 15);
  const ToolResult clicked = session.double_click(window, d.x, d.y);
  ASSERT_EQ(clicked.status, 0) << clicked.output;

  // The client writes its log line when it starts; a dialog would come instead.
  const std::string log = bundle + "/log/client.log";
  std::vector<std::string> dialogs;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (read_file(log).empty() && dialogs.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& name : session.visible_windows()) {
      for (const char* dialog : kTrustDialogs) {
        if (name == dialog) dialogs.push_back(name);
      }
    }
  }
  const std::string shot = session.screenshot(std::string("desktop-") + d.name + ".png", 10);
  std::cout << d.name << ": before the double-click " << before << ", after it " << shot << "\n";
  EXPECT_EQ(dialogs, std::vector<std::string>{}) << "see " << shot;
  EXPECT_NE(read_file(log).find("corvexiaclientsos started"), std::string::npos)
      << "the client did not start; see " << shot;
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, OtherDesktopTest,
    ::testing::Values(
        // XFCE: the desktop itself; it hands the launch to thunar, which checks the checksum.
        OtherDesktop{"XFCE", {"xfdesktop", "thunar"}, {"xfdesktop"}, true, "^Desktop$", 70, 50},
        // MATE: caja's folder view of the desktop folder.
        OtherDesktop{"MATE",
                     {"caja"},
                     {"caja", "--no-desktop", "{desktop}"},
                     false,
                     "^My Desktop$",
                     240,
                     145},
        // LXQt: pcmanfm-qt reads the mark when it loads the folder, so it starts after the launch.
        OtherDesktop{
            "LXQt", {"pcmanfm-qt"}, {"pcmanfm-qt", "{desktop}"}, false, "^My Desktop$", 210, 165}),
    [](const ::testing::TestParamInfo<OtherDesktop>& info) {
      return std::string(info.param.name);
    });

// ---- the notice of a failed launch -------------------------------------------------------------

// Replaces every "@F@" in `text` by `folder`.
std::string with_folder(std::string text, const std::string& folder) {
  for (std::string::size_type at = text.find("@F@"); at != std::string::npos;
       at = text.find("@F@", at + folder.size())) {
    text.replace(at, 3, folder);
  }
  return text;
}

// Temporary archives at the names that launches started in the next seconds draw, as launches
// that are still running or that ended without cleaning up would leave them; gone again with
// this object.
class TakenTempNames {
 public:
  explicit TakenTempNames(bool locked) {
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : temp_archive_names(now, now + 20)) {
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;  // two seconds may draw the same name
      // A running launch holds an exclusive lock on its archive for as long as it runs.
      if (locked) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name;
      }
      files_.emplace_back(name, fd);
    }
  }
  TakenTempNames(const TakenTempNames&) = delete;
  TakenTempNames& operator=(const TakenTempNames&) = delete;
  ~TakenTempNames() {
    for (const auto& [name, fd] : files_) {
      ::unlink(name.c_str());
      ::close(fd);
    }
  }

 private:
  std::vector<std::pair<std::string, int>> files_;
};

// A failed launch shows exactly one notice on the desktop, from a real daemon: what failed, the
// path and the reason from the detail line, and what to do. A successful launch sends none, and
// so does one that passed over temporary names that other launches hold or left.
TEST_F(DesktopLaunchTest, FailedLaunchShowsOneNotice) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();

  struct Case {
    const char* name;  // also names the screenshot
    const char* folder;
    std::function<void(const std::string& folder)> prepare;
    uid_t user;
    int want_status;
    const char* want_output;  // "@F@" stands for the launcher's folder
    const char* want_icon;    // nullptr: no notice at all
    const char* want_summary;
    std::vector<std::string> want_in_body;
    Denial denial = Denial::kNone;
    std::function<void(const std::string& folder)> check = nullptr;  // what is left
  };
  std::unique_ptr<TakenTempNames> taken;  // lives until the next case
  const std::string apps_entry = "Exec=" + session.root() + "/apps/corvexiaclientsos/bin/";
  const Case cases[] = {
      {"success", "apps", nullptr, 0, 0, "", nullptr, nullptr, {}},
      // A folder named on a system of another character set (Latin-1 "café"): no entry can name
      // it. The bundle is unpacked and stays; the entries of the launch above stay as they were.
      {"folder-name-not-utf-8",
       "caf\xe9",
       nullptr,
       0,
       255,
       "[ERROR] unusable folder @F@: its name is not UTF-8, which desktop entries need\n"
       "[ERROR] generate desktop file failed\n",
       "dialog-error",
       "Putting Corvexia on the desktop failed",
       {"The name of the folder \u201C" + session.root() +
        "/caf\uFFFD\u201D is not UTF-8 text, so the desktop and the menu cannot start Corvexia "
        "from there. Rename the folder, or move the launcher file into another folder, then "
        "start the launcher file again."},
       Denial::kNone,
       [&session, apps_entry](const std::string& folder) {
         const std::string bundle = folder + "/corvexiaclientsos";
         EXPECT_TRUE(fs::is_regular_file(bundle + "/bin/corvexiaclientsos"));
         EXPECT_NE(read_file(bundle + "/corvexia.desktop").find("Exec=[PATH_TO_BIN]"),
                   std::string::npos)
             << "the template is left as it came";
         for (const std::string& entry : {session.desktop() + "/corvexia.desktop",
                                          session.data_home() + "/applications/corvexia.desktop"}) {
           EXPECT_NE(read_file(entry).find(apps_entry), std::string::npos) << entry;
         }
       }},
      {"file-in-the-way",
       "Tom & Jerry <apps>",
       [](const std::string& folder) { write_file(folder + "/corvexiaclientsos", "mine"); },
       0,
       255,
       "[ERROR] cannot write @F@/corvexiaclientsos: File exists\n[ERROR] unzip file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"\u201C@F@/corvexiaclientsos\u201D is in the way (File exists)", "Move or rename it"}},
      {"read-only-folder",
       "read-only",
       [&session](const std::string& folder) {
         // The other user must reach the launcher file and the bus socket.
         fs::permissions(session.root(), fs::perms(0755));
         fs::permissions(session.runtime_dir(), fs::perms(0711));
         fs::permissions(folder, fs::perms(0555));
       },
       kNobody,
       255,
       "[ERROR] cannot write @F@: Permission denied\n[ERROR] unzip file failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"\u201C@F@\u201D cannot be written (Permission denied)",
        "Move the launcher file to a folder you can write to"}},
      // A folder that other users can write: they could swap the client that the entries run.
      {"shared-folder",
       "shared",
       [](const std::string& folder) { fs::permissions(folder, fs::perms(0777)); },
       0,
       255,
       "[ERROR] unsafe folder @F@: other users can write to it\n"
       "[ERROR] check dest folder failed\n",
       "dialog-error",
       "Installing Corvexia failed",
       {"Other users of this computer can change \u201C@F@\u201D",
        "Move the launcher file into a folder of your own, such as your Downloads folder or your "
        "home folder, and start it again."}},
      // Temporary names that other launches hold, or that killed ones left: passed over.
      {"temporary-name-held",
       "held",
       [&taken](const std::string&) { taken = std::make_unique<TakenTempNames>(true); },
       0,
       0,
       "",
       nullptr,
       nullptr,
       {}},
      {"temporary-name-left-behind",
       "left",
       [&taken](const std::string&) { taken = std::make_unique<TakenTempNames>(false); },
       0,
       0,
       "",
       nullptr,
       nullptr,
       {}},
      {"menu-entry-is-a-folder",
       "menu",
       [&session](const std::string&) {
         const std::string entry = session.data_home() + "/applications/corvexia.desktop";
         fs::remove(entry);  // the menu entry of the successful launch above
         write_file(entry + "/keep", "mine");
       },
       0,
       255,
       "[ERROR] write desktop file failed\n[ERROR] generate desktop file failed\n",
       "dialog-error",
       "Putting Corvexia on the desktop failed",
       {"\u201C" + session.data_home() +
            "/applications/corvexia.desktop\u201D is a folder where Corvexia needs a file",
        "Move or rename it"}},
      // A "/tmp" too small for the copy of the payload: the payload is read in place.
      {"tmp-too-small",
       "small-tmp",
       [&session](const std::string&) {
         fs::remove_all(session.data_home() + "/applications/corvexia.desktop");  // the row above
       },
       0,
       0,
       "",
       nullptr,
       nullptr,
       {},
       Denial::kTmpRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = session.root() + "/" + c.folder;
    fs::create_directories(folder);
    if (c.prepare) c.prepare(folder);
    notices.close_all();
    const std::size_t from = notices.monitor_log().size();

    const ChildResult r = session.launch(kSampleLauncher, c.folder, c.denial, {}, c.user);
    taken.reset();
    if (!r.skip_reason.empty()) {
      std::cout << c.name << ": skipped: " << r.skip_reason << "\n";
      continue;
    }
    EXPECT_EQ(r.exit_status, c.want_status) << r.errors;
    EXPECT_EQ(r.output, with_folder(c.want_output, folder));
    if (c.check) c.check(folder);

    const std::vector<NotifyCall> calls = notices.calls_after(from, c.want_icon ? 1 : 0);
    if (c.want_icon == nullptr) {
      EXPECT_EQ(calls.size(), 0u) << "a successful launch sends no notice";
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << "exactly one Notify call";
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "Corvexia");
    EXPECT_EQ(calls[0][1], c.want_icon);
    EXPECT_EQ(calls[0][2], c.want_summary);
    for (const std::string& part : c.want_in_body) {
      EXPECT_NE(calls[0][3].find(notices.body(with_folder(part, folder))), std::string::npos)
          << calls[0][3];
    }
    EXPECT_EQ(notices.displayed(), 1) << "dunst shows the notice";
    const std::string shot = session.screenshot(std::string("notice-") + c.name + ".png", 5);
    std::cout << c.name << ": " << calls[0][2] << " -- " << calls[0][3] << "\n  screenshot " << shot
              << "\n";
  }
}

// The notice speaks the language that the environment names as gettext reads it (LC_ALL, then
// LC_MESSAGES, then LANG; LANGUAGE before them unless the locale is C), whether or not that
// locale is installed here, with the system's reason in it translated too; the "[ERROR]" lines
// stay as they are, in English. The failure: a file where the bundle folder goes.
TEST_F(DesktopLaunchTest, FailedLaunchNoticeSpeaksTheUsersLanguage) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  struct Case {
    const char* name;  // also the launcher's folder and the screenshot's name
    std::vector<std::string> env;
    const char* want_summary;
    const char* want_body;  // "@F@" stands for the launcher's folder
  };
  const Case cases[] = {
      {"C",
       {"LANG=C"},
       "Installing Corvexia failed",
       "\u201c@F@/corvexiaclientsos\u201d is in the way (File exists): Corvexia needs a folder "
       "there. Move or rename it, then start the launcher file again."},
      {"de",
       {"LANG=de_DE.UTF-8"},
       "Corvexia konnte nicht installiert werden",
       "\u201e@F@/corvexiaclientsos\u201c ist im Weg (Die Datei existiert bereits): Corvexia "
       "benötigt dort einen Ordner. Verschieben Sie es oder benennen Sie es um und starten Sie "
       "dann die Installationsdatei erneut."},
      {"zh_CN",
       {"LANG=zh_CN.UTF-8"},
       "无法安装 Corvexia",
       "\u201c@F@/corvexiaclientsos\u201d占用了所需的位置（文件已存在）：Corvexia "
       "需要在那里放置一个文件夹。请移动它或将其重命名，然后重新启动安装文件。"},
      {"ja",
       {"LANG=ja_JP.UTF-8"},
       "Corvexia をインストールできませんでした",
       "\u201c@F@/corvexiaclientsos\u201d が邪魔になっています（ファイルが存在します）。"
       "Corvexia はそこにフォルダーを必要とします。移動するか名前を変更してから、"
       "インストールファイルをもう一度起動してください。"},
      {"LANGUAGE",
       {"LANG=de_DE.UTF-8", "LANGUAGE=zh_TW:de"},
       "無法安裝 Corvexia",
       "「@F@/corvexiaclientsos」佔用了所需的位置（檔案已存在）：Corvexia "
       "需要在那裡放置一個資料夾。請移動它或將其重新命名，然後重新啟動安裝檔。"},
      {"LC_ALL",
       {"LANG=de_DE.UTF-8", "LC_MESSAGES=ja_JP.UTF-8", "LC_ALL=C", "LANGUAGE=de"},
       "Installing Corvexia failed",
       "\u201c@F@/corvexiaclientsos\u201d is in the way (File exists): Corvexia needs a folder "
       "there. Move or rename it, then start the launcher file again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = session.root() + "/lang-" + c.name;
    write_file(folder + "/corvexiaclientsos", "in the way");
    notices.close_all();
    const std::size_t from = notices.monitor_log().size();

    const ChildResult r =
        session.launch(kSampleLauncher, std::string("lang-") + c.name, Denial::kNone, c.env);
    EXPECT_EQ(r.exit_status, 255) << r.errors;
    EXPECT_EQ(r.output, "[ERROR] cannot write " + folder +
                            "/corvexiaclientsos: File exists\n[ERROR] unzip file failed\n");
    const std::vector<NotifyCall> calls = notices.calls_after(from, 1);
    ASSERT_EQ(calls.size(), 1u) << "exactly one Notify call";
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "Corvexia");
    EXPECT_EQ(calls[0][2], c.want_summary);
    EXPECT_EQ(calls[0][3], notices.body(with_folder(c.want_body, folder)));
    const std::string shot = session.screenshot(std::string("notice-lang-") + c.name + ".png", 5);
    std::cout << c.name << ": " << calls[0][2] << " -- " << calls[0][3] << "\n  screenshot " << shot
              << "\n";
  }
}

// ---- the progress of a long launch -------------------------------------------------------------

// One Notify call as dbus-monitor prints it, with the arguments the progress display sets.
struct NotifyRequest {
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  int value = -1;  // the "value" hint; -1 when there is none
  int expire_ms = 0;
};

// Every Notify call that dbus-monitor wrote into `log` after its first `from` bytes. The call's
// own arguments are indented by three blanks, the entries of its hints deeper.
std::vector<NotifyRequest> notify_requests(const std::string& log, std::size_t from) {
  std::vector<NotifyRequest> requests;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  int strings = 0;
  bool value_next = false;
  const auto quoted = [](const std::string& line) {
    const std::string::size_type open = line.find('"');
    return line.substr(open + 1, line.size() - open - 2);
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.find("member=Notify") != std::string::npos) {
      requests.emplace_back();
      strings = 0;
      continue;
    }
    if (requests.empty()) continue;
    NotifyRequest& r = requests.back();
    if (line.rfind("   uint32 ", 0) == 0) {
      r.replaces_id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 10, nullptr, 10));
    } else if (line.rfind("   int32 ", 0) == 0) {
      r.expire_ms = std::atoi(line.c_str() + 9);
    } else if (line.rfind("   string \"", 0) == 0) {
      // app name, icon, summary, body
      if (strings == 1) r.icon = quoted(line);
      if (strings == 2) r.summary = quoted(line);
      if (strings == 3) r.body = quoted(line);
      ++strings;
    } else if (line.find("string \"value\"") != std::string::npos) {
      value_next = true;
    } else if (value_next && line.find("variant") != std::string::npos) {
      const std::string::size_type at = line.find("int32 ");
      if (at != std::string::npos) r.value = std::atoi(line.c_str() + at + 6);
      value_next = false;
    }
  }
  return requests;
}

// A launch long enough to notice (a payload of 160 MB, slowed down to a twentieth) shows one
// notification "Installing Corvexia" on a real daemon after its first second, with the
// percentage in its body and as the "value" hint, growing; every update replaces it in place
// (replaces_id, the id the first call got), and at the end a short "Corvexia is ready" takes its
// place, or, when the payload is damaged near its end, the notice of the failure does: never a
// second bubble, no stale progress. Each notice speaks the language that LANG names (German,
// Simplified Chinese, Japanese; English under the session's C.UTF-8). (A launch over within the
// second shows nothing new: the sample's, in FailedLaunchShowsOneNotice, sends no Notify at all.)
// A picture of the progress notification is kept as progress.png with the test output.
TEST_F(DesktopLaunchTest, LongLaunchShowsProgressInPlace) {
  if (under_emulator()) {
    GTEST_SKIP() << "a payload of this size takes minutes under the emulator; the display is the "
                    "same code in every build";
  }
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();

  constexpr std::size_t kMegabytes = 160;
  const TempDir work("cvx-large-");
  const std::string launcher = large_launcher(work.path(), kMegabytes);
  // The last gzip member's data damaged: its check fails when nearly all is unpacked.
  std::string payload = payload_of(launcher);
  const auto members = blocked_members(payload);
  ASSERT_GE(members.size(), 2u);
  const std::size_t flip = members.back().first + members.back().second / 2;
  payload[flip] = static_cast<char>(payload[flip] ^ 0x55);
  const std::string damaged = work.path() + "/corvexia-damaged.run";
  write_launcher_file(damaged, LAUNCHER_IMAGE, payload);
  payload.clear();

  // The fields in the order a row reads, not the order that packs them best.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    const std::string& launcher;
    int want_status;
    const char* want_output;
    const char* want_last_summary;   // what takes the progress notification's place
    const char* want_last_body;      // "@F@" stands for the launcher's folder
    int want_displayed_at_most;      // the ready notice may have expired already
    std::size_t min_progress_calls;  // the damaged launch may stop before its first update
    // In the user's language, which the environment names (the session's is C.UTF-8).
    std::vector<std::string> env;
    const char* want_summary;  // of the progress notification
    const char* percent_sign;  // after the percentage in its body
  };
  const Case cases[] = {
      {"success",
       launcher,
       0,
       "",
       "Corvexia is ready",
       "Its folder opens now.",
       1,
       2,
       {},
       "Installing Corvexia",
       " %"},
      {"damaged near its end",
       damaged,
       255,
       "[ERROR] unzip file failed\n",
       "Installing Corvexia failed",
       "The application could not be unpacked into \u201c@F@\u201d. The launcher file may be "
       "damaged: download it again.",
       1,
       1,
       {},
       "Installing Corvexia",
       " %"},
      {"success de",
       launcher,
       0,
       "",
       "Corvexia ist bereit",
       "Der Ordner wird jetzt geöffnet.",
       1,
       2,
       {"LANG=de_DE.UTF-8"},
       "Corvexia wird installiert",
       " %"},
      {"success zh_CN",
       launcher,
       0,
       "",
       "Corvexia 已就绪",
       "即将打开其文件夹。",
       1,
       2,
       {"LANG=zh_CN.UTF-8"},
       "正在安装 Corvexia",
       "%"},
      {"damaged ja",
       damaged,
       255,
       "[ERROR] unzip file failed\n",
       "Corvexia をインストールできませんでした",
       "アプリケーションを \u201c@F@\u201d "
       "に展開できませんでした。インストールファイルが壊れている可能性があります。もう一度ダウン"
       "ロードしてください。",
       1,
       1,
       {"LANG=ja_JP.UTF-8"},
       "Corvexia をインストールしています",
       "%"},
  };
  const std::string shot = std::string(desktop_test::kOutputDir) + "/progress.png";
  fs::remove(shot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = session.root() + "/" + c.name;
    const std::string target = folder + "/corvexia-large.run";
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy_file(c.launcher, target, ec);
    ASSERT_FALSE(ec) << ec.message();
    notices.close_all();
    const std::size_t from = notices.monitor_log().size();

    // The picture is taken while the launch is stopped, once the bubble has been updated.
    bool shot_taken = false;
    const auto take_shot = [&] {
      if (shot_taken || std::string(c.name) != "success") return;
      if (notify_requests(notices.monitor_log(), from).size() < 2) return;
      fs::create_directories(desktop_test::kOutputDir, ec);
      shot_taken = session.run({"import", "-window", "root", shot}).status == 0;
    };
    const ProcessResult r = run_slowed({target}, desktop_test::with_env(session.env(), c.env),
                                       session.home(), ErrorOutput::kPipe, take_shot);
    EXPECT_EQ(r.status, c.want_status) << r.err;
    EXPECT_EQ(r.out, c.want_output);

    // The last notice is sent after the launch, by a process of its own.
    std::vector<NotifyRequest> calls;
    EXPECT_TRUE(desktop_test::wait_until(
        [&] {
          calls = notify_requests(notices.monitor_log(), from);
          return !calls.empty() && calls.back().summary == c.want_last_summary;
        },
        10))
        << notices.monitor_log().substr(from);
    ASSERT_GE(calls.size(), c.min_progress_calls + 1) << "progress, then the last notice";
    const std::uint32_t id = calls.back().replaces_id;
    EXPECT_NE(id, 0u) << "the last notice takes the progress notification's place";
    int last_value = -1;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      const NotifyRequest& progress = calls[i];
      SCOPED_TRACE("progress call " + std::to_string(i));
      EXPECT_EQ(progress.replaces_id, i == 0 ? 0u : id);
      EXPECT_EQ(progress.summary, c.want_summary);
      EXPECT_EQ(progress.icon, "system-software-install");
      EXPECT_GE(progress.value, last_value);
      EXPECT_LE(progress.value, 100);
      EXPECT_EQ(progress.body, std::to_string(progress.value) + c.percent_sign);
      EXPECT_GT(progress.expire_ms, 0) << "a progress bubble of a killed launch goes by itself";
      last_value = progress.value;
    }
    const NotifyRequest& last = calls.back();
    EXPECT_EQ(last.value, -1);
    EXPECT_EQ(last.body, notices.body(with_folder(c.want_last_body, folder)));
    EXPECT_LE(notices.displayed(), c.want_displayed_at_most);
    EXPECT_GE(notices.displayed(), c.want_status == 0 ? 0 : 1);
    std::cout << c.name << ": " << calls.size() - 1 << " progress calls up to " << last_value
              << " %, then " << last.summary << " -- " << last.body << "\n";
  }
  EXPECT_TRUE(exists(shot)) << "no picture of the progress notification";
  std::cout << "screenshot " << shot << "\n";
}

// Where the desktop copy cannot be made (no desktop folder on a fresh account, user-dirs naming a
// folder that is gone, a desktop that cannot be written) the launch still makes the client usable
// before it reports that failure with its lines and status: the client starts from the menu
// (gtk-launch, by desktop id) and from the bundle's own entry (gio launch), its programs are
// executable, the bundle folder is opened, and exactly one notice says where the client is.
TEST_F(DesktopLaunchTest, WithoutDesktopCopyTheClientStillStarts) {
  if (under_emulator()) {
    GTEST_SKIP() << "GIO starts the bundle's client by itself, and a program for another machine "
                    "starts by itself only through binfmt_misc, which is not there";
  }
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  if (!session.have_programs({"gtk-launch"})) {
    GTEST_SKIP() << "gtk-launch (libgtk-3-bin) is not installed";
  }
  const std::string user_dirs = session.home() + "/.config/user-dirs.dirs";
  const std::string named_desktop = "XDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n";
  struct Case {
    const char* name;  // also the launcher's folder and the screenshot's name
    // Breaks the desktop; returns why not, to skip. `mounts` is there for the case to use.
    std::function<std::string(mount_test::PrivateMounts& mounts)> prepare;
    std::string desktop;  // the desktop folder that the launch looks for
    const char* why;      // the notice's reason; "@D@" stands for that folder
  };
  const Case cases[] = {
      {"no-desktop-folder",
       [&](mount_test::PrivateMounts&) {
         fs::remove(user_dirs);  // a fresh account: no user-dirs file, no ~/Desktop
         fs::remove_all(session.desktop());
         return std::string();
       },
       session.home() + "/Desktop",
       "There is no desktop folder \u201C@D@\u201D (No such file or "
       "directory)."},
      {"user-dirs-naming-a-missing-folder",
       [&](mount_test::PrivateMounts&) {
         write_file(user_dirs, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
         fs::create_directories(session.desktop());
         return std::string();
       },
       session.home() + "/Schreibtisch",
       "There is no desktop folder \u201C@D@\u201D (No such file or directory)."},
      {"read-only-desktop-folder",
       [&](mount_test::PrivateMounts& mounts) {
         write_file(user_dirs, named_desktop);
         fs::create_directories(session.desktop());
         if (!mounts.skip_reason().empty()) return mounts.skip_reason();
         return mount_test::PrivateMounts::make_read_only(session.desktop());
       },
       session.desktop(),
       "The desktop folder \u201C@D@\u201D cannot be written (Read-only file system)."},
  };
  // Each client start adds a line to its bundle's log.
  const auto log_lines = [](const std::string& bundle) {
    const std::string log = read_file(bundle + "/log/client.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const auto starts_client = [&](const std::vector<std::string>& command,
                                 const std::string& bundle) {
    const std::size_t before = log_lines(bundle);
    const ToolResult launched = session.run(command);
    EXPECT_EQ(launched.status, 0) << launched.output;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (log_lines(bundle) == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log_lines(bundle) == before + 1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mount_test::PrivateMounts mounts;  // the launch and the tools run below see its mounts
    const std::string why_not = c.prepare(mounts);
    if (!why_not.empty()) {
      std::cout << c.name << ": skipped: " << why_not << "\n";
      continue;
    }
    const std::string bundle = session.root() + "/" + c.name + "/corvexiaclientsos";
    for (const auto& f : fs::directory_iterator(session.records())) {
      if (f.path().filename().string().rfind("open.", 0) == 0) fs::remove(f.path());
    }
    notices.close_all();
    const std::size_t from = notices.monitor_log().size();

    const ChildResult r = session.launch(kSampleLauncher, c.name);
    EXPECT_EQ(r.exit_status, 255) << r.errors;
    EXPECT_EQ(r.output, "[ERROR] open desktop file failed\n[ERROR] generate desktop file failed\n");
    EXPECT_FALSE(exists(c.desktop + "/corvexia.desktop"));

    const std::string entry = bundle + "/corvexia.desktop";
    EXPECT_NE(read_file(entry).find("\nExec=" + bundle + "/bin/corvexiaclientsos\n"),
              std::string::npos)
        << read_file(entry);
    for (const std::string& path :
         {entry, bundle + "/bin/corvexiaclientsos", bundle + "/bin/corvexiaclient_desktop"}) {
      EXPECT_EQ(file_mode(path), 0775) << path;
    }
    EXPECT_TRUE(session.becomes_trusted(entry));
    EXPECT_EQ(wait_for_records(session.records(), "open", 1),
              (std::vector<std::vector<std::string>>{{bundle}}));
    EXPECT_TRUE(starts_client({"gtk-launch", "corvexia"}, bundle)) << "from the menu";
    EXPECT_TRUE(starts_client({"gio", "launch", entry}, bundle)) << "from the bundle's entry";

    const std::vector<NotifyCall> calls = notices.calls_after(from, 1);
    ASSERT_EQ(calls.size(), 1u) << "exactly one Notify call";
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][1], "dialog-warning");
    EXPECT_EQ(calls[0][2], "Corvexia is installed, but not on the desktop");
    std::string why = c.why;
    why.replace(why.find("@D@"), 3, c.desktop);
    const std::string want_body =
        std::string(why)
            .append(" Corvexia can be started from the applications menu, or from ")
            .append("its folder \u201C")
            .append(bundle)
            .append("\u201D.");
    EXPECT_EQ(calls[0][3], notices.body(want_body));
    EXPECT_EQ(notices.displayed(), 1) << "dunst shows the notice";
    const std::string shot = session.screenshot(std::string("notice-") + c.name + ".png", 5);
    std::cout << c.name << ": " << calls[0][2] << " -- " << calls[0][3] << "\n  screenshot " << shot
              << "\n";
  }
}

// A relaunch while the client runs: where that still fails, the notice tells the user to close
// the client; where the update replaces the files whole, it succeeds and sends none.
TEST_F(DesktopLaunchTest, RelaunchWhileClientRunsNotice) {
  const NoticeSession notices;
  if (!notices.skip_reason().empty()) GTEST_SKIP() << notices.skip_reason();
  const DesktopSession& session = notices.session();
  std::size_t from = notices.monitor_log().size();
  ASSERT_EQ(session.launch(kSampleLauncher, "apps").exit_status, 0);
  EXPECT_EQ(notices.calls_after(from, 0).size(), 0u);

  // The client's standard output is a pipe filled to the brim, so the real sample client blocks
  // on its first line: it runs from its file for as long as the test wants.
  const std::string folder = session.root() + "/apps";
  const std::string client = folder + "/corvexiaclientsos/bin/corvexiaclientsos";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);  // the client's write blocks, it does not fail
  const pid_t pid = spawn({client}, session.env(), pipe_fds[1]);
  ::close(pipe_fds[1]);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until_running(pid, client));
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the client runs";

  notices.close_all();
  from = notices.monitor_log().size();
  const ChildResult r = session.launch(kSampleLauncher, "apps");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the client ran all through the launch";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  if (r.exit_status == 0) {
    EXPECT_EQ(notices.calls_after(from, 0).size(), 0u) << "the update succeeded: no notice";
    return;
  }
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.output,
            "[ERROR] cannot write " + client + ": Text file busy\n[ERROR] unzip file failed\n");
  const std::vector<NotifyCall> calls = notices.calls_after(from, 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][2], "Installing Corvexia failed");
  EXPECT_NE(calls[0][3].find(notices.body("\u201C" + client + "\u201D is in use (Text file busy)")),
            std::string::npos)
      << calls[0][3];
  EXPECT_NE(calls[0][3].find("Close Corvexia"), std::string::npos) << calls[0][3];
  const std::string shot = session.screenshot("notice-client-running.png", 5);
  std::cout << "client running: " << calls[0][3] << "\n  screenshot " << shot << "\n";
}

// A listening Unix socket that never accepts a connection: a bus that never answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = fd_ >= 0 &&
                    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 16) == 0;
    EXPECT_TRUE(ok) << path << ": " << std::strerror(errno);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Without a session bus a failed launch ends as it always did, with its lines and status 255, and
// starts nothing for the notice; "$XDG_RUNTIME_DIR/bus" counts only when it is a socket. With a
// bus that accepts and never answers the launch ends just as well while the notice still waits:
// the launcher never waits on the bus.
TEST_F(DesktopLaunchTest, NoticeNeverHoldsUpTheLaunch) {
  const TempDir dir("cvx-nobus-");
  const std::string folder = dir.path() + "/apps";
  const std::string launcher = folder + "/corvexia-sample.run";
  fs::create_directories(folder);
  fs::copy_file(kSampleLauncher, launcher);
  write_file(folder + "/corvexiaclientsos", "in the way");
  const std::string records = dir.path() + "/records";
  const std::string tools = dir.path() + "/tools";
  fs::create_directories(records);
  desktop_test::write_recording_tool(tools + "/gdbus");
  const std::string want_output = "[ERROR] cannot write " + folder +
                                  "/corvexiaclientsos: File exists\n[ERROR] unzip file failed\n";
  const std::string marker = std::string(kSessionMarker) + "=" + dir.path();
  const std::vector<std::string> base_env = {"HOME=" + dir.path(), "LANG=C.UTF-8",
                                             "RECORD_DIR=" + records, marker};

  struct Case {
    const char* name;
    const char* runtime_bus;  // what "$XDG_RUNTIME_DIR/bus" is; nullptr: no XDG_RUNTIME_DIR
    bool want_notice;
  };
  const Case cases[] = {
      {"neither variable", nullptr, false},
      {"runtime folder without a bus", "none", false},
      {"runtime folder whose bus is a plain file", "file", false},
      {"runtime folder with a bus socket", "socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    fs::create_directories(records);
    std::vector<std::string> env = base_env;
    env.push_back("PATH=" + tools + ":/usr/bin:/bin");
    std::unique_ptr<SilentSocket> socket;
    if (c.runtime_bus != nullptr) {
      const std::string runtime = dir.path() + "/run-" + c.runtime_bus;
      fs::create_directories(runtime);
      env.push_back("XDG_RUNTIME_DIR=" + runtime);
      if (std::string(c.runtime_bus) == "file") write_file(runtime + "/bus", "");
      if (std::string(c.runtime_bus) == "socket") {
        socket = std::make_unique<SilentSocket>(runtime + "/bus");
      }
    }
    const ProcessResult r = run_process({launcher}, env, dir.path());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, want_output);
    const auto calls = wait_for_records(records, "gdbus", 1, c.want_notice ? 10 : 1);
    if (!c.want_notice) {
      EXPECT_EQ(calls.size(), 0u) << "nothing is started without a bus";
      continue;
    }
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0][1], "call");
  }

  // The real gdbus, on a bus that never answers.
  if (!fs::exists("/usr/bin/gdbus")) GTEST_SKIP() << "gdbus (libglib2.0-bin) is not installed";
  desktop_test::become_subreaper();
  const std::string socket_path = dir.path() + "/silent-bus";
  const SilentSocket silent(socket_path);
  std::vector<std::string> env = base_env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path);
  const ProcessResult r = run_process({launcher}, env, dir.path());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, want_output);
  EXPECT_FALSE(processes_with(marker).empty())
      << "the notice still waits on the bus after the launcher has ended";
  for (const pid_t pid : processes_with(marker)) ::kill(pid, SIGKILL);
  desktop_test::reap_children(5);
}

}  // namespace
