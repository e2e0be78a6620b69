// install_location.cc -- the launch installs only where no other user can change the way to the
// bundle folder.
// SPDX-License-Identifier: MIT
//
// The desktop and the menu trust the entries that the launch writes, and the entries run the
// client from the bundle folder. Whoever can change a folder on the way from "/" to the bundle
// can swap the client, or what a later step of the launch writes or changes, and so run a program
// of theirs as this user. So before anything is written, each folder from the root down to the
// bundle folder is judged, as OpenSSH's StrictModes judges the path of a key:
//  - it belongs to this user or to root;
//  - nobody else can write to it: not all users, not its group unless the group holds nobody but
//    this user and root (a user private group, as Debian gives every account), nobody whom its
//    access list names;
//  - a sticky folder that others can write (/tmp) may lie above, since others can neither rename
//    nor remove what this user made in it; the folder the bundle goes into, and the bundle folder,
//    may not be one;
//  - a folder that nobody else can enter shields everything below it (a drive that the desktop
//    mounts below /media/USER, whose own folders may be open to all);
//  - no folder on the way is a symbolic link, which could lead anywhere.
// The folders are opened one below the other without following links, so what is judged is what
// the path names. Only this user and root can change a folder that passed, so the verdict holds
// for the rest of the launch.
#include "launcher/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "launch_state/launch_state.h"

namespace {

// The account files read to tell a user private group. A user whom only a network directory
// knows (LDAP) is not in them: a folder writable by such a group is judged shared.
constexpr char kPasswdFile[] = "/etc/passwd";
constexpr char kGroupFile[] = "/etc/group";
constexpr std::size_t kMaxAccountFile = std::size_t{16} << 20;

// The POSIX access list of a file as the kernel hands it out: a 4-byte version, then one 8-byte
// entry {tag, permissions, id} per line of the list, all little-endian.
constexpr char kAccessListAttribute[] = "system.posix_acl_access";
constexpr std::uint32_t kAccessListVersion = 2;
constexpr std::size_t kAccessListHeaderSize = 4;
constexpr std::size_t kAccessListEntrySize = 8;
constexpr std::size_t kMaxAccessListEntries = 1024;  // ext4 holds about 500 in a block
enum AccessListTag : std::uint16_t {
  kTagOwner = 0x01,
  kTagUser = 0x02,
  kTagOwningGroup = 0x04,
  kTagGroup = 0x08,
  kTagMask = 0x10,
  kTagOthers = 0x20,
};

// Permission bits, as the mode's three groups and the access list's entries hold them.
constexpr unsigned kWrite = 2;
constexpr unsigned kEnter = 1;

struct AccessListEntry {
  std::uint16_t tag = 0;
  unsigned permissions = 0;
  std::uint32_t id = 0;
};

// ---- accounts ---------------------------------------------------------------------------------

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Group {
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The ":"-separated fields of a line of an account file.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::string_view::size_type colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

bool parse_id(std::string_view text, std::uint32_t* id) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, *id);
  return !text.empty() && error == std::errc() && at == end;
}

// The lines of a whole file; none when it can't be read.
std::vector<std::string> lines_of_file(const char* path) {
  std::vector<std::string> lines;
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return lines;
  std::string text;
  char buffer[4096];
  long long n = 0;
  while (text.size() < kMaxAccountFile && (n = read_full(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::string::size_type start = 0; start < text.size();) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The local accounts and groups, read once, when a group's permissions first matter. The launcher
// reads the files itself: it is a static program, which has no name service of the C library.
class Accounts {
 public:
  // True when the group `gid` holds nobody but `user` and root, and somebody: the accounts whose
  // own group it is and the members its line names. A group without members is refused, as
  // programs that run set-group-ID to it (mail, crontab) may write for anyone.
  bool OnlyUserAndRoot(gid_t gid, uid_t user) {
    Load();
    const Group* group = nullptr;
    for (const Group& g : groups_) {
      if (g.gid == gid) group = &g;
    }
    if (group == nullptr) return false;
    bool anybody = false;
    for (const Account& account : accounts_) {
      if (account.gid != gid) continue;
      if (account.uid != user && account.uid != 0) return false;
      anybody = true;
    }
    for (const std::string& member : group->members) {
      const Account* account = Find(member);
      if (account == nullptr || (account->uid != user && account->uid != 0)) return false;
      anybody = true;
    }
    return anybody;
  }

 private:
  void Load() {
    if (loaded_) return;
    loaded_ = true;
    for (const std::string& line : lines_of_file(kPasswdFile)) {
      const std::vector<std::string_view> f = fields_of(line);
      std::uint32_t uid = 0;
      std::uint32_t gid = 0;
      if (f.size() < 4 || !parse_id(f[2], &uid) || !parse_id(f[3], &gid)) continue;
      accounts_.push_back(Account{std::string(f[0]), uid, gid});
    }
    for (const std::string& line : lines_of_file(kGroupFile)) {
      const std::vector<std::string_view> f = fields_of(line);
      std::uint32_t gid = 0;
      if (f.size() < 4 || !parse_id(f[2], &gid)) continue;
      Group group{gid, {}};
      for (std::string_view names = f[3]; !names.empty();) {
        const std::string_view::size_type comma = names.find(',');
        if (comma != 0) group.members.emplace_back(names.substr(0, comma));
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
      }
      groups_.push_back(std::move(group));
    }
  }

  const Account* Find(const std::string& name) const {
    for (const Account& account : accounts_) {
      if (account.name == name) return &account;
    }
    return nullptr;
  }

  bool loaded_ = false;
  std::vector<Account> accounts_;
  std::vector<Group> groups_;
};

// ---- one folder -------------------------------------------------------------------------------

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// The access list of the file open as `fd` (O_PATH), empty when it has none beyond its mode.
// Returns 0, or -1 with errno set when it can't be read (then nobody knows who may write).
int read_access_list(int fd, std::vector<AccessListEntry>* entries) {
  // Through /proc: an O_PATH descriptor takes no fgetxattr.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  std::vector<unsigned char> data(kAccessListHeaderSize +
                                  kMaxAccessListEntries * kAccessListEntrySize);
  const ssize_t n = ::getxattr(path, kAccessListAttribute, data.data(), data.size());
  if (n < 0) {
    // No list, or a file system without lists: the mode says it all.
    if (errno == ENODATA || errno == EOPNOTSUPP) return 0;
    return -1;
  }
  const auto size = static_cast<std::size_t>(n);
  if (size < kAccessListHeaderSize || (size - kAccessListHeaderSize) % kAccessListEntrySize != 0 ||
      little_endian(data.data(), 4) != kAccessListVersion) {
    errno = EINVAL;
    return -1;
  }
  for (std::size_t at = kAccessListHeaderSize; at < size; at += kAccessListEntrySize) {
    AccessListEntry entry;
    entry.tag = static_cast<std::uint16_t>(little_endian(data.data() + at, 2));
    entry.permissions = little_endian(data.data() + at + 2, 2);
    entry.id = little_endian(data.data() + at + 4, 4);
    entries->push_back(entry);
  }
  return 0;
}

// Who besides `user` and root holds the permission `bit` on a folder of mode and group `st`, with
// the access list `list`; "" for nobody. With an access list, the mode's group bits are its mask.
std::string others_with(unsigned bit, const struct stat& st,
                        const std::vector<AccessListEntry>& list, uid_t user, Accounts& accounts) {
  unsigned mask = 07;
  unsigned owning_group = (st.st_mode >> 3) & 07;
  for (const AccessListEntry& entry : list) {
    if (entry.tag == kTagMask) mask = entry.permissions;
    if (entry.tag == kTagOwningGroup) owning_group = entry.permissions;
  }
  if ((st.st_mode & bit) != 0) return "other users";
  if ((owning_group & mask & bit) != 0 && !accounts.OnlyUserAndRoot(st.st_gid, user)) {
    return "its group (gid " + std::to_string(st.st_gid) + ")";
  }
  for (const AccessListEntry& entry : list) {
    if ((entry.permissions & mask & bit) == 0) continue;
    if (entry.tag == kTagUser && entry.id != user && entry.id != 0) {
      return "user " + std::to_string(entry.id) + " (through its access list)";
    }
    if (entry.tag == kTagGroup && !accounts.OnlyUserAndRoot(entry.id, user)) {
      return "group " + std::to_string(entry.id) + " (through its access list)";
    }
  }
  return "";
}

// What the judgement of one folder found.
struct Verdict {
  std::string why;       // why others can change it; "" when they can't
  bool shields = false;  // nobody else can enter it
};

// Judges the folder open as `fd`. `shared_allowed`: a sticky folder may be writable by others (a
// folder above the one the bundle goes into). Returns false with errno set when the folder can't be
// examined.
bool judge_folder(int fd, bool shared_allowed, uid_t user, Accounts& accounts, Verdict* verdict) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    verdict->why = "it is a symbolic link";
    return true;
  }
  if (st.st_uid != user && st.st_uid != 0) {
    verdict->why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return true;
  }
  std::vector<AccessListEntry> list;
  if (read_access_list(fd, &list) != 0) return false;
  const std::string writers = others_with(kWrite, st, list, user, accounts);
  if (!writers.empty() && !(shared_allowed && (st.st_mode & S_ISVTX) != 0)) {
    verdict->why = writers + " can write to it";
    return true;
  }
  verdict->shields = others_with(kEnter, st, list, user, accounts).empty();
  return true;
}

// The names of the folders of `folder` from the root down, as the kernel reads them: doubled "/"
// name nothing.
std::vector<std::string> names_below_root(const std::string& folder) {
  std::vector<std::string> names;
  for (std::string::size_type start = 0; start <= folder.size();) {
    std::string::size_type slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    if (slash > start) names.push_back(folder.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// Prints the line for the folder `path` that others can change, and keeps it for the notice.
int refuse(const std::string& path, const std::string& why) {
  note_launch_failure(path, EPERM);
  const std::string line = "[ERROR] unsafe folder " + printable_path(path) + ": " + why;
  std::puts(line.c_str());
  return -1;
}

int cannot_examine(const std::string& path, int error) {
  note_launch_failure(path, error);
  const std::string line = "[ERROR] unsafe folder " + printable_path(path) +
                           ": it cannot be examined (" + std::strerror(error) + ")";
  std::puts(line.c_str());
  return -1;
}

}  // namespace

int check_install_location(const std::string& launcher_path) {
  const std::string::size_type separator = launcher_path.find_last_of("/\\");
  if (separator == std::string::npos) return 0;  // no folder: the destination step says so
  const std::vector<std::string> names = names_below_root(launcher_path.substr(0, separator));
  const uid_t user = ::geteuid();
  Accounts accounts;

  // Down from the root, each folder opened in the one above without following a link. The last
  // folder that is there is where the bundle goes: a missing one (a launcher named "x\y" where
  // there is no "x") is made by nobody else, since the folder above it passes as the bundle's
  // own would, and the unpacking refuses it anyway.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path = "/";
  if (!folder.valid()) return cannot_examine(path, errno);
  std::size_t i = 0;
  for (;; ++i) {
    UniqueFd below;
    if (i < names.size()) {
      below = UniqueFd(::openat(folder.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!below.valid() && errno != ENOENT && errno != ENOTDIR) {
        return cannot_examine(joined(path, names[i]), errno);
      }
      // A file where a folder should be: the unpacking finds no folder there and says so.
      if (below.valid() && ::fstat(below.get(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          !S_ISLNK(st.st_mode)) {
        below.Close();
      }
    }
    const bool destination = !below.valid();
    Verdict verdict;
    if (!judge_folder(folder.get(), !destination, user, accounts, &verdict)) {
      return cannot_examine(path, errno);
    }
    if (!verdict.why.empty()) return refuse(path, verdict.why);
    if (verdict.shields) return 0;  // nobody else reaches what lies below
    if (destination) break;
    folder = std::move(below);
    path = joined(path, names[i]);
  }

  if (i < names.size()) return 0;  // the destination is missing: nothing to unpack into

  // An earlier install: the bundle folder is judged as the folder it lies in. Anything else of
  // its name (a file, a link) is the unpacking's to refuse; nothing is written through it.
  const UniqueFd bundle(::openat(folder.get(), kBundleFolder, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!bundle.valid() || ::fstat(bundle.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  const std::string bundle_path = joined(path, kBundleFolder);
  Verdict verdict;
  if (!judge_folder(bundle.get(), false, user, accounts, &verdict)) {
    return cannot_examine(bundle_path, errno);
  }
  if (!verdict.why.empty()) return refuse(bundle_path, verdict.why);
  return 0;
}
