// mount_namespace.h -- private mount namespaces for the tests that mount: small tmpfs file
// systems, read-only folders, hidden files, seen only by the test and the processes it starts.
// SPDX-License-Identifier: MIT
//
// All of this needs root (CAP_SYS_ADMIN). Every operation returns "" on success, or why it could
// not, for a skip message; a test that gets a reason skips, it never passes silently.
#ifndef TESTS_MOUNT_NAMESPACE_H_
#define TESTS_MOUNT_NAMESPACE_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace mount_test {

/// "<what>: <strerror(errno)>", read right after the call that failed.
inline std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

/// Moves this process into a mount namespace of its own whose mounts do not reach the
/// namespace it came from. The process must be single-threaded. Returns "" or why not.
inline std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return failed("cannot make a private mount namespace (unshare; this needs root)");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("cannot make the mounts private");
  }
  return "";
}

/// A private mount namespace for this process while the object lives. On leaving, the process
/// goes back to the namespace it came from and to its working folder, and every mount made
/// meanwhile is gone for it: nothing to undo by hand, also after a failed assertion. Processes
/// started meanwhile keep the private namespace.
class PrivateMounts {
 public:
  PrivateMounts() {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      skip_reason_ = failed("cannot read the working folder");
      return;
    }
    cwd_ = cwd;
    home_ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home_ns_ < 0) {
      skip_reason_ = failed("cannot open /proc/self/ns/mnt");
      return;
    }
    skip_reason_ = enter_private_mount_namespace();
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  ~PrivateMounts() {
    if (home_ns_ < 0) return;
    // setns changes the working folder to the namespace's root; the old one is taken back.
    if (::setns(home_ns_, CLONE_NEWNS) == 0) (void)::chdir(cwd_.c_str());
    ::close(home_ns_);
  }

  /// Empty when the namespace is there; else why not.
  const std::string& skip_reason() const { return skip_reason_; }

  /// Mounts a new, empty tmpfs of `size` bytes (rounded up to whole pages) on the folder `dir`,
  /// its root 0755, with the tmpfs options `more` after these ("mode=1777,nr_inodes=0").
  static std::string mount_tmpfs(const std::string& dir, std::size_t size,
                                 const std::string& more = "") {
    const std::string options =
        "size=" + std::to_string(size) + ",mode=0755" + (more.empty() ? "" : "," + more);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return failed("cannot mount a tmpfs on " + dir);
    }
    return "";
  }

  /// As mount_tmpfs, but the folders `keep` below `dir` (absolute paths: a checkout and its build
  /// tree that happen to lie in "/tmp") stay where they were: each is bind-mounted from the file
  /// system underneath onto a folder of the same path in the new tmpfs.
  static std::string mount_tmpfs_keeping(const std::string& dir, std::size_t size,
                                         const std::vector<std::string>& keep,
                                         const std::string& more = "") {
    return mount_keeping(
        dir, keep, [size, &more](const std::string& on) { return mount_tmpfs(on, size, more); });
  }

  /// Bind-mounts the folder `source` on the folder `dir`, keeping the folders `keep` below `dir`
  /// where they were, as mount_tmpfs_keeping does. `source` may lie below `dir`.
  static std::string bind_keeping(const std::string& source, const std::string& dir,
                                  const std::vector<std::string>& keep) {
    return mount_keeping(dir, keep, [&source](const std::string& on) {
      if (::mount(source.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failed("cannot bind-mount " + source + " on " + on);
      }
      return std::string();
    });
  }

  /// Gives the tmpfs on `dir` a new size; what it holds stays.
  static std::string resize_tmpfs(const std::string& dir, std::size_t size) {
    const std::string options = "size=" + std::to_string(size);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
      return failed("cannot resize the tmpfs on " + dir);
    }
    return "";
  }

  /// Makes the folder `dir` read-only: a read-only bind mount of itself.
  static std::string make_read_only(const std::string& dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return failed("cannot make " + dir + " read-only");
    }
    return "";
  }

  /// Undoes make_read_only (or any mount on `dir`): the folder underneath shows again.
  static std::string unmount(const std::string& dir) {
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) return failed("cannot unmount " + dir);
    return "";
  }

 private:
  // Mounts something on `dir` with `mount_on`, then makes each folder of `keep` below `dir`
  // show what it showed before: the folder underneath is reached through a descriptor opened
  // before the mount, which sees past it.
  template <typename MountOn>
  static std::string mount_keeping(const std::string& dir, const std::vector<std::string>& keep,
                                   const MountOn& mount_on) {
    const int below = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (below < 0) return failed("cannot open " + dir);
    std::string why = mount_on(dir);
    for (const std::string& path : keep) {
      if (!why.empty()) break;
      const std::string relative = path.substr(dir.size() + 1);
      for (std::size_t slash = 0; slash != std::string::npos;) {
        slash = relative.find('/', slash + 1);
        const std::string folder = dir + "/" + relative.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
          why = failed("cannot create " + folder);
          break;
        }
      }
      const std::string from = "/proc/self/fd/" + std::to_string(below) + "/" + relative;
      if (why.empty() &&
          ::mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why = failed("cannot keep " + path + " visible");
      }
    }
    ::close(below);
    return why;
  }

  std::string cwd_;
  int home_ns_ = -1;
  std::string skip_reason_;
};

}  // namespace mount_test

#endif  // TESTS_MOUNT_NAMESPACE_H_
