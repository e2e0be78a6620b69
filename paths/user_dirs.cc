// user_dirs.cc -- placeholder until the user-directory lookup lands.
// SPDX-License-Identifier: MIT
#include "paths/paths.h"

std::optional<std::string> read_user_dirs_entry(const std::string&,
                                                const std::optional<std::string>& default_value) {
  return default_value;
}
std::optional<std::string> user_dir_with_fallback(const std::string&) { return "/tmp"; }
std::string desktop_dir() { return "/tmp"; }
std::string documents_dir() { return "/tmp"; }
std::string download_dir() { return "/tmp"; }
