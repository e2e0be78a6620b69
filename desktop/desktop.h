// desktop.h -- puts the bundle on the user's desktop: the entry, its trust marks, the modes of the
// launch files, the opening of the bundle folder, the progress of a long launch, and the notice of
// a launch that failed.
// SPDX-License-Identifier: MIT
//
// Each operation returns 0 on success and -1 on failure, after printing its own "[ERROR] ..."
// line where it has one. Outside tools (gio, xdg-open) run through "/bin/sh -c" in background
// processes that are never waited for; every path is handed to the shell as one quoted word. What
// runs beside the launch's own steps (the trust marks of other desktops, the notice of a failed
// launch) prints nothing and never changes a step's result.
#ifndef DESKTOP_DESKTOP_H_
#define DESKTOP_DESKTOP_H_

#include <string>

#include "launch_state/launch_state.h"  // LaunchFailure

/// Fills the template `bundle_dir` + "/corvexia.desktop" with the paths of the client and its
/// icon, writes it back in place and as a copy on the desktop, then as the menu entry
/// "corvexia.desktop" in the applications folder below the user's data folder (data_home_dir;
/// folders made when missing, 0700 and 0755), put in place whole with mode 0644 and a "TryExec="
/// line for the client after the group header, and starts update-desktop-database on that folder
/// in the background; without a data folder there is no menu entry. The bundle's install record
/// (install_record.h) then names the desktop copy and the menu entry as written, the earlier
/// launches' files outside the bundle that still hold what they wrote, and the folders made for
/// the menu entry, so that a removal finds them. Then it starts the trust
/// command for the template and the desktop copy, the other desktops' trust marks for both
/// (mark_trusted_for_other_desktops), and refreshes the desktop. Each failure but the desktop
/// copy's (desktop_copy_failure) is also noted for the notice (note_launch_failure). The
/// template is judged and filled by the template rules (entry_template.h). The template and the
/// icon are opened in the bundle folder, each folder on the way in the one above, never through a
/// symbolic link, and must be regular files of this user's; the template is written through that
/// descriptor, and the trust commands get paths that only this user and root can change (the
/// launch checked the folders above). The desktop copy is opened only once the new text is
/// ready, without following a link at its name, and is written only when it is a regular file of
/// this user's. A desktop copy that cannot be opened or written (no desktop folder, one that
/// cannot be written, a folder or a link at the copy's name) does not stop the step:
/// its line is printed at once, the rest is done without the copy (the bundle's entry filled and
/// trusted, the menu entry; neither trust marks for the copy nor a refresh of the desktop), and the
/// step returns -1 with desktop_copy_left_out() true. Every other failure stops the step where it
/// happens. A bundle folder whose path holds a name that is not UTF-8 (non_utf8_folder), which no
/// entry can name, stops the step before anything is opened or written, after "[ERROR] unusable
/// folder <folder>: its name is not UTF-8, which desktop entries need" (that folder noted with
/// EILSEQ). Returns 0 on success; -1 after "[ERROR] open desktop file failed" (template, also one
/// that is no regular file of this user's; desktop copy, or the menu entry's folders or new file),
/// "[ERROR] not a regular file: <icon> (<reason>)", "[ERROR] read desktop file failed" (empty,
/// unreadable, over 64 KiB or holding a zero byte), "[ERROR] write desktop file failed" (template,
/// desktop copy or menu entry), "[ERROR] trust desktop file failed" or "[ERROR] restart nautilus
/// failed"; -1 without a line when a placeholder is missing.
[[nodiscard]] int generate_desktop_entry(const std::string& bundle_dir);

/// True when the last generate_desktop_entry failed only because the desktop copy could not be
/// made: everything else of the step was done, and the client starts from the menu entry and from
/// the bundle's own entry once set_bundle_permissions has made its programs executable. The
/// launch then finishes its steps before it reports the failure. False after a success, after any
/// other failure and before the first call.
[[nodiscard]] bool desktop_copy_left_out();

/// Why the last generate_desktop_entry left the desktop copy out, for the notice: the copy's path
/// and the errno of the open or write that failed, `noted` set exactly when desktop_copy_left_out()
/// is true. Kept apart from note_launch_failure, which a later step's failure then still reaches.
const LaunchFailure& desktop_copy_failure();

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
/// The desktop copy is passed over when generate_desktop_entry left it out
/// (desktop_copy_left_out): it is not there, or not the launch's to change. Each file is opened
/// as generate_desktop_entry opens it (below the bundle folder, never through a link; the copy
/// without following a link at its name) and must be a regular file of this user's: the mode goes
/// to the file opened, whatever its name leads to meanwhile. Returns 0 when all of them were set;
/// -1 at the first failure (noted with the path and ELOOP for a link, EISDIR for a folder, EINVAL
/// for another kind of file, EPERM for another user's), printing nothing.
[[nodiscard]] int set_bundle_permissions(const std::string& bundle_dir);

/// Takes back every trust mark that trust_desktop_file and mark_trusted_for_other_desktops set on
/// `file_path` (gio set -t unset), before the file goes: the marks are kept by path, and a later
/// file of that name would carry them. Waits for gio, at most 10 s. Returns 0 when gio ran and
/// took them back, -1 when it could not (not installed, no metadata service); prints nothing.
[[nodiscard]] int untrust_desktop_file(const std::string& file_path);

/// Runs update-desktop-database on the applications folder `folder` and waits for it (at most
/// 10 s), so that its mime cache lists what the folder holds now. Returns 0 when it ran and
/// succeeded, -1 otherwise (not installed); prints nothing.
[[nodiscard]] int refresh_menu_cache(const std::string& folder);

/// The entry text `text` of the bundle folder `bundle_dir` with the launch's own desktop actions
/// set for what the bundle holds now (those set earlier taken out): "Remove Corvexia" where the
/// bundle holds its program, "Go back to the previous version" where a version is kept for it.
std::string with_bundle_actions(const std::string& text, const std::string& bundle_dir);

/// A yes-or-no question to the user, worded in the user's language.
struct Question {
  std::string summary;  ///< the question itself, short
  std::string body;     ///< what the answer yes does, and what stays
  std::string yes;      ///< the label of the answer yes ("Remove")
  std::string no;       ///< the label of the answer no ("Keep")
};

/// How the user answered.
enum class Answer { kYes, kNo, kCannotAsk };

/// Asks `question` on the desktop and waits for the answer. Where the notification server on the
/// session bus has the "actions" capability: a notification with the two answers as its actions,
/// shown and answered over one connection of its own (the server sends the answer to the
/// connection that showed the question); closing it, or ten minutes without an answer, is no.
/// Else, on a display (DISPLAY or WAYLAND_DISPLAY), zenity's question dialog, or kdialog's
/// --yesno, whichever is installed first. Returns the answer, or kCannotAsk when none of them is
/// there: the caller then does nothing that needs the answer.
[[nodiscard]] Answer ask_user(const Question& question);

/// A notice that needs no answer, worded in the user's language.
struct DesktopNotice {
  std::string summary;
  std::string body;
  bool error = false;  ///< an error's icon and urgency; else information
};

/// Shows `notice` as a notification that stays until the user closes it, over a connection of its
/// own, and waits until the server took it (a few seconds at most). Returns 0 when it was shown,
/// -1 when there is no session bus or notification server.
int show_notice(const DesktopNotice& notice);

/// The step at which a launch stopped, for the notice that tells the user.
enum class LaunchStep {
  kLocation,      ///< other users can change the folder of the launcher file or of the bundle
  kExtract,       ///< the payload could not be copied out into "/tmp"
  kDestination,   ///< the launcher file's folder could not be found
  kUnpack,        ///< the bundle could not be unpacked beside the launcher file
  kDesktopEntry,  ///< the entry could not be written or put on the desktop
  kPermissions,   ///< the launch files could not be made executable
  kOpenFolder,    ///< the bundle folder could not be opened
};

/// Starts showing how far the launch has come (unpack_progress), on a thread of its own that
/// looks every 250 ms: after the first second, one notification "Installing Corvexia" on the
/// session bus with the percentage in its body and as its "value" hint, updated in place when the
/// percentage changed; and, when standard error is a terminal, a line there that rewrites itself
/// ("\r") and ends with a newline once the archive is unpacked or the launch ends. Both speak the
/// user's language (translations.h). A launch that ends within the first second shows neither.
/// Without a bus or a notification service only the line is left; the launch is never held up by
/// the bus. Prints nothing on standard output.
void start_progress_display();

/// Stops what start_progress_display started and waits for its thread (at most the few seconds
/// that one update may take). After a launch that succeeded (`launch_result` 0) the progress
/// notification, if one was shown, is replaced by a short "Corvexia is ready" that expires by
/// itself, and an open terminal line shows 100 % and ends; after a failure (-1) the notification
/// stays for notify_launch_failure to replace, and an open line just ends.
void end_progress_display(int launch_result);

/// Tells the user on the desktop, in the user's language (translations.h), that the launch
/// stopped at `failed_step`: one notification on the session bus
/// (org.freedesktop.Notifications.Notify, through gdbus in a child process that is never waited
/// for), in place of the progress notification when one is on screen (end_progress_display),
/// with the product, what failed, the path and reason kept by note_launch_failure and what to do
/// (`tgz_path` tells the temporary folder and files from the others). When the launch stopped at
/// the desktop entry only because the desktop copy was left out (desktop_copy_left_out), the client
/// is usable, and the notice says why it is not on the desktop and that it starts from the
/// applications menu or from the bundle folder (its path). The bus is DBUS_SESSION_BUS_ADDRESS,
/// else the socket "$XDG_RUNTIME_DIR/bus". Returns 0 when the notice was sent off, 1 when there is
/// no session bus (nothing is started), -1 when no process could be started. Prints nothing and
/// never waits on the bus.
int notify_launch_failure(LaunchStep failed_step, const std::string& tgz_path);

#endif  // DESKTOP_DESKTOP_H_
