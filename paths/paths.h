// paths.h -- where things are: the user's XDG folders and the product's path conventions.
// SPDX-License-Identifier: MIT
//
// Nothing here is cached: every call reads the environment, the user-dirs file or the link
// "/proc/self/exe" anew. Paths are joined by plain concatenation and never normalised. Strings
// are returned by value; memory exhaustion surfaces as std::bad_alloc.
#ifndef PATHS_PATHS_H_
#define PATHS_PATHS_H_

#include <optional>
#include <string>

// User directories ---------------------------------------------------------------------------
//
// The user-dirs file is XDG_CONFIG_HOME + "/user-dirs.dirs" when XDG_CONFIG_HOME is set and not
// empty, else HOME + "/.config/user-dirs.dirs"; without HOME it is not read. A line
//   XDG_<name>_DIR="$HOME/<rest>"   or   XDG_<name>_DIR="/<absolute>"
// (blanks allowed before the key and around "=", text after the closing quote ignored, a
// backslash escaping the next character) gives HOME + "/" + rest, or the absolute value. Lines
// longer than 511 characters are examined in 511-character pieces. Nothing is printed.

/// The folder that the user-dirs file gives for XDG_`name`_DIR (`name` matched whole and with
/// its case; the last usable line wins). Returns that folder; when HOME is not set, the file
/// cannot be opened or no line gives a folder, returns `default_value` (absent: no string).
std::optional<std::string> read_user_dirs_entry(const std::string& name,
                                                const std::optional<std::string>& default_value);

/// The folder for `name` from the user-dirs file. Without an entry: "/tmp" when HOME is not set,
/// HOME + "/Desktop" when `name` is "DESKTOP", else HOME itself. Always holds a value.
std::optional<std::string> user_dir_with_fallback(const std::string& name);

/// The desktop folder: user_dir_with_fallback("DESKTOP"), for example "/home/ann/Desktop".
std::string desktop_dir();
/// The documents folder: user_dir_with_fallback("DOCUMENTS"); HOME when the file has none.
std::string documents_dir();
/// The download folder: user_dir_with_fallback("DOWNLOAD"); HOME when the file has none.
std::string download_dir();

/// The user's data folder by the XDG Base Directory rule, where menus find the user's own
/// application entries (in its "applications" folder): XDG_DATA_HOME when it is an absolute
/// path; when it is unset, empty or relative, HOME + "/.local/share" when HOME is an absolute
/// path. Returns no folder when neither is absolute (a relative folder would depend on the
/// working directory).
std::optional<std::string> data_home_dir();

// Product paths ------------------------------------------------------------------------------

/// The product's two name strings, "Yova" and "Corvexia" at start-up; the per-user paths below
/// read them at each call.
extern std::string company_name;
extern std::string product_name;

/// Replaces `company_name` with a copy of `name`.
void set_company_name(const std::string& name);
/// Replaces `product_name` with a copy of `name` (which may be empty).
void set_product_name(const std::string& name);

/// The folder of the running program (from the link "/proc/self/exe", read whole however long)
/// followed by "/"; a "\" in the path counts as a separator as "/" does. Returns "" after
/// printing "[ERROR] get dest folder failed" when the link cannot be read or holds no separator.
std::string executable_dir();
/// The home folder of the real user in the password database, exactly as stored; "." when the
/// user has no entry.
std::string home_dir();
/// "/etc/yovaconfig.conf".
std::string system_config_path();
/// home_dir() + "/" + company_name + "/control_config.conf".
std::string user_config_path();
/// "/usr/local/corvexia".
std::string install_dir();
/// install_dir() + "/res".
std::string install_res_dir();
/// install_dir() + "/../../share/applications/corvexiaremote.desktop", ".." pieces kept.
std::string desktop_entry_install_path();
/// executable_dir() + "../res/skin"; "../res/skin" when executable_dir() fails.
std::string skin_dir();
/// executable_dir() + "../res/icon"; "../res/icon" when executable_dir() fails.
std::string icon_dir();
/// executable_dir() + "../res/font"; "../res/font" when executable_dir() fails.
std::string font_dir();
/// documents_dir() + "/" + company_name + "/" + product_name + "/FileTransferFiles".
std::string transfer_files_dir();
/// documents_dir() + "/" + company_name + "/" + product_name + "/Files".
std::string files_dir();
/// "CORVEXIA_X_LINUX".
std::string platform_tag();

#endif  // PATHS_PATHS_H_
