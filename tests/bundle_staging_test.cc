// bundle_staging_test.cc -- the new tree built beside the bundle and put in place, through whole
// launches in a private "/tmp": an update while the client runs, the modes an update gives, and
// updates that fail or are stopped, which leave the earlier bundle as it was.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launch_world.h"
#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"
#include "tests/traced_launch.h"

namespace {

namespace fs = std::filesystem;
using mount_test::PrivateMounts;

class BundleStagingTest : public SampleLaunchTest {};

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
TEST_F(BundleStagingTest, UpdateWhileTheClientRuns) {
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
TEST_F(BundleStagingTest, ModesComeFromTheUpdate) {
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
    const int want = mode_of((fs::path(staged) / path).string()) & ~022;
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

// Updates that fail, over a bundle of an earlier launch: a payload damaged near its end (read from
// its copy in /tmp, and in place where /tmp is full), and a launch asked to stop by SIGTERM,
// SIGHUP or SIGINT as it writes the new tree. After each, the earlier bundle, its entries and the
// user's files are byte for byte as they were, the client that ran across it runs on and starts
// again, and nothing is left in /tmp or beside the bundle. A launch that was asked to stop ends by
// that signal, without a notice. A failed first install leaves no bundle folder. The next launch
// updates.
TEST_F(BundleStagingTest, FailedUpdatesLeaveTheEarlierBundle) {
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

}  // namespace
