// paths_test_support.h -- temporary folders, environment guards and child processes for the
// tests of paths/.
// SPDX-License-Identifier: MIT
#ifndef TESTS_PATHS_TEST_SUPPORT_H_
#define TESTS_PATHS_TEST_SUPPORT_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace paths_test {

/// A new, empty folder below /tmp, removed with everything in it when the owner goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/paths_test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder, or "" when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Remembers the named environment variables and puts them back as they were (set, empty or
/// unset) when the guard goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) {
    for (std::string& name : names) {
      const char* value = ::getenv(name.c_str());
      saved_.emplace_back(std::move(name),
                          value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// Sets `name` to `value`, or unsets it when `value` is absent.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Writes `content` to `path`, creating its missing folders. Returns true when all went well.
inline bool write_file(const std::filesystem::path& path, const std::string& content) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !error && out.good();
}

/// What a child process did: its exit status (-1 when it did not exit normally) and everything
/// it wrote on standard output and standard error, in order.
struct ProcessResult {
  int status = -1;
  std::string output;
};

/// Runs `argv` (argv[0] is the program's path) in a child process with the current environment
/// and waits for it. `in_child`, when given, runs in the child before the program starts; when it
/// returns false the child ends with `kChildSetupFailed`.
constexpr int kChildSetupFailed = 125;
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::function<bool()>& in_child = nullptr) {
  ProcessResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (in_child && !in_child()) ::_exit(kChildSetupFailed);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

/// `text` with every "{KEY}" of `replacements` replaced by its value.
inline std::string expand(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& replacements) {
  for (const auto& [key, value] : replacements) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

}  // namespace paths_test

#endif  // TESTS_PATHS_TEST_SUPPORT_H_
