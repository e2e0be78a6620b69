// traced_launch.cc -- launches run under ptrace and killed, stopped or asked to end at a chosen
// point of their own work.
// SPDX-License-Identifier: MIT
#include "tests/traced_launch.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace {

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

}  // namespace

TracedLaunch run_traced(const World& w, const std::string& launcher, const TracePoint& point,
                        TraceAction action, const std::string& log_prefix,
                        bool without_nameless_files, int signal) {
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
// A bundle file is written under its own name in the staging folder and gets its time once its
// data are in.
TracePoint bundle_file_staged(const World& w) {
  return {0, [&w](long call) { return call == SYS_utimensat && !hidden_names(w.apps()).empty(); }};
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
