// launcher_files.cc -- test fixtures for launcher files: bundles, payloads, processes, /tmp names.
// SPDX-License-Identifier: MIT
#include "tests/launcher_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"
#include "entry_format/entry_actions.h"
#include "entry_format/entry_format.h"
#include "fileio/file_io.h"
#include "packaging/elf_image.h"
#include "packaging/gzip_writer.h"
#include "tests/private_tmp.h"
#include "translations/translations.h"
#include "untar/blocked_gzip_format.h"
#include "untar/tar_format.h"

namespace {

// Both run_process and finish_process give a process this long. After that it is killed with
// SIGKILL and the test is marked as failed, so a hanging launcher can't block the whole test
// program.
constexpr auto kProcessTimeout = std::chrono::seconds(60);
constexpr char kTempArchivePrefix[] = "/tmp/corvexialite_";
// Numbers in temporary names run from 0 to 999999; temp_archive_names takes both the draw and the
// steps after it modulo this value.
constexpr int kTempNameRange = 1000000;
constexpr unsigned char kGzipNameFlag = 0x08;  // FNAME in the gzip header's flag byte
constexpr std::size_t kGzipFlagOffset = 3;
constexpr std::size_t kGzipHeaderSize = 10;

namespace fs = std::filesystem;

// The environments in this file are built from nothing, not inherited, so sanitizer options set
// for the test program reach its children only by way of this list.
const char* const kPassedVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Every program that links these fixtures runs its tests in a "/tmp" of its own.
[[maybe_unused]] ::testing::Environment* const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(make_private_tmp());

// The emulator and its arguments, as CMake lists them ("qemu-aarch64" or "a;b"); empty in a
// build for this machine.
constexpr char kEmulator[] = LAUNCHER_EMULATOR;

// Splits the list at its semicolons and drops empty pieces. For "a;b" the first round takes "a"
// and moves start to 2; the second finds no semicolon, takes "b" up to the end and moves start
// past the size, which ends the loop. An empty list gives no words, which under_emulator reads as
// a native build.
std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  const std::string list = kEmulator;
  for (std::string::size_type start = 0; start < list.size();) {
    std::string::size_type end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) words.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The whole of the file `path`, or "" when it can't be read.
std::string read_text(const std::string& path) {
  // A file that can't be opened yields no characters, so this returns "" without failing the test,
  // unlike read_file. wait_until_running needs that, since the process it looks at may already be
  // gone.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ELF machine of the file `path`; 0 when it is none or can't be read.
std::uint16_t machine_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint16_t machine = 0;
  if (!fd.valid() || read_elf_machine(fd.get(), &machine) != 1) return 0;
  return machine;
}

// A variable that is not set is left out altogether rather than passed on as an empty one.
void add_passed_variables(std::vector<std::string>* env) {
  for (const char* name : kPassedVariables) {
    if (const char* value = std::getenv(name)) env->push_back(std::string(name) + "=" + value);
  }
}

}  // namespace

TempDir::TempDir() {
  // An empty TMPDIR counts as unset; otherwise the folder would be asked for directly below the
  // root.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/launcher_test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a folder " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

// Removes the folder with all that a test left in it. The error code overload keeps a failed
// removal from throwing out of a destructor, and its result is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool under_emulator() { return !emulator_command().empty(); }

// Puts the emulator's command before argv only when the file argv[0] has the same ELF machine as
// this test program. Programs of another machine, such as the host's own /bin/sh, and scripts, for
// which machine_of gives 0, come back unchanged. argv[0] has to be a path, because it is opened as
// a file and not searched for in PATH.
std::vector<std::string> emulated(const std::vector<std::string>& argv) {
  // This test program is itself a program of the build's machine, under the emulator too.
  static const std::uint16_t own_machine = machine_of("/proc/self/exe");
  std::vector<std::string> command = emulator_command();
  if (command.empty() || argv.empty() || machine_of(argv[0]) != own_machine) return argv;
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Between fork and exec the child still shows the test program as its executable, so a match with
// `program` proves that the exec has happened. The path must be the resolved one that the kernel
// reports, without symbolic links. Under the emulator a line of the memory map has to end in the
// whole path: the space before it and the newline after it keep "/a/run" from matching
// "/a/run.old". Gives up after 500 tries 10 ms apart, about five seconds.
bool wait_until_running(pid_t pid, const std::string& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (!under_emulator() && fs::read_symlink(proc + "/exe", ec) == program) return true;
    // The emulator maps the program's segments from its file, as the kernel would.
    if (under_emulator() &&
        (read_text(proc + "/maps") + "\n").find(" " + program + "\n") != std::string::npos) {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

// The result only points into `strings`, which must therefore outlive it and stay unchanged until
// the exec. The null pointer at the end is what execve takes as the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

// Starts `argv` (under the emulator, where there is one) with `env`, in `cwd` unless it is empty,
// standard input from /dev/null and its outputs on `out_fd` and `err_fd`, which this process then
// closes. With `stopped`, the child stops itself (SIGSTOP) before the exec. Returns its pid; -1
// after fork failed (the descriptors are closed all the same).
pid_t spawn_with_outputs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, int out_fd, int err_fd, bool stopped) {
  // The command and both pointer arrays are built before the fork, so that the child has only
  // system calls to make before its exec. `command` needs a name of its own because `args` points
  // into its strings.
  const std::vector<std::string> command = emulated(argv);
  std::vector<char*> args = c_strings(command);
  std::vector<char*> envp = c_strings(env);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copies that dup2 makes do not inherit close-on-exec, so descriptors 0, 1 and 2 survive
    // the exec, while the pipe ends opened with O_CLOEXEC close by themselves.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // A child that can't enter `cwd` ends with 126, and one whose exec fails with 127. The caller
    // sees these as ordinary exit statuses, so a test that gets one of them should suspect the
    // start and not only the program.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The child stays here until someone sends SIGCONT; a caller that asks for `stopped` has to do
    // so, as run_slowed does.
    if (stopped) ::raise(SIGSTOP);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  return pid;
}

}  // namespace

// Collects both outputs side by side with poll, so a program that fills one pipe is never stuck
// while this process waits on the other. Reading goes on until both pipes reach their end, which
// means that a background process still holding an output prolongs the call, up to the deadline.
// Only then is the program itself waited for.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // The write ends are closed in this process by the call. Had they stayed open here, the reads
  // below would never see the end of either pipe.
  const pid_t pid = spawn_with_outputs(argv, env, cwd, out_pipe[1], err_pipe[1], false);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    // The time left is worked out anew each round, so a program that keeps printing can't push the
    // deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, which is why -1 can mark a finished output. Any event
      // counts, not just POLLIN: a writer that closes without more data shows up as a hang-up, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Something is still open here only when the loop was left early, after the timeout or a poll
  // error.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << argv[0] << " did not end within a minute";
  // Follows the shell's convention for a program ended by a signal: SIGKILL, number 9, gives 137.
  // A timeout therefore shows as 137 besides the recorded failure.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Lets the program run for about 5 ms and then holds it for about 95 ms, over and over, so that it
// takes some twenty times as long and a test can look at states which otherwise pass too quickly.
// In two minutes that leaves it roughly 1200 turns, or six seconds of running. The signals go to
// the program alone; processes it has started keep their full speed. `while_stopped` is called
// once in each pause.
ProcessResult run_slowed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, ErrorOutput errors,
                         const std::function<void()>& while_stopped) {
  constexpr auto kRun = std::chrono::milliseconds(5);
  constexpr auto kPause = std::chrono::milliseconds(95);
  constexpr auto kSlowedTimeout = std::chrono::minutes(2);
  ProcessResult result;
  int out_pipe[2];
  // openpty puts its controlling side at index 0 and the terminal at index 1, the same order as a
  // pipe's ends, so the code after this need not know which of the two it has.
  int err_fds[2];  // read end, write end
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (errors == ErrorOutput::kTerminal) {
    if (::openpty(&err_fds[0], &err_fds[1], nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return result;
    }
    // Raw mode switches off the terminal's output processing. Without it each newline would arrive
    // as a carriage return and a newline, and the captured text would differ from what the program
    // wrote.
    termios raw{};
    ::tcgetattr(err_fds[1], &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(err_fds[1], TCSANOW, &raw);
    ::fcntl(err_fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err_fds[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // Stopped before the exec: the slowing starts with the program's first instruction.
  const pid_t pid = spawn_with_outputs(argv, env, cwd, out_pipe[1], err_fds[1], true);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_fds[0]);
    return result;
  }
  int status = 0;
  // WUNTRACED makes waitpid return at the child's own SIGSTOP. Waiting for it here ensures that
  // the first SIGCONT of the loop can't arrive before the child has stopped.
  while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }

  // Reads what is there on both outputs, waiting up to `wait`; true while either is open. A
  // terminal whose last writer is gone reads as EIO.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto drain = [&](std::chrono::milliseconds wait) {
    // With both outputs closed there is nothing to poll, so the time is slept away instead. The
    // pause loop relies on that; it would spin at full speed otherwise.
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      std::this_thread::sleep_for(wait);
      return false;
    }
    if (::poll(fds, 2, static_cast<int>(wait.count())) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    return fds[0].fd >= 0 || fds[1].fd >= 0;
  };

  const auto deadline = std::chrono::steady_clock::now() + kSlowedTimeout;
  bool ended = false;
  bool killed = false;
  while (!ended) {
    // Past the deadline SIGKILL is sent in every round until waitpid reports the end. It takes
    // effect on a stopped process too.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(kRun);
    ::kill(pid, SIGSTOP);
    // The end of the pause is fixed before the callback runs, so the callback's time counts
    // towards the 95 ms. A callback that takes longer stretches the pause, and that round then
    // reads no output.
    const auto pause_end = std::chrono::steady_clock::now() + kPause;
    if (while_stopped) while_stopped();
    for (auto now = std::chrono::steady_clock::now(); now < pause_end;
         now = std::chrono::steady_clock::now()) {
      drain(std::chrono::duration_cast<std::chrono::milliseconds>(pause_end - now));
    }
    // Without WUNTRACED a program that is merely stopped gives 0, so the loop ends only at a real
    // exit or a wait error. An ended program keeps its pid until this call collects it, so the
    // signals sent earlier in the round can't hit an unrelated process.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    ended = done == pid || (done < 0 && errno != EINTR);
  }
  // What the launch started in the background may hold the outputs a little longer.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < settle && drain(std::chrono::milliseconds(100))) {
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (killed) ADD_FAILURE() << argv[0] << " did not end within two minutes, slowed";
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A megabyte is 1000000 bytes here, so 3 asks for 3000000. The count and the path travel as $1 and
// $2, with "sh" filling $0, so the shell never parses special characters in the path. Random bytes
// hardly compress, which keeps an archive of the file about as large as the file.
void write_random_file(const std::string& path, std::size_t megabytes) {
  const ProcessResult made = run_process({"/bin/sh", "-c", "head -c \"$1\" /dev/urandom >\"$2\"",
                                          "sh", std::to_string(megabytes * 1000000), path},
                                         {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(made.status, 0) << made.err;
}

// Packs the sample bundle together with a large random file. `work` is created when needed but
// must not hold a bundle folder yet, since the copy reports an error for files that already exist.
std::string large_launcher(const std::string& work, std::size_t megabytes) {
  const std::string bundle = work + "/corvexiaclientsos";
  std::error_code ec;
  fs::create_directories(work, ec);
  // The copy sets the error code afresh, so a folder that could not be created just before shows
  // up as a failed copy.
  fs::copy(SAMPLE_BUNDLE_DIR, bundle, fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << ec.message();
  write_random_file(bundle + "/" + kFillerName, megabytes);
  std::string launcher = work + "/corvexia-large.run";
  const ProcessResult packed = run_mklauncher({"-q", "-l", "1", bundle, launcher});
  EXPECT_EQ(packed.status, 0) << packed.err;
  fs::remove_all(bundle, ec);  // only the launcher file is needed
  return launcher;
}

// Returns as soon as the child has been forked, perhaps before its exec; wait_until_running can
// bridge that gap. The outputs go to files rather than pipes, so the child never waits for a
// reader and a test may leave it alone, stop it or kill it. finish_process has to follow, to
// collect the child and its output.
StartedProcess start_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             const std::string& log_prefix) {
  StartedProcess process;
  process.out_path = log_prefix + ".out";
  process.err_path = log_prefix + ".err";
  const std::vector<std::string> command = emulated(argv);
  std::vector<char*> args = c_strings(command);
  std::vector<char*> envp = c_strings(env);

  std::fflush(nullptr);
  process.pid = ::fork();
  if (process.pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(process.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(process.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 125 stands for an output file or /dev/null that could not be opened, apart from 126
    // for the folder and 127 for the exec.
    if (null_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(125);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (process.pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return process;
}

// Polls every millisecond for the end of a process from start_process, and kills it after the
// timeout. The log files are read only after that, so they hold all that the process itself wrote.
ProcessResult finish_process(const StartedProcess& process) {
  ProcessResult result;
  // A failed fork leaves -1 in the pid, and both waitpid and kill would take that as a wildcard
  // for many processes instead of one.
  if (process.pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(process.pid, &status, WNOHANG);
    if (done == process.pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << process.pid << " did not end within a minute";
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, &status, 0);
      break;
    }
    ::usleep(1000);
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(process.out_path);
  result.err = read_file(process.err_path);
  return result;
}

// Leaves out the caller's locale, home and other settings, so that a tool's behaviour does not
// depend on who runs the tests.
std::vector<std::string> tool_environment() {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  add_passed_variables(&env);
  return env;
}

ProcessResult run_mklauncher(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {MKLAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = tool_environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return run_process(argv, env);
}

// Builds a home with a desktop folder that is named in the user's XDG settings, plus an
// environment that points at both. "$HOME" goes into the settings file literally, for its reader
// to expand.
LaunchSandbox::LaunchSandbox(const std::string& root) {
  home = root + "/home";
  desktop = home + "/Desktop";
  const std::string stubs = root + "/stubs";
  std::error_code ec;
  fs::create_directories(desktop, ec);
  write_file(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  // The launch starts these in the background; here they do nothing, as a desktop that has
  // already done its work.
  for (const char* tool : {"gio", "xdg-open"}) {
    write_file(stubs + "/" + tool, "#!/bin/sh\nexit 0\n", 0755);
  }
  env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
         "PATH=" + stubs + ":/usr/local/bin:/usr/bin:/bin"};
  add_passed_variables(&env);
}

// The order matters: the watch must exist before the launcher starts, so that archives already in
// /tmp are not blamed on it, and is asked once the launcher has ended. When the function returns,
// the watch's destructor deletes what was left, so `left_archives` names files that are then gone.
// An empty `cwd` means the sandbox's home.
LaunchResult launch(const std::string& launcher, const LaunchSandbox& sandbox,
                    const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                    const std::string& cwd) {
  std::vector<std::string> argv = {launcher};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = sandbox.env;
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  LaunchResult result;
  TempArchiveWatch watch;
  result.process = run_process(argv, env, cwd.empty() ? sandbox.home : cwd);
  result.left_archives = watch.new_archives();
  return result;
}

// A path that can't be resolved fails the test but is returned as it came, so the caller still has
// something to go on with.
std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    ADD_FAILURE() << "cannot resolve " << path << ": " << std::strerror(errno);
    return path;
  }
  std::string result = resolved;
  std::free(resolved);
  return result;
}

// Works out what a filled desktop entry should look like once the launch has added its actions.
// "Remove" is there for every bundle, while "go back" depends on the record file in the folder of
// the previous version, so the bundle must already be in its final state on disk when this is
// called.
std::string with_launch_actions(const std::string& filled, const std::string& bundle) {
  std::vector<std::pair<std::string, std::string>> names = translations_of("Remove {product}");
  // The translations come with the {product} placeholder still in them, so each one has to be
  // filled separately.
  for (auto& name : names) name.second = fill_placeholders(name.second, {{"product", "Corvexia"}});
  const std::string program = exec_argument_text("Exec=", 5, bundle + "/" + kManageProgram);
  std::vector<DesktopAction> actions = {
      {"corvexia-remove", "Remove Corvexia", names, program + " remove"}};
  // Where an update kept the version it replaced.
  if (fs::is_regular_file(bundle + "/" + kPreviousFolder + "/" + kRecordFile)) {
    const char* const go_back = "Go back to the previous version";
    actions.push_back(
        {"corvexia-go-back", go_back, translations_of(go_back), program + " go-back"});
  }
  return with_desktop_actions(filled, {"corvexia-remove", "corvexia-go-back"}, actions);
}

// Compares the two trees in both directions: the first loop finds entries that are absent or
// different, the second those that only the unpacked tree has. For kFilled the source's template
// is first brought to the form it should have after a launch, so the entry is also compared byte
// for byte.
void expect_unpacked_bundle(const std::string& bundle, const std::string& unpacked,
                            TemplateState state) {
  if (!fs::is_directory(unpacked)) {
    ADD_FAILURE() << "no bundle folder " << unpacked;
    return;
  }
  std::map<std::string, std::string> want = read_tree(bundle);
  if (state == TemplateState::kFilled) {
    std::string& text = want["corvexia.desktop"];
    for (const auto& [placeholder, path] :
         {std::pair<std::string, std::string>{"[PATH_TO_BIN]", "/bin/corvexiaclientsos"},
          std::pair<std::string, std::string>{"[PATH_TO_ICON]", "/res/icon/corvexia_client.png"}}) {
      // Only the first occurrence of each placeholder is replaced. With the bundle at
      // "/a/corvexiaclientsos", "Exec=[PATH_TO_BIN]" becomes
      // "Exec=/a/corvexiaclientsos/bin/corvexiaclientsos".
      const std::string::size_type at = text.find(placeholder);
      if (at != std::string::npos) text.replace(at, placeholder.size(), unpacked + path);
    }
    text = with_launch_actions(text, unpacked);
  }
  const std::map<std::string, std::string> got = read_tree(unpacked);
  for (const auto& [path, data] : want) {
    const auto found = got.find(path);
    if (found == got.end()) {
      ADD_FAILURE() << unpacked << " lacks " << path;
    } else if (found->second != data) {
      // The contents are printed only when the expected file is shorter than 2000 bytes, which
      // suits the desktop entry and keeps whole programs and images out of the test log.
      ADD_FAILURE() << unpacked << "/" << path << " differs from " << bundle << "/" << path
                    << (data.size() < 2000 ? "\nwant:\n" + data + "\ngot:\n" + found->second
                                           : std::string());
    }
  }
  for (const auto& item : got) {
    if (want.count(item.first) == 0) ADD_FAILURE() << unpacked << " holds more: " << item.first;
  }
}

// An unreadable file fails the test and gives "", which a caller can't tell from an empty file by
// the result alone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing by hand writes out what is still buffered, so that an error such as a full disk is
    // seen by the check after it. It also matters for programs: Linux refuses to execute a file
    // that is still open for writing.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  // The mode is set explicitly because the one a new file starts with depends on the umask, and an
  // existing file keeps its old one.
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path;
}

std::string small_template() {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Small Client\n"
         "Exec=[PATH_TO_BIN]\n"
         "Icon=[PATH_TO_ICON]\n"
         "Terminal=false\n"
         "Categories=Network;\n";
}

namespace {

// The files of the small bundle: relative path, contents, mode.
struct SmallFile {
  std::string path;
  std::string data;
  mode_t mode;
};

// The one list behind both make_small_bundle and small_bundle_entries, so the folder on disk and
// the archive members have the same files and contents.
std::vector<SmallFile> small_files() {
  return {
      {"corvexia.desktop", small_template(), 0644},
      {"bin/corvexiaclientsos", "#!/bin/sh\necho small client started\n", 0755},
      {"bin/corvexiaclient_desktop", "#!/bin/sh\necho small companion\n", 0755},
      {"res/icon/corvexia_client.png",
       read_file(std::string(SAMPLE_SOURCE_DIR) + "/res/icon/corvexia_client.png"), 0644},
      {"res/skin/skin.skin", "[window]\nbackground=#2070a0\n", 0644},
      {"README", "Start bin/corvexiaclientsos.\n", 0644},
  };
}

}  // namespace

void make_small_bundle(const std::string& dir) {
  for (const SmallFile& file : small_files())
    write_file(dir + "/" + file.path, file.data, file.mode);
  std::error_code ec;
  // No file of the list lies in "log", so the empty folder has to be made on its own.
  fs::create_directories(dir + "/log", ec);
}

// Lists the small bundle as tar members in sorted order. The map keeps each folder once, however
// many files ask for it, and puts it before its contents, because "res/" is a prefix of
// "res/icon/" and sorts ahead of it.
std::vector<TarEntry> small_bundle_entries() {
  const std::string prefix = "./corvexiaclientsos/";
  std::map<std::string, TarEntry> sorted;
  auto add_folder = [&](const std::string& name) {
    TarEntry entry;
    entry.member = TarMember{prefix + name, TarKind::kFolder, 0775, 0, 0, "", {}};
    sorted[entry.member.name] = entry;
  };
  add_folder("");
  add_folder("log/");
  for (const SmallFile& file : small_files()) {
    std::string::size_type slash = 0;
    // Adds every parent folder of the file. For "res/icon/corvexia_client.png" the slash at 3
    // gives "res/", the one at 8 gives "res/icon/", and then there is none left. The increment
    // does two jobs: it takes the slash into the name and moves the next search past it.
    while ((slash = file.path.find('/', slash)) != std::string::npos) {
      add_folder(file.path.substr(0, ++slash));
    }
    TarEntry entry;
    // The archive's modes differ from those on disk: 0755 becomes 0775 and 0644 becomes 0664,
    // chosen by whether any execute bit is set.
    entry.member = TarMember{prefix + file.path,
                             TarKind::kFile,
                             (file.mode & 0111) != 0 ? 0775u : 0664u,
                             file.data.size(),
                             0,
                             "",
                             {}};
    entry.data = file.data;
    sorted[entry.member.name] = entry;
  }
  std::vector<TarEntry> entries;
  entries.reserve(sorted.size());
  for (auto& item : sorted) entries.push_back(item.second);
  return entries;
}

// Maps each path relative to `dir` to the file's contents, or to "<dir>" for a folder, so empty
// folders take part in a comparison too. The folder that the launcher keeps for itself inside a
// bundle is left out with all it holds; otherwise an unpacked bundle would never equal its source.
std::map<std::string, std::string> read_tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_launcher_own_folder(it->path().string())) {
      // Has to be called before the iterator moves on: `continue` alone would skip the folder's
      // entry but still descend into it.
      it.disable_recursion_pending();
      continue;
    }
    const std::string relative = fs::relative(it->path(), dir, ec).string();
    tree[relative] = it->is_directory(ec) ? "<dir>" : read_file(it->path().string());
  }
  if (ec) ADD_FAILURE() << "cannot read the tree " << dir << ": " << ec.message();
  return tree;
}

// Judges by names alone, without touching the disk. Only a folder directly inside the bundle
// folder counts; one of the same name deeper down is treated as part of the bundle.
bool is_launcher_own_folder(const std::string& path) {
  const fs::path p(path);
  return p.filename() == kLauncherFolder && p.parent_path().filename() == kBundleFolder;
}

// The payload is whatever follows the ELF image. With an image of 1000 bytes in a file of 1500,
// the last 500 are returned.
std::string payload_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return std::string();
  }
  ElfImageLayout layout;
  std::string reason;
  if (read_elf_image_layout(fd.get(), static_cast<std::uint64_t>(info.st_size), &layout, &reason) !=
      0) {
    ADD_FAILURE() << path << ": " << reason;
    return std::string();
  }
  return read_file(path).substr(static_cast<std::size_t>(layout.image_size));
}

// Joins an image and a payload into a launcher file and writes the payload's length into the
// image's record. A test can pass another number as `record` to get a launcher whose record
// disagrees with its payload.
void write_launcher_file(const std::string& path, const std::string& image_path,
                         const std::string& payload, std::optional<std::uint64_t> record) {
  std::string image = read_file(image_path);
  UniqueFd fd(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  ElfImageLayout layout;
  std::string reason;
  if (read_elf_image_layout(fd.get(), image.size(), &layout, &reason) != 0) {
    ADD_FAILURE() << image_path << ": " << reason;
    return;
  }
  unsigned char bytes[kRecordSize];
  encode_record(record.value_or(payload.size()), bytes);
  // Overwrites exactly kRecordSize bytes with as many, so the image keeps its length and the
  // payload still starts where the layout says the image ends.
  image.replace(static_cast<std::size_t>(layout.record_offset), kRecordSize,
                reinterpret_cast<const char*>(bytes), kRecordSize);
  write_file(path, image + payload, 0755);
}

// A newline at the very end adds no empty line, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Packs a changed copy of the sample bundle with the system's tar and gzip instead of
// run_mklauncher. `change` gets the path of the copy before it is packed. The stage is cleared at
// the start, so the same `work` can be used again, and is left in place afterwards for a test to
// compare with.
std::string hand_packed_launcher(const std::string& work,
                                 const std::function<void(const std::string&)>& change) {
  const std::string stage = work + "/stage";
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  fs::copy(SAMPLE_BUNDLE_DIR, stage + "/corvexiaclientsos", fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << "cannot copy the sample bundle: " << ec.message();
  change(stage + "/corvexiaclientsos");
  const std::string payload = work + "/payload.tar.gz";
  const ProcessResult packed = run_process(
      {"/bin/sh", "-c", "tar --format=gnu -C \"$1\" -cf - ./corvexiaclientsos | gzip -n >\"$2\"",
       "sh", stage, payload},
      tool_environment());
  EXPECT_EQ(packed.status, 0) << packed.err;
  std::string launcher = work + "/corvexia-hand.run";
  write_launcher_file(launcher, LAUNCHER_IMAGE, read_file(payload));
  return launcher;
}

// Lengthens a gzip member to exactly `size` bytes by giving it a file name, which does not alter
// the data it unpacks to. From 100 bytes to 110 it adds nine letters and the closing zero. The
// member needs at least two bytes of growth, and a flag byte of 0, because other optional fields
// could otherwise stand where the name goes.
std::string with_gzip_name(const std::string& member, std::size_t size) {
  if (member.size() < kGzipHeaderSize || member[kGzipFlagOffset] != 0 || size < member.size() + 2) {
    ADD_FAILURE() << "cannot give a name to a gzip member of " << member.size() << " bytes to make "
                  << size;
    return member;
  }
  std::string named = member;
  named[kGzipFlagOffset] = static_cast<char>(kGzipNameFlag);
  // The name: at least one byte, then its terminating zero byte.
  named.insert(kGzipHeaderSize, std::string(size - member.size() - 1, 'x') + '\0');
  return named;
}

// Writes the members in the order given, without sorting or checking them. The size in a header
// comes from the member's own field and the bytes from `data`, so the caller has to keep the two
// in step. A member whose header can't be made is left out together with its data.
std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& entry : entries) {
    if (append_tar_headers(entry.member, &tar) != 0) {
      ADD_FAILURE() << "no header for " << entry.member.name;
      continue;
    }
    // A nonzero type replaces the one just written, which allows kinds of members that TarKind
    // does not offer. The checksum covers the type byte, so it must be computed again afterwards.
    if (entry.type != 0) {
      // The last block is the member's own header: a pax header before it keeps its type.
      auto* header = reinterpret_cast<unsigned char*>(tar.data() + tar.size() - tar::kBlockSize);
      header[tar::kTypeFlag.offset] = static_cast<unsigned char>(entry.type);
      tar::format_checksum(header);
    }
    tar += entry.data;
    // Tar data fill whole 512-byte blocks: 700 bytes of data are followed by 324 zero bytes, and
    // the next header starts at a block boundary.
    tar.append(tar::block_padding(entry.data.size()), '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  tar.append(2 * tar::kBlockSize, '\0');
  return tar;
}

// Compresses in a single call. That works because deflateBound, asked after the stream is set up,
// gives room enough for the worst case including the gzip wrapper; the surplus is cut off at the
// end. zlib counts the input in an unsigned int, so `data` must stay below 4 GiB.
std::string gzip(const std::string& data) {
  z_stream stream{};
  constexpr int kGzipWindowBits = 15 + 16;  // +16: a gzip wrapper, not zlib's
  constexpr int kMemLevel = 8;              // zlib's default
  if (deflateInit2(&stream, 6, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "gzip failed to start";
    return "";
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "gzip failed";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Gathers in memory what the writer hands to its callback. finish has to follow write before the
// result is complete, and a nonzero return from either fails the test.
std::string blocked_payload(const std::string& data, std::uint32_t piece_size, unsigned threads) {
  std::string out;
  GzipWriter writer(6, threads, piece_size, [&](const unsigned char* bytes, std::size_t size) {
    out.append(reinterpret_cast<const char*>(bytes), size);
    return 0;
  });
  if (writer.write(data.data(), data.size()) != 0 || writer.finish() != 0) {
    ADD_FAILURE() << "blocked gzip failed";
  }
  return out;
}

// Finds the members by hopping from header to header along the lengths they state, without
// unpacking anything, and returns their offsets and lengths. At the first header that makes no
// sense it fails the test and returns those found so far.
std::vector<std::pair<std::size_t, std::size_t>> blocked_members(const std::string& payload) {
  namespace bg = blocked_gzip;
  std::vector<std::pair<std::size_t, std::size_t>> members;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < bg::kHeaderSize ||
        !bg::is_member_header(bytes + at, bg::kHeaderSize)) {
      ADD_FAILURE() << "no member header at " << at;
      break;
    }
    const std::size_t length = bg::get_le32(bytes + at + bg::kMemberLength.offset);
    // The lower bound keeps a stated length of 0 from holding the walk in place. The upper one is
    // compared with the bytes left, so no sum can overflow.
    if (length < bg::kMinMemberLength || length > payload.size() - at) {
      ADD_FAILURE() << "the member at " << at << " states " << length << " bytes";
      break;
    }
    members.emplace_back(at, length);
    at += length;
  }
  return members;
}

// Makes one damaged payload per case from a copy of `good`, each with a name and the message text
// expected for it. Three members are needed so that the first, the second and the last are
// different ones and the second has a neighbour on either side.
std::vector<BrokenBlockedPayload> broken_blocked_payloads(const std::string& good) {
  namespace bg = blocked_gzip;
  const auto members = blocked_members(good);
  if (members.size() < 3) {
    ADD_FAILURE() << "the payload has " << members.size() << " members; the cases need three";
    return {};
  }
  const auto [first, first_length] = members[0];
  const auto [second, second_length] = members[1];
  const auto [last, last_length] = members.back();
  const std::uint32_t piece =
      bg::get_le32(reinterpret_cast<const unsigned char*>(good.data()) + bg::kPieceSize.offset);
  // This helper and the next take their bytes by value, so each case starts from the undamaged
  // payload and the damage never adds up across cases.
  auto put = [](std::string bytes, std::size_t at, std::uint32_t value) {
    unsigned char le[4];
    bg::put_le32(le, value);
    bytes.replace(at, 4, reinterpret_cast<const char*>(le), 4);
    return bytes;
  };
  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    return bytes;
  };
  // A gzip trailer is eight bytes, the CRC and then the size. For a member at 100 that is 50 bytes
  // long, the trailer starts at 142 and its size field at 146.
  auto trailer_size_at = [](std::size_t member, std::size_t length) {
    return member + length - bg::kTrailerSize + bg::kTrailerIsize.offset;
  };
  // Member 1 with a zero byte between its deflate data and its trailer, its length told.
  std::string early_end = good;
  early_end.insert(first + first_length - bg::kTrailerSize, 1, '\0');
  // The stated length has to grow with the inserted byte; otherwise the reader would look for
  // member 2 one byte too early and fail for a different reason than the one tested. The header
  // lies before the insertion, so its offset still holds.
  early_end = put(early_end, first + bg::kMemberLength.offset,
                  static_cast<std::uint32_t>(first_length + 1));

  // Member 1 with its trailer twice: a reader that takes the trailer right after the deflate
  // data finds a good one, and must still see that the member goes on.
  std::string trailer_twice = good;
  trailer_twice.insert(first + first_length - bg::kTrailerSize,
                       good.substr(first + first_length - bg::kTrailerSize, bg::kTrailerSize));
  trailer_twice = put(trailer_twice, first + bg::kMemberLength.offset,
                      static_cast<std::uint32_t>(first_length + bg::kTrailerSize));

  const std::string second_name = "member 2 of the payload";
  return {
      {"member length past the end of the file",
       put(good, last + bg::kMemberLength.offset, static_cast<std::uint32_t>(last_length + 1)),
       "the payload is cut short inside member " + std::to_string(members.size())},
      {"member length past what its piece allows",
       put(good, first + bg::kMemberLength.offset,
           static_cast<std::uint32_t>(bg::max_member_length(piece) + 1)),
       "member 1 of the payload states a length of"},
      {"member length below the shortest member",
       put(good, first + bg::kMemberLength.offset, bg::kMinMemberLength - 1),
       "member 1 of the payload states a length of"},
      {"member length one byte long",
       put(good, first + bg::kMemberLength.offset, static_cast<std::uint32_t>(first_length + 1)),
       "member 1 of the payload"},
      {"size above the piece size", put(good, trailer_size_at(first, first_length), piece + 1),
       "its trailer says " + std::to_string(piece + 1) + " bytes, more than its piece size"},
      // A full member whose trailer says less is taken for the last member, which the
      // members after it then follow.
      {"size that disagrees in a full member",
       put(good, trailer_size_at(first, first_length), piece - 1),
       "bytes follow the payload's last member (member 1 of the payload, the first that holds "
       "less than a whole piece)"},
      {"size that disagrees in the last member",
       put(good, trailer_size_at(last, last_length),
           bg::get_le32(reinterpret_cast<const unsigned char*>(good.data()) +
                        trailer_size_at(last, last_length)) +
               1),
       "its trailer says"},
      {"bad CRC", flip(good, second + second_length - bg::kTrailerSize),
       second_name + " fails its CRC check"},
      {"damaged deflate data", flip(good, second + bg::kHeaderSize + second_length / 2),
       second_name},
      {"deflate data that end before the trailer", early_end,
       "the deflate data of member 1 of the payload end 1 bytes before its trailer"},
      {"trailer twice", trailer_twice,
       "the deflate data of member 1 of the payload end 8 bytes before its trailer"},
      {"piece size that changes", put(good, second + bg::kPieceSize.offset, 2 * piece),
       second_name + " states a piece size of " + std::to_string(2 * piece) +
           " bytes, member 1 of " + std::to_string(piece)},
      {"piece size above the limit",
       put(good, first + bg::kPieceSize.offset, bg::kMaxPieceSize + 1), "the launcher takes 1 to"},
      {"piece size 0", put(good, first + bg::kPieceSize.offset, 0), "the launcher takes 1 to"},
      {"garbage between members", good.substr(0, second) + "garbage" + good.substr(second),
       "bytes after member 1 of the payload are not a member of it"},
      {"garbage after the last member", good + "garbage",
       "7 bytes follow the payload's last member"},
      {"a plain gzip member after the last member", good + gzip("more"),
       "bytes follow the payload's last member"},
      {"cut after a member that holds a whole piece", good.substr(0, second),
       "the payload is cut short: member 1 holds a whole piece"},
      {"cut inside a member header", good.substr(0, second + bg::kHeaderSize / 2),
       "the payload is cut short inside the header of member 2"},
      {"cut inside a member", good.substr(0, second + second_length / 2),
       "the payload is cut short inside member 2"},
  };
}

// Predicts the names that launches started in the seconds `first` to `last`, both included, may
// use. Each second gives `claims` consecutive numbers, wrapping at the end of the range: a draw of
// 999999 with two claims gives 999999 and 0. As a side effect it reseeds this process's own rand.
std::vector<std::string> temp_archive_names(std::time_t first, std::time_t last, int claims) {
  std::vector<std::string> names;
  for (std::time_t second = first; second <= last; ++second) {
    // The launcher's own draw: its C library, its seed, its first number.
    std::srand(static_cast<unsigned>(second));
    const int n = std::rand() % kTempNameRange;
    for (int i = 0; i < claims; ++i) {
      names.push_back(kTempArchivePrefix + std::to_string((n + i) % kTempNameRange) + ".tar.gz");
    }
  }
  return names;
}

// Notes which of the possible names are already taken, so that only later files count as new. It
// starts a second before now.
TempArchiveWatch::TempArchiveWatch() : start_(std::time(nullptr) - 1) {
  // Enough seconds ahead for any run a test makes while the watch lives.
  for (const std::string& name : temp_archive_names(start_, start_ + 600)) {
    // Checks the archive and, by cutting off ".gz", the unpacked ".tar" beside it. lstat makes a
    // dangling symbolic link count as a taken name too.
    for (const std::string& file : {name, name.substr(0, name.size() - 3)}) {
      struct stat info;
      if (::lstat(file.c_str(), &info) == 0) existing_.push_back(file);
    }
  }
}

// Looks at every name that could have been drawn from the start of the watch until a second from
// now, with ".tar.gz" exchanged for `suffix`, and returns those that exist now but did not at the
// start.
std::vector<std::string> TempArchiveWatch::NewFiles(const char* suffix) {
  std::vector<std::string> found;
  for (const std::string& name : temp_archive_names(start_, std::time(nullptr) + 1)) {
    const std::string file = name.substr(0, name.size() - std::strlen(".tar.gz")) + suffix;
    struct stat info;
    if (::lstat(file.c_str(), &info) == 0 &&
        std::find(existing_.begin(), existing_.end(), file) == existing_.end()) {
      found.push_back(file);
    }
  }
  return found;
}

// Reports compressed archives only; a ".tar" left behind does not show here, though the destructor
// removes it.
std::vector<std::string> TempArchiveWatch::new_archives() { return NewFiles(".tar.gz"); }

// Deletes both kinds of new files, so that one test's leftovers don't disturb the next. Files
// noted at the start are not touched.
TempArchiveWatch::~TempArchiveWatch() {
  for (const char* suffix : {".tar.gz", ".tar"}) {
    for (const std::string& file : NewFiles(suffix)) ::unlink(file.c_str());
  }
}
