// background_test.cc -- the background shell commands: how they start, what the tools receive,
// and what a failed fork or shell prints.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"

namespace {

using desktop_test::ChildResult;
using desktop_test::Denial;
using desktop_test::DesktopSandbox;
using desktop_test::exists;
using desktop_test::read_file;
using desktop_test::run_in_child;
using desktop_test::wait_for_records;

class BackgroundTest : public ::testing::Test {
 protected:
  DesktopSandbox sandbox_;
};

// The child runs "/bin/sh" with exactly "-c" and the command line.
TEST_F(BackgroundTest, ShellGetsTheCommandLine) {
  const std::string command = "cat /proc/$$/cmdline >cmdline.out; true";
  const ChildResult r =
      run_in_child([&] { return run_background_command(command); }, sandbox_.root());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(read_file(sandbox_.root() + "/cmdline.out"),
            std::string("/bin/sh\0-c\0", 11) + command + std::string(1, '\0'));
}

// The call returns while its command still waits: here for a line that only the caller, after
// the call, writes into a FIFO. A call that waited would never return (the alarm ends it).
TEST_F(BackgroundTest, ReturnsWithoutWaiting) {
  const std::string fifo = sandbox_.root() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ChildResult r = run_in_child(
      [&] {
        ::alarm(20);
        if (run_background_command("cat fifo >fifo.out") != 0) return 1;
        FILE* writer = std::fopen(fifo.c_str(), "w");
        if (writer == nullptr) return 2;
        std::fputs("written after the call returned\n", writer);
        return std::fclose(writer) == 0 ? 0 : 3;
      },
      sandbox_.root());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(sandbox_.root() + "/fifo.out"), "written after the call returned\n");
}

// Whatever a path holds, the tool receives it unchanged as one argument and nothing of it runs.
// gio's own output is thrown away; xdg-open's reaches the caller's standard output.
TEST_F(BackgroundTest, PathsReachToolsUnchanged) {
  const char* const names[] = {
      "My Apps",
      "say \"hi\"",
      "it's",
      "back\\slash",
      "trailing\\",
      "$HOME",
      "$(touch pwned)",
      "`touch pwned`",
      "a;touch pwned",
      "a|touch pwned",
      "a&touch pwned&",
      "*",
      "~",
      "100%",
      "line\nbreak\ttab",
      "!bang",
      "\\\"$`\\\\",
      "{a,b}",
      "#hash",
      "a>pwned",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const DesktopSandbox sandbox;
    const std::string cwd = sandbox.root() + "/work";
    std::filesystem::create_directory(cwd);
    const std::string path = sandbox.root() + "/" + name + "/corvexiaclientsos";

    const ChildResult r = run_in_child(
        [&] { return trust_desktop_file(path) == 0 && open_bundle_folder(path) == 0 ? 0 : 1; },
        cwd);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "xdg-open wrote on stdout\n");
    EXPECT_EQ(r.errors, "xdg-open wrote on stderr\n");
    EXPECT_EQ(wait_for_records(sandbox.records(), "gio", 1),
              (std::vector<std::vector<std::string>>{
                  {sandbox.tools() + "/gio", "set", path, "metadata::trusted", "true"}}));
    EXPECT_EQ(wait_for_records(sandbox.records(), "xdg-open", 1),
              (std::vector<std::vector<std::string>>{{sandbox.tools() + "/xdg-open", path}}));
    EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "a command ran in " << cwd;
  }
}

// A missing gio still counts as started: the trust command fails on its own, silently.
TEST_F(BackgroundTest, MissingGioIsNoFailure) {
  const ChildResult r = run_in_child(
      [&] {
        ::setenv("PATH", "/nonexistent", 1);
        return trust_desktop_file(sandbox_.root() + "/corvexia.desktop");
      },
      sandbox_.root());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "");
}

// A child whose shell cannot start says so once and ends with status 127; a failed fork is
// the caller's -1. Output written before the call appears once, even in a file, where it is
// buffered when the call forks.
TEST_F(BackgroundTest, FailedForkOrShell) {
  struct Case {
    const char* name;
    int (*call)(const std::string&);
    const char* want_output;
    Denial denial;
    int want_status;
  };
  const auto run = [](const std::string& arg) { return run_background_command("true " + arg); };
  const Case cases[] = {
      {"run_background_command, no shell", run, "before\n[ERROR] execv error\n", Denial::kShell,
       127},
      {"trust_desktop_file, no shell", trust_desktop_file, "before\n[ERROR] execv error\n",
       Denial::kShell, 127},
      {"open_bundle_folder, no shell", open_bundle_folder, "before\n[ERROR] execv error\n",
       Denial::kShell, 127},
      {"run_background_command, no fork", run, "before\n[ERROR] fork error\n", Denial::kFork, 255},
      {"trust_desktop_file, no fork", trust_desktop_file, "before\n[ERROR] fork error\n",
       Denial::kFork, 255},
      {"open_bundle_folder, no fork", open_bundle_folder, "before\n[ERROR] fork error\n",
       Denial::kFork, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox_.root() + "/x";
    const ChildResult r = run_in_child(
        [&] {
          std::fputs("before\n", stdout);
          if (c.call(path) != 0) return -1;
          // Reports the exit status of the child whose shell did not start.
          int status = 0;
          if (::waitpid(-1, &status, 0) < 0 || !WIFEXITED(status)) return 1;
          return WEXITSTATUS(status);
        },
        sandbox_.root(), c.denial);
    if (!r.skip_reason.empty()) GTEST_SKIP() << r.skip_reason;
    EXPECT_EQ(r.exit_status, c.want_status);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_TRUE(wait_for_records(sandbox_.records(), "gio", 1, 0).empty());
    EXPECT_TRUE(wait_for_records(sandbox_.records(), "xdg-open", 1, 0).empty());
  }
}

}  // namespace
