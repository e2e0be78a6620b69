// desktop.h -- puts the bundle on the user's desktop: the entry, its trust marks, the modes of the
// launch files, the opening of the bundle folder, and the notice of a launch that failed.
// SPDX-License-Identifier: MIT
//
// Each operation returns 0 on success and -1 on failure, after printing its own "[ERROR] ..."
// line where it has one. Outside tools (gio, xdg-open) run through "/bin/sh -c" in background
// processes that are never waited for; every path is handed to the shell as one quoted word. What
// runs beside the launch's own steps (the trust marks of other desktops, the notice of a failed
// launch) prints nothing and never changes a step's result.
#ifndef DESKTOP_DESKTOP_H_
#define DESKTOP_DESKTOP_H_

#include <cstddef>
#include <string>

/// The most template bytes that generate_desktop_entry reads: a shipped template has a few
/// hundred, a desktop entry with many translations of Name and Comment tens of thousands; anything
/// larger is no desktop entry and is refused. The packaging tool takes templates up to this too.
constexpr std::size_t kMaxTemplateSize = std::size_t{64} * 1024;

/// Fills the template `bundle_dir` + "/corvexia.desktop" with the paths of the client and its
/// icon, writes it back in place and as a copy on the desktop, then as the menu entry
/// "corvexia.desktop" in the applications folder below the user's data folder (data_home_dir;
/// folders made when missing, 0700 and 0755), put in place whole with mode 0644 and a "TryExec="
/// line for the client after the group header, and starts update-desktop-database on that folder
/// in the background; without a data folder there is no menu entry. Then it starts the trust
/// command for the template and the desktop copy, the other desktops' trust marks for both
/// (mark_trusted_for_other_desktops), and refreshes the desktop. Each failure is also noted for
/// the notice (note_launch_failure). The first "[PATH_TO_BIN]" becomes the client's path (as one
/// quoted Exec argument when it holds anything but letters, digits and "/._+-"), the first
/// "[PATH_TO_ICON]" the icon's path (as a string value); both are found in the template as read.
/// The desktop copy is opened only once the new text is ready.
/// Returns 0 on success; -1 after "[ERROR] open desktop file failed" (template, desktop copy, or
/// the menu entry's folders or new file), "[ERROR] read desktop file failed" (empty, unreadable,
/// over 64 KiB or holding a zero byte), "[ERROR] write desktop file failed" (desktop copy or menu
/// entry), "[ERROR] trust desktop file failed" or "[ERROR] restart nautilus failed"; -1 without a
/// line when a placeholder is missing.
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

/// Starts, in the background and after the file is final, the trust marks that other desktops
/// read on `file_path`, through gio as one shell command line: XFCE's
/// "metadata::xfce-exe-checksum" (the SHA-256 of the file's content, as sha256sum gives it), MATE's
/// "metadata::caja-trusted-launcher" and LXQt's "metadata::trust", each the string "true". The
/// command writes nothing into the launcher's output. Returns 0 when it was started, -1 when no
/// process could be started; prints nothing either way.
[[nodiscard]] int mark_trusted_for_other_desktops(const std::string& file_path);

/// Starts `xdg-open "<bundle_dir>"` in the background. Returns as run_background_command does.
[[nodiscard]] int open_bundle_folder(const std::string& bundle_dir);

/// Gives mode 0775 to the template, the desktop copy and the two client programs, in that order.
/// Returns 0 when all four were set; -1 at the first failure, printing nothing.
[[nodiscard]] int set_bundle_permissions(const std::string& bundle_dir);

/// The step at which a launch stopped, for the notice that tells the user.
enum class LaunchStep {
  kExtract,       ///< the payload could not be copied out into "/tmp"
  kDestination,   ///< the launcher file's folder could not be found
  kUnpack,        ///< the bundle could not be unpacked beside the launcher file
  kDesktopEntry,  ///< the entry could not be written or put on the desktop
  kPermissions,   ///< the launch files could not be made executable
  kOpenFolder,    ///< the bundle folder could not be opened
};

/// Tells the user on the desktop that the launch stopped at `failed_step`: one notification on
/// the session bus (org.freedesktop.Notifications.Notify, through gdbus in a child process that
/// is never waited for), with the product, what failed, the path and reason kept by
/// note_launch_failure and what to do. When the temporary archive `tgz_path` was taken by a
/// launch that still runs (it holds a lock on it), the notice says calmly that the installation
/// is under way. The bus is DBUS_SESSION_BUS_ADDRESS, else the socket "$XDG_RUNTIME_DIR/bus".
/// Returns 0 when the notice was sent off, 1 when there is no session bus (nothing is started),
/// -1 when no process could be started. Prints nothing and never waits on the bus.
int notify_launch_failure(LaunchStep failed_step, const std::string& tgz_path);

#endif  // DESKTOP_DESKTOP_H_
