// lifecycle.h -- what becomes of a bundle once it is installed: its removal, at the user's word,
// and its going back to the version before the last update, by the program that the launch
// writes into the bundle's own folder.
// SPDX-License-Identifier: MIT
//
// The entries that the launch writes carry a desktop action "Remove Corvexia" that runs that
// program (kManageProgram, bundle_layout.h). What it removes is what the install record says the
// launches put on the machine (install_record.h), and nothing else: the user's own data (the
// per-user configuration file and the transfer folders of the product's path conventions,
// paths.h) stays, and so does the launcher file, which can install the bundle again.
#ifndef LIFECYCLE_LIFECYCLE_H_
#define LIFECYCLE_LIFECYCLE_H_

#include <string>

/// Names of the folder that a removal moves the bundle folder to, in the same folder, before it
/// deletes it: this prefix and six characters of its choosing.
constexpr char kRemovalPrefix[] = ".corvexia-remove-";

/// How a removal ended.
enum class RemovalResult {
  kRemoved,  ///< the bundle is gone, with what the launches put on the machine for it
  kKept,     ///< the user said no, or could not be asked: nothing changed
  kFailed,   ///< nothing changed, or (said in the notice) only a leftover stays
};

/// Removes the bundle folder `bundle_dir` (no trailing "/") and what the launches put on the
/// machine for it, once the user said yes (ask_user, desktop.h). First it takes the lock of the
/// launches in the bundle's folder (wait_for_launches_in), so that no launch runs meanwhile, and
/// reads the bundle's record: without one (a bundle of an earlier release) or with a damaged one,
/// it removes nothing and says how to remove by hand. Where nobody can be asked, nothing is
/// removed either, and the notice says how to remove by hand. Confirmed, in this order:
///   1. the trust marks of the bundle's entry and the desktop copy are taken back
///      (untrust_desktop_file), since they are kept by path;
///   2. the bundle folder leaves its name in one rename, to a hidden folder beside it
///      (kRemovalPrefix): from then on it is gone whole, and before then nothing has changed (a
///      rename that fails puts the trust marks back and changes nothing);
///   3. the desktop copy and the menu entry go, if they still hold what the launch wrote there
///      (outside_as_written): one that the user changed, or that a launch from another folder
///      wrote since, stays; so do the entries of the payload outside the bundle folder, those still
///      as installed; the menu's cache is refreshed (refresh_menu_cache); the folders made for the
///      menu entry go once nothing but that cache is in them;
///   4. the hidden folder is deleted, with all the client wrote into the bundle folder.
/// Its last notice says what stays: the user's data that exists, by path, and the launcher file
/// for a new install; or what could not be removed. Returns what happened.
[[nodiscard]] RemovalResult remove_bundle(const std::string& bundle_dir);

/// How going back ended.
enum class GoBackResult {
  kDone,     ///< the bundle is the version before the last update again
  kNothing,  ///< no version is kept to go back to: nothing changed
  kFailed,   ///< some entries could not be put back (said in the notice)
};

/// Puts back the version of the bundle folder `bundle_dir` that the last update replaced and kept
/// (kPreviousFolder, bundle_layout.h), under the lock of the launches in its folder, with renames
/// alone: each entry of that version's record where it was, with its recorded mode and time;
/// what the newer version installed and the earlier one lacks goes, where it is still as
/// installed; the desktop copy and the menu entry as that version wrote them, where they still
/// hold what the newer one wrote (trusted again: a desktop that checks their content sees new
/// content); then that version's record. What the record does not name (the client's and the
/// user's files) stays, and so does the user's data. The kept version is used up: there is no
/// going back twice. Its last notice says what happened. Returns what happened.
[[nodiscard]] GoBackResult go_back(const std::string& bundle_dir);

#endif  // LIFECYCLE_LIFECYCLE_H_
