// entry_actions.h -- the desktop actions that the launch adds to an entry: the "Actions=" key of
// its "[Desktop Entry]" group and a "[Desktop Action <id>]" group for each.
// SPDX-License-Identifier: MIT
//
// Desktops show an entry's actions on a right-click (GNOME Shell, KDE, XFCE, Cinnamon, MATE) and
// GLib starts one with g_desktop_app_info_launch_action. The launch adds its own actions to those
// that the template has; the template's own stay as they are. Pure text work, as entry_format.h.
#ifndef ENTRY_FORMAT_ENTRY_ACTIONS_H_
#define ENTRY_FORMAT_ENTRY_ACTIONS_H_

#include <string>
#include <utility>
#include <vector>

/// One desktop action.
struct DesktopAction {
  std::string id;    ///< its name in "Actions=" and in its group's header
  std::string name;  ///< Name=, as it is shown
  /// Name[<locale>]= lines, as (locale, text) pairs.
  std::vector<std::pair<std::string, std::string>> localized_names;
  std::string exec;  ///< the Exec value as it goes on the line (exec_argument_text and the like)
};

/// `entry` with the actions whose ids `owned_ids` names taken out (their ids from every
/// "Actions=" line of the "[Desktop Entry]" group, a line left empty with them; their groups
/// whole), then `actions` added: their ids after the others on the group's last "Actions=" line,
/// or on a new one right after the group's header, and their groups at the end of the text, in
/// order. So the text is the same however often the same actions are set, and an earlier set can
/// be changed. Names are escaped as string values. A text without the "[Desktop Entry]" group
/// comes back unchanged.
std::string with_desktop_actions(const std::string& entry,
                                 const std::vector<std::string>& owned_ids,
                                 const std::vector<DesktopAction>& actions);

#endif  // ENTRY_FORMAT_ENTRY_ACTIONS_H_
