// desktop_sandbox.cc -- sandbox folders, files and denied-system child processes for the
// desktop tests.
// SPDX-License-Identifier: MIT
#include "tests/desktop_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mount_namespace.h"

namespace desktop_test {
namespace {

constexpr int kSkipStatus = 99;  // a child that could not set up its denial
constexpr char kSkipPrefix[] = "SKIP: ";

using Clock = std::chrono::steady_clock;

// Ends the child with `reason` in its output, as a skip.
[[noreturn]] void skip_child_because(const std::string& reason) {
  std::printf("%s%s\n", kSkipPrefix, reason.c_str());
  std::fflush(stdout);
  ::_exit(kSkipStatus);
}

// Ends the child as a skip, with `what` failed and the reason that errno gives.
[[noreturn]] void skip_child(const std::string& what) {
  skip_child_because(what + ": " + std::strerror(errno));
}

// One system call that a seccomp program makes fail with `error`; with `arg` set, only when that
// argument has `flag` set (`when_set`) or clear.
struct DeniedCall {
  int nr;
  int error;
  int arg = -1;
  unsigned flag = 0;
  bool when_set = true;
};

// The calls of this machine that a seccomp program sees.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Installs a seccomp program that denies `calls` and allows everything else.
void deny_calls(const std::vector<DeniedCall>& calls) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const DeniedCall& call : calls) {
    const auto nr = static_cast<unsigned>(call.nr);
    const sock_filter deny =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (call.error & SECCOMP_RET_DATA));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (call.arg < 0) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    } else {
      // The low half of the 64-bit argument (little-endian) holds the flags.
      const auto at = static_cast<unsigned>(
          offsetof(seccomp_data, args) + sizeof(std::uint64_t) * static_cast<unsigned>(call.arg));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
      const std::uint8_t to_deny = 0;  // jump offsets: 0 falls through to the denial
      const std::uint8_t past_deny = 1;
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.flag,
                                 call.when_set ? to_deny : past_deny,
                                 call.when_set ? past_deny : to_deny));
    }
    program.push_back(deny);
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) skip_child("no_new_privs");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) skip_child("seccomp filter");
}

// Makes "/bin/sh" unrunnable for this process and its descendants: a private mount namespace
// in which the shell is covered by a character device, which execve() refuses.
void hide_shell() {
  const std::string why = mount_test::enter_private_mount_namespace();
  if (!why.empty()) skip_child_because(why);
  if (::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
    skip_child("bind-mounting /dev/null over /bin/sh");
  }
}

// Puts a small tmpfs of its own on "/tmp" for this process and its descendants, keeping the top
// folder of the working folder there (the sandbox: the launcher file, HOME, the session bus).
void shrink_tmp() {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string tmp = "/tmp/";
  if (cwd.compare(0, tmp.size(), tmp) != 0) skip_child_because("the working folder is not in /tmp");
  const std::string keep = cwd.substr(0, cwd.find('/', tmp.size()));
  std::string why = mount_test::enter_private_mount_namespace();
  if (why.empty())
    why = mount_test::PrivateMounts::mount_tmpfs_keeping("/tmp", kSmallTmpSize, {keep});
  if (!why.empty()) skip_child_because(why);
}

void apply(Denial denial) {
  switch (denial) {
    case Denial::kNone:
      break;
    case Denial::kFork:
      // fork() fails; clones that share the memory (threads, and the helper task with which
      // the leak checker inspects the process at exit) do not. clone3 says ENOSYS, so that the
      // C library falls back to clone, whose flags a seccomp program can read.
      // (fork, vfork and rmdir are calls of their own on x86-64 only; aarch64 has clone and
      // unlinkat for them.)
      deny_calls({
          {SYS_clone, EAGAIN, 0, CLONE_VM, false},
          {SYS_clone3, ENOSYS},
#ifdef SYS_fork
          {SYS_fork, EAGAIN},
          {SYS_vfork, EAGAIN},
#endif
      });
      break;
    case Denial::kRmdir:
      deny_calls({
#ifdef SYS_rmdir
          {SYS_rmdir, EBUSY},
#endif
          {SYS_unlinkat, EBUSY, 2, AT_REMOVEDIR, true}});
      break;
    case Denial::kShell:
      hide_shell();
      break;
    case Denial::kTmpRoom:
      shrink_tmp();
      break;
  }
}

// Waits for all children of this process, at most until `deadline`.
void reap_until(Clock::time_point deadline) {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return;
    if (pid > 0) continue;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  std::string pattern = base + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders of the tests may have lost their write bit; give it back so they can be emptied.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path, bool* ok) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (ok != nullptr) *ok = false;
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void write_recording_tool(const std::string& path) {
  write_file(path,
             "#!/bin/sh\n"
             "out=\"$RECORD_DIR/${0##*/}.$$\"\n"
             "printf '%s\\0' \"$0\" \"$@\" >\"$out.part\"\n"
             "mv \"$out.part\" \"$out\"\n"
             "echo \"${0##*/} wrote on stdout\"\n"
             "echo \"${0##*/} wrote on stderr\" >&2\n",
             0755);
}

std::vector<std::vector<std::string>> wait_for_records(const std::string& record_dir,
                                                       const std::string& name, std::size_t count,
                                                       int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  std::vector<std::vector<std::string>> records;
  for (;;) {
    records.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(record_dir, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".", 0) != 0 || file.find(".part") != std::string::npos) continue;
      std::vector<std::string> args;
      std::istringstream in(read_file(entry.path().string()));
      for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
      records.push_back(args);
    }
    if (records.size() >= count || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(records.begin(), records.end());
  return records;
}

std::vector<std::string> glib_entry_command(const std::string& probe, const std::string& path,
                                            int* status) {
  ::setenv("CORVEXIA_TEST_PROBE", probe.c_str(), 1);
  ::setenv("CORVEXIA_TEST_PATH", path.c_str(), 1);
  std::string out;
  // In the sanitizer build the probe is instrumented too, and GLib keeps its caches for the life
  // of the process: no leak report for them.
  FILE* pipe = ::popen(
      "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" \"$CORVEXIA_TEST_PROBE\" "
      "\"$CORVEXIA_TEST_PATH\" 2>/dev/null",
      "r");
  ::unsetenv("CORVEXIA_TEST_PROBE");
  ::unsetenv("CORVEXIA_TEST_PATH");
  if (pipe == nullptr) {
    *status = -1;
    return {};
  }
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int wait_status = ::pclose(pipe);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  std::vector<std::string> args;
  for (std::string::size_type start = 0; start < out.size();) {
    const std::string::size_type end = out.find('\0', start);
    args.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return args;
}

std::vector<std::string> folder_events(int watch) {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_ISDIR) != 0) {
        events.push_back(std::string((event->mask & IN_CREATE) != 0 ? "create " : "delete ") +
                         event->name);
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  return events;
}

DesktopSandbox::DesktopSandbox() {
  write_file(home() + "/.config/user-dirs.dirs",
             "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n");
  std::filesystem::create_directories(desktop());
  std::filesystem::create_directories(records());
  write_recording_tool(tools() + "/gio");
  write_recording_tool(tools() + "/xdg-open");
  write_recording_tool(tools() + "/update-desktop-database");
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home() + "/.config").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");  // the menu entry goes below HOME
  ::setenv("RECORD_DIR", records().c_str(), 1);
  ::setenv("PATH", (tools() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

std::string DesktopSandbox::make_bundle(const std::string& folder,
                                        const std::string& entry_template) const {
  std::string bundle = root() + "/" + folder + "/corvexiaclientsos";
  write_file(bundle + "/corvexia.desktop", entry_template, 0664);
  write_recording_tool(bundle + "/bin/corvexiaclientsos");
  write_recording_tool(bundle + "/bin/corvexiaclient_desktop");
  write_file(bundle + "/res/icon/corvexia_client.png", "\x89PNG\r\n\x1a\n");
  return bundle;
}

ChildResult run_in_child(const std::function<int()>& body, const std::string& cwd, Denial denial,
                         int settle_s) {
  ChildResult result;
  char out_path[] = "/tmp/corvexia-out-XXXXXX";
  char err_path[] = "/tmp/corvexia-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return result;
  }
  std::fflush(nullptr);
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (keeper == 0) {
    // The keeper adopts every orphan of the body's process tree and waits for them, so that the
    // output is complete (background commands write into it too) when the keeper ends.
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(out_fd);
    ::close(err_fd);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t worker = ::fork();
    if (worker < 0) ::_exit(kSkipStatus);
    if (worker == 0) {
      if (::chdir(cwd.c_str()) != 0) skip_child("chdir " + cwd);
      apply(denial);
      const int rc = body();
      std::fflush(nullptr);
      ::_exit(rc & 0xff);
    }
    int status = 0;
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    reap_until(Clock::now() + std::chrono::seconds(settle_s));
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  result.output = read_file(out_path);
  result.errors = read_file(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.exit_status == kSkipStatus && result.output.rfind(kSkipPrefix, 0) == 0) {
    result.skip_reason = result.output.substr(sizeof(kSkipPrefix) - 1);
  }
  return result;
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void reap_children(int timeout_s) { reap_until(Clock::now() + std::chrono::seconds(timeout_s)); }

}  // namespace desktop_test
