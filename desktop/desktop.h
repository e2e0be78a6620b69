// desktop.h -- puts the bundle on the user's desktop: the entry, its trust mark, the modes of the
// launch files and the opening of the bundle folder.
// SPDX-License-Identifier: MIT
//
// Each operation returns 0 on success and -1 on failure, after printing its own "[ERROR] ..."
// line where it has one. Outside tools (gio, xdg-open) run through "/bin/sh -c" in background
// processes that are never waited for; every path is handed to the shell as one quoted word.
#ifndef DESKTOP_DESKTOP_H_
#define DESKTOP_DESKTOP_H_

#include <string>

/// Fills the template `bundle_dir` + "/corvexia.desktop" with the paths of the client and its
/// icon, writes it back in place and as a copy on the desktop, starts the trust command for both
/// and refreshes the desktop. The first "[PATH_TO_BIN]" becomes the client's path (as one quoted
/// Exec argument when it holds anything but letters, digits and "/._+-"), the first
/// "[PATH_TO_ICON]" the icon's path (as a string value); both are found in the template as read.
/// The desktop copy is opened only once the new text is ready.
/// Returns 0 on success; -1 after "[ERROR] open desktop file failed" (template or desktop copy),
/// "[ERROR] read desktop file failed" (empty, unreadable, over 64 KiB or holding a zero byte),
/// "[ERROR] write desktop file failed", "[ERROR] trust desktop file failed" or
/// "[ERROR] restart nautilus failed"; -1 without a line when a placeholder is missing.
[[nodiscard]] int generate_desktop_entry(const std::string& bundle_dir);

/// Creates and at once removes a scratch folder on the desktop, so that the file manager
/// notices the new entry. Returns 0, or -1 after printing its line.
[[nodiscard]] int refresh_desktop();

/// Starts "/bin/sh -c `command_line`" in a child process and returns at once. Standard output is
/// flushed first; a child whose shell does not start prints "[ERROR] execv error" and ends with
/// status 127. Returns 0 when a child was started, or -1 after printing "[ERROR] fork error".
[[nodiscard]] int run_background_command(const std::string& command_line);

/// Starts `gio set "<path>" "metadata::trusted" true` in the background. Returns as
/// run_background_command does.
[[nodiscard]] int trust_desktop_file(const std::string& file_path);

/// Starts `xdg-open "<bundle_dir>"` in the background. Returns as run_background_command does.
[[nodiscard]] int open_bundle_folder(const std::string& bundle_dir);

/// Gives mode 0775 to the template, the desktop copy and the two client programs, in that order.
/// Returns 0 when all four were set; -1 at the first failure, printing nothing.
[[nodiscard]] int set_bundle_permissions(const std::string& bundle_dir);

#endif  // DESKTOP_DESKTOP_H_
