// bundle.cc -- the bundle folder: what it must hold, and its members in archive order.
// SPDX-License-Identifier: MIT
#include "packaging/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "entry_format/entry_template.h"
#include "fileio/file_io.h"
#include "packaging/tar_writer.h"
#include "untar/tar_format.h"
#include "untar/tar_sparse.h"
#include "untar/tree_path.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

const char* kind_of(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "neither a folder, a regular file nor a symbolic link";
}

// The target of the symbolic link `path`, whatever its length. Returns 0, or -1 with errno set.
int read_link(const std::string& path, std::string* target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      *target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // it may have been cut: ask again with more room
  }
}

// Whole seconds, within what a tar header holds.
std::uint64_t mtime_of(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return std::min(static_cast<std::uint64_t>(info.st_mtim.tv_sec), kMaxMtime);
}

// Sparse maps that take more than this of the map's room in the archive (readers hold a map
// of up to tar::kMaxSparseMapBytes) are made coarser: their smallest holes are packed as zeros.
constexpr std::size_t kMaxMapText = tar::kMaxSparseMapBytes / 2;

constexpr std::uint64_t kStatBlockSize = 512;  // the unit of st_blocks

// The data of the file `path` (`size` bytes, opened following a link when `follow`), as the file
// system keeps it: the segments between its holes (lseek's SEEK_DATA and SEEK_HOLE), ending with
// an empty segment at the file's end when a hole ends it, as GNU tar writes such a map. Empty
// when the file has no hole. Returns 0, or -1 with errno set.
int find_data(const std::string& path, bool follow, std::uint64_t size, tar::SparseMap* map) {
  map->clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return -1;
  std::uint64_t data_bytes = 0;
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;      // a hole to the end
      if (errno == EINVAL) return 0;  // no holes here: the file system keeps every byte
      return -1;
    }
    off_t end = ::lseek(fd.get(), data, SEEK_HOLE);
    if (end < 0) return -1;
    end = std::min<off_t>(end, static_cast<off_t>(size));
    if (end <= data) break;  // it shrank meanwhile: the packing finds out
    map->push_back(tar::SparseSegment{static_cast<std::uint64_t>(data),
                                      static_cast<std::uint64_t>(end - data)});
    data_bytes += static_cast<std::uint64_t>(end - data);
    at = end;
  }
  if (data_bytes == size) {
    map->clear();  // holes that the file system reports but that hold no byte: none
    return 0;
  }
  // Coarser until the map fits: holes below a threshold, doubled each round, are packed as data.
  for (std::uint64_t smallest = tar::kBlockSize; tar::format_sparse_map(*map).size() > kMaxMapText;
       smallest *= 2) {
    tar::SparseMap merged;
    for (const tar::SparseSegment& segment : *map) {
      if (!merged.empty() &&
          segment.offset - (merged.back().offset + merged.back().size) < smallest) {
        merged.back().size = segment.offset + segment.size - merged.back().offset;
      } else {
        merged.push_back(segment);
      }
    }
    *map = std::move(merged);
  }
  // Segments of part of a block (a file system with blocks of less than 512 bytes) would not
  // read back in GNU tar: such a file is packed whole.
  for (std::size_t i = 0; i + 1 < map->size(); ++i) {
    if ((*map)[i].size % tar::kBlockSize != 0) {
      map->clear();
      return 0;
    }
  }
  if (map->empty() || map->back().offset + map->back().size < size) {
    map->push_back(tar::SparseSegment{size, 0});
  }
  return 0;
}

bool is_required_file(const std::string& relative) {
  for (const char* required : kRequiredFiles) {
    if (relative == required) return true;
  }
  return false;
}

// Lists a bundle folder in archive order (scan_bundle).
class BundleScanner {
 public:
  BundleScanner(const std::string& bundle_dir, bool dereference, std::vector<BundleEntry>* entries,
                std::string* error)
      : bundle_dir_(bundle_dir), dereference_(dereference), entries_(entries), error_(error) {}

  // Appends the contents of the folder `folder`, whose path below the bundle folder is
  // `relative` (empty, or ending in "/"), to the entries. Links inside it must stay below the
  // first `boundary` components of `relative`: the bundle folder, or the folder that a followed
  // link leads to. Returns 0 or -1 with the error set.
  int ScanFolder(const std::string& folder, const std::string& relative, std::size_t boundary) {
    std::vector<std::string> names;
    if (ListFolder(folder, &names) != 0) return -1;
    for (const std::string& name : names) {
      if (ScanName(join(folder, name), relative, name, boundary) != 0) return -1;
    }
    return 0;
  }

  // Notes that the folder (`device`, `inode`) is being walked, or no longer is.
  void EnterFolder(dev_t device, ino_t inode) { walked_.emplace_back(device, inode); }
  void LeaveFolder() { walked_.pop_back(); }

 private:
  int ListFolder(const std::string& folder, std::vector<std::string>* names) {
    UniqueDir dir(::opendir(folder.c_str()));
    if (dir == nullptr) {
      *error_ = "cannot open folder " + folder + ": " + error_text(errno);
      return -1;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) {
          *error_ = "cannot read folder " + folder + ": " + error_text(errno);
          return -1;
        }
        break;
      }
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names->emplace_back(entry->d_name);
      }
    }
    // Byte order (std::string compares as unsigned bytes): the same order on every machine and
    // in every locale, so the same bundle always packs to the same bytes.
    std::sort(names->begin(), names->end());
    return 0;
  }

  int ScanName(const std::string& path, const std::string& relative_folder, const std::string& name,
               std::size_t boundary) {
    if (name.compare(0, sizeof tar::kPartialNamePrefix - 1, tar::kPartialNamePrefix) == 0) {
      *error_ = "cannot pack " + path + ": names beginning with " + tar::kPartialNamePrefix +
                " are the launcher's own, for files it is writing";
      return -1;
    }
    // The launcher keeps what it installed in this folder of the bundle: a bundle's own would be
    // taken for it, or replaced by it.
    if (relative_folder.empty() && name == kLauncherFolder) {
      *error_ = "cannot pack " + path +
                ": the launcher keeps its record of the installed bundle "
                "under this name";
      return -1;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      *error_ = "cannot read " + path + ": " + error_text(errno);
      return -1;
    }
    const std::string relative = relative_folder + name;
    if (!S_ISLNK(info.st_mode)) return Add(path, relative, info, false, boundary);

    BundleEntry entry;
    if (read_link(path, &entry.link) != 0) {
      *error_ = "cannot read the link " + path + ": " + error_text(errno);
      return -1;
    }
    const LinkLeads leads = Resolve(path_components(relative_folder), entry.link, boundary);
    if (leads == LinkLeads::kInside) {
      entry.member_name = kBundleMemberPrefix + relative;
      entry.path = path;
      entry.kind = TarKind::kSymlink;
      entry.mode = kSymlinkMode;
      entry.mtime = mtime_of(info);
      entry.device = info.st_dev;
      entry.inode = info.st_ino;
      entries_->push_back(std::move(entry));
      return 0;
    }
    if (dereference_) {
      struct stat followed;
      if (::stat(path.c_str(), &followed) != 0) {
        *error_ = "cannot follow the link " + path + " to " + entry.link + ": " + error_text(errno);
        return -1;
      }
      return Add(path, relative, followed, true, boundary);
    }
    const std::string why =
        leads == LinkLeads::kAbsolute ? "is absolute"
        : leads == LinkLeads::kLoop
            ? "goes through more than " + std::to_string(kMaxLinkHops) + " links"
            : "leads out of the bundle folder";
    *error_ = "cannot pack " + path + ": its link target " + entry.link + " " + why +
              "; --dereference packs what it leads to instead";
    return -1;
  }

  // Lists the folder or file `path` (below the bundle folder: `relative`), whose status is
  // `info`; `followed` when `path` is a link that leads to it.
  int Add(const std::string& path, const std::string& relative, const struct stat& info,
          bool followed, std::size_t boundary) {
    BundleEntry entry;
    entry.path = path;
    entry.follow = followed;
    entry.mtime = mtime_of(info);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    if (S_ISDIR(info.st_mode)) {
      const bool loop = std::find(walked_.begin(), walked_.end(),
                                  std::make_pair(info.st_dev, info.st_ino)) != walked_.end();
      if (loop) {
        *error_ = "cannot pack " + path + ": it leads to a folder that holds it, endlessly";
        return -1;
      }
      entry.member_name = kBundleMemberPrefix + relative + "/";
      entry.kind = TarKind::kFolder;
      entry.mode = kDirectoryMode;
      entries_->push_back(std::move(entry));
      // Below a followed link, the folder it leads to is where links must stay: there they
      // mean in the archive what they mean on disk.
      const std::size_t below = followed ? path_components(relative).size() : boundary;
      EnterFolder(info.st_dev, info.st_ino);
      const int scanned = ScanFolder(path, relative + "/", below);
      LeaveFolder();
      return scanned;
    }
    if (!S_ISREG(info.st_mode)) {
      *error_ = "cannot pack " + path + ": it is " + kind_of(info.st_mode) +
                "; only folders, regular files and symbolic links can be packed";
      return -1;
    }
    entry.member_name = kBundleMemberPrefix + relative;
    entry.size = static_cast<std::uint64_t>(info.st_size);
    // A file that takes fewer blocks than its size may have holes: packed as a sparse member,
    // it takes its data alone in the archive and on the disk it is unpacked to.
    if (static_cast<std::uint64_t>(info.st_blocks) * kStatBlockSize < entry.size &&
        find_data(path, followed, entry.size, &entry.sparse) != 0) {
      *error_ = "cannot read " + path + ": " + error_text(errno);
      return -1;
    }
    // Normalised, so that the archive does not depend on the umask of a checkout.
    entry.mode = (info.st_mode & 0111) != 0 ? kExecutableFileMode : kPlainFileMode;
    // Every file is noted, not only those with several links: one that a followed link leads
    // to may also be in the bundle under its own name, with one link.
    if (!is_required_file(relative)) {
      const auto [first, added] =
          files_.emplace(std::make_pair(info.st_dev, info.st_ino), entry.member_name);
      if (!added) {
        entry.kind = TarKind::kHardLink;
        entry.link = first->second;
        entry.size = 0;
        entry.sparse.clear();
      }
    }
    entries_->push_back(std::move(entry));
    return 0;
  }

  // Where `target`, the target of a link in the folder `folder` (components below the bundle
  // folder), leads, without leaving its first `boundary` components: resolved through the
  // bundle's links on disk as the launch resolves it through the archive's (tree_path.h).
  LinkLeads Resolve(const std::vector<std::string>& folder, const std::string& target,
                    std::size_t boundary) const {
    const LinkLookup on_disk = [this](const std::string& path, std::string* link_target) {
      const std::string at = join(bundle_dir_, path);
      struct stat info;
      if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
      if (read_link(at, link_target) != 0) link_target->clear();  // unreadable: it leads out
      return true;
    };
    return resolve_in_folder(folder, boundary, target, on_disk).leads;
  }

  const std::string& bundle_dir_;
  const bool dereference_;
  std::vector<BundleEntry>* entries_;
  std::string* error_;
  // The folders from the bundle folder down to the one being walked.
  std::vector<std::pair<dev_t, ino_t>> walked_;
  // Each file listed with its data, and its member name.
  std::map<std::pair<dev_t, ino_t>, std::string> files_;
};

}  // namespace

int scan_bundle(const std::string& bundle_dir, bool dereference, std::vector<BundleEntry>* entries,
                std::string* error) {
  entries->clear();
  struct stat info;
  if (::stat(bundle_dir.c_str(), &info) != 0) {
    *error = "cannot open bundle folder " + bundle_dir + ": " + error_text(errno);
    return -1;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "cannot open bundle folder " + bundle_dir + ": " + error_text(ENOTDIR);
    return -1;
  }
  BundleEntry top;
  top.member_name = kBundleMemberPrefix;
  top.path = bundle_dir;
  top.kind = TarKind::kFolder;
  top.mode = kDirectoryMode;
  top.mtime = mtime_of(info);
  top.device = info.st_dev;
  top.inode = info.st_ino;
  entries->push_back(top);
  BundleScanner scanner(bundle_dir, dereference, entries, error);
  scanner.EnterFolder(info.st_dev, info.st_ino);
  return scanner.ScanFolder(bundle_dir, "", 0);
}

std::string template_problem(const std::string& text) {
  switch (template_fault(text)) {
    case TemplateFault::kNone:
      break;
    case TemplateFault::kTooLarge:
      return "the template has " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(kMaxTemplateSize) + " that the launcher reads";
    case TemplateFault::kZeroByte:
      return "the template holds a zero byte at offset " + std::to_string(text.find('\0'));
    case TemplateFault::kNoClientPlaceholder:
      return std::string("the template lacks the placeholder ") + kClientPlaceholder;
    case TemplateFault::kNoIconPlaceholder:
      return std::string("the template lacks the placeholder ") + kIconPlaceholder;
    case TemplateFault::kExecLosesClientPath:
      return exec_line_problem(text);
  }
  return std::string();
}

int check_bundle(const std::string& bundle_dir, const std::vector<BundleEntry>& entries,
                 std::string* error) {
  for (const char* required : kRequiredFiles) {
    const std::string member = std::string(kBundleMemberPrefix) + required;
    const std::string path = join(bundle_dir, required);
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const BundleEntry& e) {
      return e.member_name == member || e.member_name == member + "/";
    });
    if (found == entries.end()) {
      *error = "cannot pack " + path + ": no such file in the bundle; the launcher needs it";
      return -1;
    }
    if (found->kind == TarKind::kFolder) {
      *error = "cannot pack " + path + ": a folder where the launcher needs a regular file";
      return -1;
    }
    if (found->kind != TarKind::kFile) {
      *error = "cannot pack " + path +
               ": a symbolic link where the launcher needs a regular file, which it writes or "
               "gives its mode";
      return -1;
    }
  }

  const std::string template_path = join(bundle_dir, kTemplateFile);
  const std::string template_member = std::string(kBundleMemberPrefix) + kTemplateFile;
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const BundleEntry& e) {
    return e.member_name == template_member;
  });
  // Found above; a link that --dereference follows is read through.
  const int no_follow = found != entries.end() && found->follow ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(template_path.c_str(), O_RDONLY | O_CLOEXEC | no_follow));
  if (!fd.valid()) {
    *error = "cannot open " + template_path + ": " + error_text(errno);
    return -1;
  }
  // One byte more than the launcher reads tells a template that is too long.
  std::string text(kMaxTemplateSize + 1, '\0');
  const long long n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) {
    *error = "cannot read " + template_path + ": " + error_text(errno);
    return -1;
  }
  text.resize(static_cast<std::size_t>(n));
  std::string problem = template_problem(text);
  if (problem.empty()) return 0;
  if (text.size() > kMaxTemplateSize) {
    struct stat info;
    if (::fstat(fd.get(), &info) == 0) {
      problem = "the template has " + std::to_string(info.st_size) + " bytes, more than the " +
                std::to_string(kMaxTemplateSize) + " that the launcher reads";
    }
  }
  *error = "cannot pack " + template_path + ": " + problem;
  return -1;
}
