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

struct MachineAlias {
  const char* name;
  std::uint16_t machine;
};
// Beside machine_name's own names: uname -m's and Debian's.
constexpr MachineAlias kImageMachines[] = {
    {"x86-64", EM_X86_64},   {"x86_64", EM_X86_64}, {"amd64", EM_X86_64},
    {"aarch64", EM_AARCH64}, {"arm64", EM_AARCH64},
};

// The names of the regular files directly in `folder`, sorted, in `names`. Returns 0; 1 when
// there is no such folder; -1 with `error` set.
int list_files(const std::string& folder, std::vector<std::string>* names, std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 1;
  for (; !ec && it != end; it.increment(ec)) {
    // Not followed: a link in a bundle is refused on its own, with its own line.
    if (it->symlink_status(ec).type() == fs::file_type::regular) {
      names->push_back(it->path().filename().string());
    }
  }
  if (ec) {
    *error = "cannot read folder " + folder + ": " + ec.message();
    return -1;
  }
  std::sort(names->begin(), names->end());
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
  const std::string bin = bundle_dir + "/bin";
  std::vector<std::string> names;
  const int listed = list_files(bin, &names, error);
  if (listed != 0) return listed > 0 ? 0 : -1;

  std::string first;  // the program that named the machine first
  std::string other;  // and one that named another
  std::uint16_t other_machine = 0;
  for (const std::string& name : names) {
    std::string path = bin;
    path.append("/").append(name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::uint16_t found = 0;
    const int read = fd.valid() ? read_elf_machine(fd.get(), &found) : -1;
    if (read < 0) {
      *error = "cannot read " + path + ": " + error_text(errno);
      return -1;
    }
    if (read == 0) continue;  // a script, or data
    if (first.empty()) {
      first = name;
      *machine = found;
    } else if (found != *machine) {
      other = name;
      other_machine = found;
      break;
    }
  }
  if (!other.empty()) {
    *error = "the bundle's programs are for different machines: bin/" + first + " is for " +
             machine_name(*machine) + ", bin/" + other + " for " + machine_name(other_machine);
    return -1;
  }
  return first.empty() ? 0 : 1;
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
