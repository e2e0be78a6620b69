// desktop.cc -- placeholder until the desktop integration lands: every step fails.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

int generate_desktop_entry(const std::string&) { return -1; }
int refresh_desktop() { return -1; }
int run_background_command(const std::string&) { return -1; }
int trust_desktop_file(const std::string&) { return -1; }
int open_bundle_folder(const std::string&) { return -1; }
int set_bundle_permissions(const std::string&) { return -1; }
