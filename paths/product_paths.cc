// product_paths.cc -- where the product keeps its files: configuration, install, resource and
// file-transfer folders, and the two product-wide name strings.
// SPDX-License-Identifier: MIT
//
// Every getter computes its result afresh: nothing is created, opened, tested or cached, so a
// call sees the name strings, the password database and the user-dirs file as they are at that
// moment. Paths are plain concatenations of their pieces; ".." and doubled slashes stay.
#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

// The program's only globals with a constructor. Both live in this one file, so they are built
// in this order before main and destroyed in the reverse order at exit.
std::string company_name = "Yova";
std::string product_name = "Corvexia";

namespace {

constexpr char kSelfLink[] = "/proc/self/exe";
// The link buffer starts at the size the product has always used and doubles until the whole
// target fits: a long path is read whole, never cut to its first 259 bytes.
constexpr std::size_t kInitialLinkBuffer = 260;
// Both count as separators when the folder of the executable is taken from its path.
constexpr char kSeparators[] = "/\\";
constexpr char kNoHomeFolder[] = ".";
constexpr char kInstallDir[] = "/usr/local/corvexia";

// The target of "/proc/self/exe", or the empty text when the link cannot be read.
std::string read_self_link() {
  std::vector<char> buffer(kInitialLinkBuffer);
  for (;;) {
    const ssize_t n = ::readlink(kSelfLink, buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink does not say whether it cut the target; only a count below the capacity proves
    // that the whole target fit.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The folders beside the executable: `executable_dir` already ends in "/".
std::string beside_executable(const char* relative) { return executable_dir() + relative; }

// `documents_dir` + "/" + company + "/" + product + "/" + `leaf`, with the names as they are now.
std::string transfer_folder(const char* leaf) {
  return documents_dir() + "/" + company_name + "/" + product_name + "/" + leaf;
}

}  // namespace

void set_company_name(const std::string& name) { company_name = name; }
void set_product_name(const std::string& name) { product_name = name; }

std::string executable_dir() {
  const std::string target = read_self_link();
  const std::string::size_type separator = target.find_last_of(kSeparators);
  if (separator == std::string::npos) {
    std::puts("[ERROR] get dest folder failed");
    return std::string();
  }
  // The separator found is written as "/", whichever of the two it was.
  return target.substr(0, separator) + "/";
}

std::string home_dir() {
  // The entry lives in storage that the next password-database call overwrites: copy it at once.
  const struct passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return kNoHomeFolder;
  return entry->pw_dir;
}

std::string system_config_path() { return "/etc/yovaconfig.conf"; }

std::string user_config_path() { return home_dir() + "/" + company_name + "/control_config.conf"; }

std::string install_dir() { return kInstallDir; }

std::string install_res_dir() { return install_dir() + "/res"; }

std::string desktop_entry_install_path() {
  // The ".." pieces stay: the file system resolves this to
  // /usr/share/applications/corvexiaremote.desktop.
  return install_dir() + "/../../share/applications/corvexiaremote.desktop";
}

std::string skin_dir() { return beside_executable("../res/skin"); }
std::string icon_dir() { return beside_executable("../res/icon"); }
std::string font_dir() { return beside_executable("../res/font"); }

std::string transfer_files_dir() { return transfer_folder("FileTransferFiles"); }
std::string files_dir() { return transfer_folder("Files"); }

std::string platform_tag() { return "CORVEXIA_X_LINUX"; }
