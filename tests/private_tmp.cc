// private_tmp.cc -- a "/tmp" of its own for each test program that runs launcher files.
// SPDX-License-Identifier: MIT
#include "tests/private_tmp.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tests/mount_namespace.h"

namespace {

namespace fs = std::filesystem;

constexpr char kTmp[] = "/tmp";

std::string& shared_reason() {
  static std::string reason = "the private /tmp has not been made yet";
  return reason;
}

class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    char folder[] = "/tmp/corvexia-tests.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      shared_reason() = mount_test::failed("cannot create a folder in /tmp");
    } else {
      name_ = fs::path(folder).filename().string();
      real_tmp_ = ::open(kTmp, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (::chmod(folder, 01777) != 0) {
        shared_reason() = mount_test::failed(std::string("cannot open ") + folder + " to all");
      } else if (real_tmp_ < 0) {
        shared_reason() = mount_test::failed("cannot open /tmp");
      } else {
        shared_reason() = mount_test::enter_private_mount_namespace();
      }
      if (shared_reason().empty()) {
        shared_reason() = mount_test::PrivateMounts::bind_keeping(folder, kTmp, kept_in_tmp());
        // Half done (a kept folder could not be kept): the machine's "/tmp" shows again.
        if (!shared_reason().empty()) ::umount2(kTmp, MNT_DETACH);
      }
    }
    if (shared_reason().empty()) return;
    // The tests run on; those that count what launches leave in "/tmp" may then count another
    // program's launches too.
    std::cerr << "note: the tests share the machine's /tmp: " << shared_reason() << "\n";
    remove_folder();
  }

  void TearDown() override { remove_folder(); }

 private:
  // Removes the folder through the machine's "/tmp", in which nothing is mounted on the kept
  // folders: what the tests made goes, the checkout and the build tree stay.
  void remove_folder() {
    if (name_.empty()) return;
    std::error_code ec;
    if (real_tmp_ >= 0) {
      fs::remove_all("/proc/self/fd/" + std::to_string(real_tmp_) + "/" + name_, ec);
    } else {
      ::rmdir((std::string(kTmp) + "/" + name_).c_str());
    }
    name_.clear();
  }

  int real_tmp_ = -1;  // the machine's "/tmp", below whatever this program mounts on it
  std::string name_;   // the private folder's name there
};

// True when `path` is `dir` or lies below it.
bool at_or_below(const std::string& path, const std::string& dir) {
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

}  // namespace

std::vector<std::string> kept_in_tmp() {
  std::vector<std::string> wanted = {PROJECT_SOURCE_DIR, PROJECT_BINARY_DIR};
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr) wanted.emplace_back(tmpdir);
  std::vector<std::string> kept;
  for (std::string dir : wanted) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.rfind(std::string(kTmp) + "/", 0) != 0) continue;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const bool inside_kept = std::any_of(
        kept.begin(), kept.end(), [&dir](const std::string& k) { return at_or_below(dir, k); });
    if (inside_kept) continue;
    // A kept folder that holds one kept before takes its place.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&dir](const std::string& k) { return at_or_below(k, dir); }),
               kept.end());
    kept.push_back(dir);
  }
  return kept;
}

bool is_kept(const std::string& path) {
  for (const std::string& dir : kept_in_tmp()) {
    if (at_or_below(dir, path)) return true;
  }
  return false;
}

::testing::Environment* make_private_tmp() { return new PrivateTmp; }

const std::string& shared_tmp_reason() { return shared_reason(); }
