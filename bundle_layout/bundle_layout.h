// bundle_layout.h -- the bundle folder and what the launch needs in it: the folder's name, the
// desktop-entry template, the two programs, the icon, the launcher's own folder, its record and
// its program, the template's placeholders and its limit.
// SPDX-License-Identifier: MIT
//
// Every name that the launch gives a meaning inside the bundle is written down here, once: the
// launch, the desktop step, the unpacking and the packer (which refuses a bundle that the launch
// could not use) all take it from this header. Names of files are relative to the bundle folder.
// Only constants and one inline join, so that nothing runs before main in the launcher image.
#ifndef BUNDLE_LAYOUT_BUNDLE_LAYOUT_H_
#define BUNDLE_LAYOUT_BUNDLE_LAYOUT_H_

#include <cstddef>
#include <string>
#include <string_view>

// ---- the bundle folder ------------------------------------------------------------------------

/// The bundle folder's name: the launch unpacks the bundle into the launcher file's folder under
/// this name.
constexpr char kBundleFolder[] = "corvexiaclientsos";

/// What every member name of a payload's archive begins with: "./", kBundleFolder, "/".
constexpr char kBundleMemberPrefix[] = "./corvexiaclientsos/";
static_assert(std::string_view(kBundleMemberPrefix).size() == 2 + (sizeof kBundleFolder - 1) + 1 &&
                  std::string_view(kBundleMemberPrefix).substr(0, 2) == "./" &&
                  std::string_view(kBundleMemberPrefix).substr(2, sizeof kBundleFolder - 1) ==
                      kBundleFolder &&
                  std::string_view(kBundleMemberPrefix).back() == '/',
              "the member prefix is the bundle folder's name between \"./\" and \"/\"");

// ---- what the launch needs in the bundle folder -----------------------------------------------

/// The desktop-entry template, which the launch fills and rewrites in place. The entries written
/// from it, the desktop copy and the menu entry, carry the same file name.
constexpr char kTemplateFile[] = "corvexia.desktop";

/// The client, which the entry starts: its path replaces kClientPlaceholder.
constexpr char kClientProgram[] = "bin/corvexiaclientsos";

/// The client's companion program, which the launch makes executable beside it.
constexpr char kCompanionProgram[] = "bin/corvexiaclient_desktop";

/// The entry's icon: its path replaces kIconPlaceholder.
constexpr char kIconFile[] = "res/icon/corvexia_client.png";

/// The files that the launch writes or gives a mode, or whose path it puts into the entry: each
/// must be a regular file of the bundle, which the packer checks before it packs.
constexpr const char* kRequiredFiles[] = {kTemplateFile, kClientProgram, kCompanionProgram,
                                          kIconFile};

/// The file `name` (one of the names above) of the bundle folder `bundle_dir`, which has no
/// trailing "/": the two joined by one "/".
inline std::string bundle_file(const std::string& bundle_dir, const char* name) {
  return bundle_dir + "/" + name;
}

// ---- the launcher's own folder in the bundle --------------------------------------------------

/// A hidden folder of the bundle folder that belongs to the launcher: what it keeps about the
/// installed bundle lives there. No bundle may hold it: the packer refuses one that does, and the
/// launch a payload that does.
constexpr char kLauncherFolder[] = ".corvexia-launcher";

/// The install record (install_record.h): what the launches installed, in the launcher's folder.
constexpr char kRecordFile[] = ".corvexia-launcher/installed";
static_assert(std::string_view(kRecordFile).substr(0, sizeof kLauncherFolder - 1) ==
                      kLauncherFolder &&
                  kRecordFile[sizeof kLauncherFolder - 1] == '/',
              "the record lies in the launcher's own folder");

/// The program that removes the bundle, and goes back to its previous version, which the launch
/// writes into the launcher's folder and the entries' desktop actions run:
/// "<this> remove", "<this> go-back".
constexpr char kManageProgram[] = ".corvexia-launcher/manage";
static_assert(std::string_view(kManageProgram).substr(0, sizeof kLauncherFolder - 1) ==
                      kLauncherFolder &&
                  kManageProgram[sizeof kLauncherFolder - 1] == '/',
              "the program lies in the launcher's own folder");

/// The version that the last update replaced, kept for going back to it: a folder that holds the
/// bundle folder's entries as that version had them (its files as further names of the same files,
/// so that only what the update changed takes room), and in its own launcher folder that version's
/// record (kRecordFile), its desktop copy and menu entry as written, named by their roles
/// ("desktop-copy", "menu-entry"), and the list of what was kept (kKeptListName), in the record's
/// format, with each entry's mode and time as they were. One version only: the next update that
/// changes anything keeps the version it replaces instead.
constexpr char kPreviousFolder[] = ".corvexia-launcher/previous";
constexpr char kKeptListName[] = "kept";
static_assert(std::string_view(kPreviousFolder).substr(0, sizeof kLauncherFolder - 1) ==
                      kLauncherFolder &&
                  kPreviousFolder[sizeof kLauncherFolder - 1] == '/',
              "the kept version lies in the launcher's own folder");

// ---- the template -----------------------------------------------------------------------------

/// Where the template wants the client's path; the first one is filled.
constexpr char kClientPlaceholder[] = "[PATH_TO_BIN]";

/// Where the template wants the icon's path; the first one is filled.
constexpr char kIconPlaceholder[] = "[PATH_TO_ICON]";

/// The most bytes a template may have: a shipped template has a few hundred, a desktop entry with
/// many translations of Name and Comment tens of thousands; anything larger is no desktop entry.
/// The launch reads no more than this, and the packer takes no larger template.
constexpr std::size_t kMaxTemplateSize = std::size_t{64} * 1024;

#endif  // BUNDLE_LAYOUT_BUNDLE_LAYOUT_H_
