// two_users.h -- two ordinary users of one computer, a victim and an attacker, for the tests of
// what one user can do to the other's launches.
// SPDX-License-Identifier: MIT
//
// Everything happens in a private mount namespace, so the computer's own accounts and "/tmp" are
// never touched: "/tmp" is a tmpfs of its own, and /etc/passwd and /etc/group are replaced (bind
// mounts) by copies that add the two users, each with a user private group, and a group that
// holds both. The victim's home lies below "/tmp/home". Needs root (mounts, setpriv); a test
// skips with the reason where that is not so.
#ifndef TESTS_TWO_USERS_H_
#define TESTS_TWO_USERS_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/launcher_files.h"
#include "tests/mount_namespace.h"

/// One of the two users.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the user private group
};

class TwoUsers {
 public:
  /// `tmp_size`: the bytes of the private "/tmp"; `tmp_inodes`: its files, 0 for no limit.
  explicit TwoUsers(std::size_t tmp_size = std::size_t{256} << 20, std::size_t tmp_inodes = 0);
  TwoUsers(const TwoUsers&) = delete;
  TwoUsers& operator=(const TwoUsers&) = delete;

  /// Empty when the two users are there; else why not.
  const std::string& skip_reason() const { return skip_reason_; }

  const TestUser& victim() const { return victim_; }
  const TestUser& attacker() const { return attacker_; }
  /// The group that holds both users.
  gid_t shared_group() const { return shared_gid_; }

  /// The victim's home folder (0755, the victim's), with a Desktop and a user-dirs file.
  const std::string& home() const { return sandbox_->home; }
  const std::string& desktop() const { return sandbox_->desktop; }
  std::string menu_entry() const { return home() + "/.local/share/applications/corvexia.desktop"; }
  /// A note in which the stand-in for xdg-open writes each folder it is asked to open.
  std::string opened_log() const { return home() + "/opened-folders.log"; }

  /// Makes the folder `path` (and its missing parents, 0755 and root's) with `mode` exactly, owned
  /// by `owner` and its group `group`.
  static void make_folder(const std::string& path, mode_t mode, uid_t owner, gid_t group);

  /// Copies the launcher file `source` to `path` (mode 0755), owned by `owner`.
  static void place_launcher(const std::string& source, const std::string& path,
                             const TestUser& owner);

  /// Runs `argv` (emulated() applied) as `user`, with the victim's environment (its home, the
  /// stand-ins for the desktop's tools), from the victim's home, as a file manager would.
  ProcessResult run_as(const TestUser& user, const std::vector<std::string>& argv) const;

  /// Runs the launcher file `launcher` as the victim.
  ProcessResult launch(const std::string& launcher) const { return run_as(victim_, {launcher}); }

  /// Every path below `dir`, with its owner, mode and size, and a link's target: what a launch
  /// must leave as it is. A checkout or build tree kept in "/tmp" (private_tmp.h) is left out.
  static std::vector<std::string> snapshot(const std::string& dir);

 private:
  mount_test::PrivateMounts mounts_;  // first in, last out: everything below lives inside it
  std::string skip_reason_;
  TestUser victim_;
  TestUser attacker_;
  gid_t shared_gid_ = 0;
  std::unique_ptr<LaunchSandbox> sandbox_;
};

#endif  // TESTS_TWO_USERS_H_
