// tmp_peak.cc -- runs a command with /tmp a tmpfs of its own and prints the most of it in use.
// SPDX-License-Identifier: MIT
//
//   bench_tmp_peak MIB COMMAND [ARG...]
//
// In a mount namespace of its own (root only), /tmp becomes an empty tmpfs of MIB MiB; the
// command runs there, its output dropped, while this program reads the tmpfs's used blocks every
// half millisecond. Prints the highest count seen, in bytes, on stdout. A tmpfs of its own, not
// the machine's /tmp: nothing else writes to it, so every block counted is the command's.
// Exit status 0 when the command ran and succeeded, 1 when it failed, 2 on a usage error or when
// the namespace or the tmpfs could not be had.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fileio/file_io.h"

namespace {

// Bytes in use on the file system of `path`, or 0 when it can't tell.
std::uint64_t used_bytes(const char* path) {
  struct statvfs fs {};
  if (::statvfs(path, &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atol(argv[1]) <= 0) {
    std::fputs("usage: bench_tmp_peak MIB COMMAND [ARG...]\n", stderr);
    return 2;
  }
  // Private mounts first, so that the tmpfs stays inside this namespace whatever the
  // propagation of "/" outside it.
  const std::string options = "size=" + std::string(argv[1]) + "m,mode=1777";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) {
    std::fprintf(stderr, "bench_tmp_peak: no tmpfs of its own on /tmp: %s\n", std::strerror(errno));
    return 2;
  }

  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (null.valid()) ::dup2(null.get(), STDOUT_FILENO);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench_tmp_peak: %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }

  // Polled rather than traced: the launch writes its copy in large calls, and the copy stays
  // whole for as long as the unpacking runs, so a short interval sees its full size.
  std::uint64_t peak = used_bytes("/tmp");
  int status = 0;
  const struct timespec interval = {0, 500L * 1000};
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return 2;
    const std::uint64_t used = used_bytes("/tmp");
    if (used > peak) peak = used;
    ::nanosleep(&interval, nullptr);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(peak));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
