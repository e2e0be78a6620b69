// temp_archive.cc -- the temporary archive's name and lock, and the removal of what launches
// that were killed left in its folder.
// SPDX-License-Identifier: MIT
//
// Protocol, relied on by every launch (and by whoever needs to tell a running launch from a dead
// one): a running launch holds an exclusive flock on its "corvexialite_N.tar.gz" from the moment
// the file has its name until the launch ends. The file is made nameless, locked, and only then
// linked to its name, so that there is no instant in which the name exists unlocked (on a file
// system without nameless files it is created by name and locked at once, and made again should
// a sweep remove it in that instant). A launch removes its ".tar" before its ".tar.gz". So a
// ".tar.gz" whose lock can be taken, and a ".tar" whose ".tar.gz" is gone or can be locked,
// belong to a launch that no longer runs.
#include "launcher/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "fileio/file_io.h"

namespace {

constexpr char kTempFolder[] = "/tmp/";
constexpr char kTempPrefix[] = "corvexialite_";
constexpr char kArchiveSuffix[] = ".tar.gz";
constexpr char kTarSuffix[] = ".tar";
constexpr std::uint32_t kNameRange = 1000000;  // N has at most six digits
constexpr std::size_t kMaxDigits = 6;          // N < kNameRange
// Names tried before the launch does without: far more than launches ever overlap, few enough
// that a "/tmp" full of planted names costs the launch no time.
constexpr std::uint32_t kMaxClaims = 100;

// The descriptor that holds the running launch's lock. It lives as long as the process: the
// lock then ends with the process, whatever ends it, and not one step earlier.
UniqueFd& archive_lock() {
  static UniqueFd lock;
  return lock;
}

// The archive that claim_temp_archive made for this launch: its name, and the descriptor open
// for writing that extract_payload takes over.
struct ClaimedArchive {
  std::string path;
  UniqueFd writer;
};

ClaimedArchive& claimed_archive() {
  static ClaimedArchive claimed;
  return claimed;
}

std::string temp_archive_path(std::uint32_t n) {
  return kTempFolder + (kTempPrefix + to_decimal_string(n)) + kArchiveSuffix;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The last component of `path`.
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The decimal N of a temporary file's name, as to_decimal_string writes it (1 to 6 digits, no
// leading zero), or "" for a name of any other shape, which is never touched.
std::string number_of(const std::string& name, const char* suffix) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  if (name.compare(0, prefix, kTempPrefix) != 0 || !ends_with(name, suffix)) return "";
  if (name.size() < prefix + std::strlen(suffix)) return "";
  std::string digits = name.substr(prefix, name.size() - prefix - std::strlen(suffix));
  if (digits.empty() || digits.size() > kMaxDigits) return "";
  if (digits.size() > 1 && digits[0] == '0') return "";
  for (const char c : digits) {
    if (c < '0' || c > '9') return "";
  }
  return digits;
}

// Removes `name` from the folder `dir_fd` when it is a regular file of this user's.
void remove_own_file(int dir_fd, const std::string& name) {
  const UniqueFd fd = open_own_file(dir_fd, name.c_str());
  if (fd.valid()) static_cast<void>(unlink_if_same(dir_fd, name.c_str(), fd.get()));
}

// The temporary files found in the folder, by N: whether there is a ".tar.gz" and a ".tar".
struct Leftovers {
  bool archive = false;
  bool tar = false;
};

}  // namespace

int create_temp_archive(const std::string& tgz_path) {
  UniqueFd fd(open_nameless_locked(folder_of(tgz_path)));
  if (fd.valid()) {
    if (link_nameless(fd.get(), tgz_path) != 0) return -1;  // EEXIST: the name is taken
  } else if (nameless_unsupported(errno)) {
    // Named at once and locked right after (made again should a sweep remove it in between).
    // The usual file systems of "/tmp" (tmpfs, ext4, xfs, btrfs) all make nameless files.
    fd = UniqueFd(create_locked_file(tgz_path));
    if (!fd.valid()) return -1;
  } else {
    return -1;
  }
  // The caller writes through a second descriptor of the same open file and closes it when the
  // copy is done; this one keeps the lock.
  const int writer = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    const int error = errno;
    ::unlink(tgz_path.c_str());
    errno = error;
    return -1;
  }
  archive_lock() = std::move(fd);
  return writer;
}

std::string claim_temp_archive(std::uint32_t drawn) {
  const std::uint32_t first = drawn % kNameRange;
  // Launches started within one second draw the same N (the clock seeds the draw), and so do
  // two launcher files started together: the numbers after it mend that collision of
  // same-second launches. A name that anything else has (a dead launch's file, another user's,
  // a link) is passed over the same way, and left as it is. Anyone can compute the names and
  // take them all, so the limit only decides when the launch stops trying: it then does without.
  for (std::uint32_t i = 0; i < kMaxClaims; ++i) {
    std::string path = temp_archive_path((first + i) % kNameRange);
    UniqueFd writer(create_temp_archive(path));
    if (writer.valid()) {
      claimed_archive() = ClaimedArchive{path, std::move(writer)};
      return path;
    }
    // A full or read-only "/tmp" refuses every name alike: extract_payload says so.
    if (errno != EEXIST) return temp_archive_path(first);
  }
  return std::string();
}

int open_temp_archive(const std::string& tgz_path) {
  ClaimedArchive& claimed = claimed_archive();
  if (claimed.writer.valid() && claimed.path == tgz_path) return claimed.writer.Release();
  return create_temp_archive(tgz_path);
}

void discard_temp_archive(const std::string& tgz_path) {
  ClaimedArchive& claimed = claimed_archive();
  if (!claimed.writer.valid() || claimed.path != tgz_path) return;
  // Still empty and still locked by this launch, so still its own name.
  ::unlink(tgz_path.c_str());
  claimed.writer.Close();
  archive_lock().Close();
}

void sweep_stale_temp_files(const std::string& tgz_path) {
  const std::string folder = folder_of(tgz_path);
  const std::string own = number_of(base_of(tgz_path), kArchiveSuffix);
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  std::map<std::string, Leftovers> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (std::string n = number_of(name, kArchiveSuffix); !n.empty()) {
      found[n].archive = true;
    } else if (std::string m = number_of(name, kTarSuffix); !m.empty()) {
      found[m].tar = true;
    }
  }
  const int dir_fd = ::dirfd(dir.get());
  for (const auto& [n, files] : found) {
    const std::string archive = kTempPrefix + n + kArchiveSuffix;
    const std::string tar = kTempPrefix + n + kTarSuffix;
    if (n == own) {
      // This launch holds the archive of its N, so no running launch can have that N: a ".tar"
      // of it was left by a dead one, and would keep the gzip stage from making its own.
      if (files.tar) remove_own_file(dir_fd, tar);
      continue;
    }
    if (files.archive) {
      // Locked, the archive keeps its N from any new launch (the name is taken) and from other
      // sweeps (the lock), so its ".tar" can go first, as a running launch would remove it.
      const UniqueFd held = open_own_file(dir_fd, archive.c_str());
      if (!held.valid() || !lock_if_free(held.get())) continue;  // running, or not ours
      if (files.tar) remove_own_file(dir_fd, tar);
      (void)unlink_if_same(dir_fd, archive.c_str(), held.get());
    } else if (files.tar) {
      // A ".tar" alone: its launch had removed, or never made, its archive, and a running
      // launch never lets its archive go before its ".tar". (A new launch that draws this N
      // removes the same stale file first, and makes its own ".tar" only after its copy-out,
      // long after the check below.)
      const UniqueFd fd = open_own_file(dir_fd, tar.c_str());
      struct stat st {};
      if (fd.valid() && ::fstatat(dir_fd, archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT) {
        (void)unlink_if_same(dir_fd, tar.c_str(), fd.get());
      }
    }
  }
}
