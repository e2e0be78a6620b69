// two_users.cc -- two ordinary users of one computer, a victim and an attacker.
// SPDX-License-Identifier: MIT
#include "tests/two_users.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "tests/private_tmp.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPasswd[] = "/etc/passwd";
constexpr char kGroup[] = "/etc/group";
constexpr char kAccounts[] = "/tmp/accounts";  // the copies that stand in for the two files
constexpr char kVictimRoot[] = "/tmp/victim";  // its home, stand-ins and runtime folder below
constexpr uid_t kFirstId = 61001;              // the ids are the first free ones from here
constexpr char kSharedGroupName[] = "cvxshared";

// The numbers in the third field of the lines of an account file (uids, or gids).
std::set<std::uint32_t> ids_in(const std::string& text) {
  std::set<std::uint32_t> ids;
  for (const std::string& line : lines_of(text)) {
    std::size_t at = line.find(':');
    if (at != std::string::npos) at = line.find(':', at + 1);
    if (at != std::string::npos) ids.insert(static_cast<std::uint32_t>(std::atol(&line[at + 1])));
  }
  return ids;
}

// The first id from `from` on that neither set holds.
std::uint32_t free_id(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b,
                      std::uint32_t from) {
  while (a.count(from) != 0 || b.count(from) != 0) ++from;
  return from;
}

std::string with_line_end(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

std::string bind_file(const std::string& from, const char* on) {
  if (::mount(from.c_str(), on, nullptr, MS_BIND, nullptr) != 0) {
    return mount_test::failed(std::string("cannot bind-mount ") + from + " on " + on);
  }
  return "";
}

void give(const std::string& path, uid_t uid, gid_t gid) {
  EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
}

}  // namespace

TwoUsers::TwoUsers(std::size_t tmp_size, std::size_t tmp_inodes) {
  if (::geteuid() != 0) {
    skip_reason_ = "two users need root (mounts, setpriv)";
    return;
  }
  if (::access(kSetpriv, X_OK) != 0) {
    skip_reason_ = std::string("no ") + kSetpriv;
    return;
  }
  skip_reason_ = mounts_.skip_reason();
  const std::string more = "mode=1777,nr_inodes=" + std::to_string(tmp_inodes);
  if (skip_reason_.empty()) {
    skip_reason_ =
        mount_test::PrivateMounts::mount_tmpfs_keeping("/tmp", tmp_size, kept_in_tmp(), more);
  }
  if (!skip_reason_.empty()) return;

  // The accounts: the computer's own, and the two users with their private groups and a group
  // that holds both, all at ids that nothing has.
  const std::string passwd = with_line_end(read_file(kPasswd));
  const std::string group = with_line_end(read_file(kGroup));
  const std::set<std::uint32_t> uids = ids_in(passwd);
  const std::set<std::uint32_t> gids = ids_in(group);
  const std::uint32_t first = free_id(uids, gids, kFirstId);
  const std::uint32_t second = free_id(uids, gids, first + 1);
  const std::uint32_t shared = free_id(uids, gids, second + 1);
  victim_ = TestUser{"cvxvictim", first, first};
  attacker_ = TestUser{"cvxattacker", second, second};
  shared_gid_ = shared;
  std::string more_passwd;
  std::string more_group;
  for (const TestUser* user : {&victim_, &attacker_}) {
    const std::string id = std::to_string(user->uid);
    more_passwd.append(user->name).append(":x:").append(id).append(":").append(id);
    more_passwd.append("::").append(kVictimRoot).append(":/bin/sh\n");
    more_group.append(user->name).append(":x:").append(id).append(":\n");
  }
  more_group += std::string(kSharedGroupName) + ":x:" + std::to_string(shared) + ":" +
                victim_.name + "," + attacker_.name + "\n";
  write_file(std::string(kAccounts) + "/passwd", passwd + more_passwd);
  write_file(std::string(kAccounts) + "/group", group + more_group);
  skip_reason_ = bind_file(std::string(kAccounts) + "/passwd", kPasswd);
  if (skip_reason_.empty()) skip_reason_ = bind_file(std::string(kAccounts) + "/group", kGroup);
  if (!skip_reason_.empty()) return;

  // The victim's home, with a runtime folder as a login gives it, and stand-ins for the desktop's
  // tools (the folder handler notes what it opens).
  sandbox_ = std::make_unique<LaunchSandbox>(kVictimRoot);
  write_file(std::string(kVictimRoot) + "/stubs/xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + opened_log() + "\n", 0755);
  const std::string runtime = std::string(kVictimRoot) + "/run";
  make_folder(runtime, 0700, victim_.uid, victim_.gid);
  sandbox_->env.push_back("XDG_RUNTIME_DIR=" + runtime);
  std::error_code ec;
  give(sandbox_->home, victim_.uid, victim_.gid);
  for (fs::recursive_directory_iterator it(sandbox_->home, ec), end; !ec && it != end;
       it.increment(ec)) {
    give(it->path().string(), victim_.uid, victim_.gid);
  }
}

void TwoUsers::make_folder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  std::error_code ec;
  fs::create_directories(path, ec);
  EXPECT_TRUE(fs::is_directory(path)) << path;
  give(path, owner, group);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void TwoUsers::place_launcher(const std::string& source, const std::string& path,
                              const TestUser& owner) {
  write_file(path, read_file(source), 0755);
  give(path, owner.uid, owner.gid);
}

ProcessResult TwoUsers::run_as(const TestUser& user, const std::vector<std::string>& argv) const {
  std::vector<std::string> command = {
      kSetpriv, "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
      "--groups=" + std::to_string(user.gid) + "," + std::to_string(shared_gid_), "--"};
  const std::vector<std::string> inner = emulated(argv);
  command.insert(command.end(), inner.begin(), inner.end());
  return run_process(command, sandbox_->env, sandbox_->home);
}

std::vector<std::string> TwoUsers::snapshot(const std::string& dir) {
  std::vector<std::string> lines;
  const auto describe = [&lines](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string line = path.string() + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
                       std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(path).string();
    lines.push_back(line);
  };
  describe(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A checkout or build tree kept in a private "/tmp", and the folders on the way to it: the
    // build's other tests write there meanwhile, and no launch of these tests goes there.
    if (is_kept(it->path().string())) {
      it.disable_recursion_pending();
      continue;
    }
    describe(it->path());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}
