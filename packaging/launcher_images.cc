// launcher_images.cc -- the launcher images installed with mklauncher, one a machine, and the
// machine that a bundle's programs are built for, which picks the image.
// SPDX-License-Identifier: MIT
#include "packaging/launcher_images.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "fileio/file_io.h"
#include "packaging/elf_image.h"

namespace {

namespace fs = std::filesystem;

// The path from the install's bin/ to the images' folder ("../lib/corvexia-launcher"), which
// the build works out from its install folders.
constexpr char kImageDirFromBin[] = LAUNCHER_IMAGE_DIR_FROM_BIN;

// The machine that this build's mklauncher runs on, and its launcher image's, by its image name.
constexpr char kHostMachine[] = LAUNCHER_MACHINE;

struct MachineAlias {
  const char* name;
  std::uint16_t machine;
};
// Beside machine_name's own names: uname -m's and Debian's.
constexpr MachineAlias kImageMachines[] = {
    {"x86-64", EM_X86_64},   {"x86_64", EM_X86_64}, {"amd64", EM_X86_64},
    {"aarch64", EM_AARCH64}, {"arm64", EM_AARCH64},
};

// Appends the paths below `root` of the regular files in its folder `relative` (empty, or ending
// in "/") and in the folders below it to `files`, in archive order: names sorted by bytes, each
// folder followed by its contents. Links are not followed: what a link leads to is either in the
// bundle under its own name, or packed only with --dereference, as the user's own choice.
// Returns 0, or -1 with `error` set.
int list_files(const std::string& root, const std::string& relative,
               std::vector<std::string>* files, std::string* error) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> names;  // and whether it is a folder
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular || type == fs::file_type::directory) {
      names.emplace_back(it->path().filename().string(), type == fs::file_type::directory);
    }
  }
  if (ec) {
    *error = (relative.empty() ? "cannot open bundle folder " : "cannot read folder ") + folder +
             ": " + ec.message();
    return -1;
  }
  std::sort(names.begin(), names.end());
  for (const auto& [name, is_folder] : names) {
    if (!is_folder) {
      files->push_back(relative + name);
    } else if (list_files(root, relative + name + "/", files, error) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int parse_image_machine(const std::string& name, std::uint16_t* machine) {
  for (const MachineAlias& alias : kImageMachines) {
    if (name == alias.name) {
      *machine = alias.machine;
      return 0;
    }
  }
  return -1;
}

int bundle_machine(const std::string& bundle_dir, std::uint16_t* machine, std::string* error) {
  std::vector<std::string> files;
  if (list_files(bundle_dir, "", &files, error) != 0) return -1;

  std::string first;  // the program that named the machine first
  std::string other;  // and one that named another
  std::uint16_t other_machine = 0;
  for (const std::string& file : files) {
    std::string path = bundle_dir;
    path.append("/").append(file);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::uint16_t found = 0;
    const int read = fd.valid() ? read_elf_machine(fd.get(), &found) : -1;
    if (read < 0) {
      *error = "cannot read " + path + ": " + error_text(errno);
      return -1;
    }
    if (read == 0) continue;  // a script, or data
    if (first.empty()) {
      first = file;
      *machine = found;
    } else if (found != *machine) {
      other = file;
      other_machine = found;
      break;
    }
  }
  if (!other.empty()) {
    *error = "the bundle's programs are for different machines: " + first + " is for " +
             machine_name(*machine) + ", " + other + " for " + machine_name(other_machine);
    return -1;
  }
  return first.empty() ? 0 : 1;
}

std::uint16_t host_machine() {
  std::uint16_t machine = 0;
  // The build names a machine that parse_image_machine knows, or stops.
  if (parse_image_machine(kHostMachine, &machine) != 0) return 0;
  return machine;
}

int check_image_machine(const std::string& image_path, std::uint16_t image_machine,
                        const std::string& bundle_dir, std::string* error) {
  std::uint16_t programs = 0;
  const int found = bundle_machine(bundle_dir, &programs, error);
  if (found <= 0) return found;
  if (programs != image_machine) {
    *error = "cannot use image " + image_path + ": the bundle's programs are for " +
             machine_name(programs) + "; the image is for " + machine_name(image_machine);
    return -1;
  }
  return 0;
}

std::string installed_image_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::string();
  return (self.parent_path() / kImageDirFromBin).lexically_normal().string();
}

int find_installed_image(const std::string& image_dir, std::uint16_t machine, std::string* path,
                         std::string* error) {
  const std::string name = machine_name(machine);
  const std::string image = image_dir + "/" + name + "/" + kImageFileName;
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno == ENOENT ? "no launcher image for " + name + " is installed (looked for " +
                                   image + "); name an image to pack with"
                             : "cannot open image " + image + ": " + error_text(errno);
    return -1;
  }
  std::uint16_t found = 0;
  const int read = read_elf_machine(fd.get(), &found);
  if (read < 0) {
    *error = "cannot read image " + image + ": " + error_text(errno);
    return -1;
  }
  if (read == 0 || found != machine) {
    *error = "cannot use image " + image + ": it is not an image for " + name;
    return -1;
  }
  *path = image;
  return 0;
}
