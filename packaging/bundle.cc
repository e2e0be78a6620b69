// bundle.cc -- the bundle folder: what it must hold, and its members in archive order.
// SPDX-License-Identifier: MIT
#include "packaging/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fileio/file_io.h"
#include "packaging/tar_writer.h"
#include "untar/tar_format.h"

namespace {

constexpr char kBinPlaceholder[] = "[PATH_TO_BIN]";
constexpr char kIconPlaceholder[] = "[PATH_TO_ICON]";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "neither a folder nor a regular file";
}

// Appends the contents of the folder `folder` (member names under `member_folder`, which ends
// in "/") to `entries`, in archive order. Returns 0 or -1 with `error` set.
int scan_folder(const std::string& folder, const std::string& member_folder,
                std::vector<BundleEntry>* entries, std::string* error) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (dir == nullptr) {
    *error = "cannot open folder " + folder + ": " + error_text(errno);
    return -1;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        *error = "cannot read folder " + folder + ": " + error_text(errno);
        return -1;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  dir.reset();
  // Byte order (std::string compares as unsigned bytes): the same order on every machine and
  // in every locale, so the same bundle always packs to the same bytes.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string path = join(folder, name);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      *error = "cannot read " + path + ": " + error_text(errno);
      return -1;
    }
    BundleEntry entry;
    entry.path = path;
    entry.directory = S_ISDIR(info.st_mode);
    entry.member_name = member_folder + name + (entry.directory ? "/" : "");
    if (!entry.directory && !S_ISREG(info.st_mode)) {
      *error = "cannot pack " + path + ": it is " + kind_of(info.st_mode) +
               "; only folders and regular files can be packed";
      return -1;
    }
    if (name.compare(0, sizeof tar::kPartialNamePrefix - 1, tar::kPartialNamePrefix) == 0) {
      *error = "cannot pack " + path + ": names beginning with " + tar::kPartialNamePrefix +
               " are the launcher's own, for files it is writing";
      return -1;
    }
    if (entry.member_name.size() > tar::kMaxNameLength) {
      *error = "cannot pack " + path + ": its member name has " +
               std::to_string(entry.member_name.size()) + " bytes, more than the " +
               std::to_string(tar::kMaxNameLength) + " that the launcher reads";
      return -1;
    }
    if (entry.directory) {
      entry.mode = kDirectoryMode;
    } else {
      entry.size = static_cast<std::uint64_t>(info.st_size);
      if (entry.size > kMaxMemberSize) {
        *error = "cannot pack " + path + ": it has " + std::to_string(entry.size) +
                 " bytes; the launcher unpacks files of less than 2 GiB";
        return -1;
      }
      // Normalised, so that the archive does not depend on the umask of a checkout.
      entry.mode = (info.st_mode & 0111) != 0 ? kExecutableFileMode : kPlainFileMode;
    }
    const std::string member_folder_below = entry.member_name;
    entries->push_back(std::move(entry));
    if (entries->back().directory && scan_folder(path, member_folder_below, entries, error) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int scan_bundle(const std::string& bundle_dir, std::vector<BundleEntry>* entries,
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
  top.directory = true;
  top.mode = kDirectoryMode;
  entries->push_back(top);
  return scan_folder(bundle_dir, kBundleMemberPrefix, entries, error);
}

std::string template_problem(const std::string& text) {
  if (text.size() > kMaxTemplateSize) {
    return "the template has " + std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(kMaxTemplateSize) + " that the launcher reads";
  }
  const std::string::size_type zero = text.find('\0');
  if (zero != std::string::npos) {
    return "the template holds a zero byte at offset " + std::to_string(zero);
  }
  for (const char* placeholder : {kBinPlaceholder, kIconPlaceholder}) {
    if (text.find(placeholder) == std::string::npos) {
      return std::string("the template lacks the placeholder ") + placeholder;
    }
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
    if (found->directory) {
      *error = "cannot pack " + path + ": a folder where the launcher needs a regular file";
      return -1;
    }
  }

  const std::string template_path = join(bundle_dir, kTemplateMember);
  UniqueFd fd(::open(template_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
