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

/// The folder that the user-dirs file gives for XDG_`name`_DIR (the last usable line wins);
/// when it gives none, `default_value`, which may be absent.
std::optional<std::string> read_user_dirs_entry(const std::string& name,
                                                const std::optional<std::string>& default_value);

/// The folder for `name`, else HOME + "/Desktop" for "DESKTOP" and HOME for other names, or
/// "/tmp" when HOME is not set. Always holds a value.
std::optional<std::string> user_dir_with_fallback(const std::string& name);

std::string desktop_dir();    ///< user_dir_with_fallback("DESKTOP")
std::string documents_dir();  ///< user_dir_with_fallback("DOCUMENTS")
std::string download_dir();   ///< user_dir_with_fallback("DOWNLOAD")

// Product paths ------------------------------------------------------------------------------

/// The product's two name strings, "Yova" and "Corvexia" at start-up.
extern std::string company_name;
extern std::string product_name;

void set_company_name(const std::string& name);
void set_product_name(const std::string& name);

std::string executable_dir();  ///< folder of the running program + "/"; "" after printing a line
std::string home_dir();        ///< the user's home folder from the password database, or "."
std::string system_config_path();
std::string user_config_path();
std::string install_dir();
std::string install_res_dir();
std::string desktop_entry_install_path();
std::string skin_dir();
std::string icon_dir();
std::string font_dir();
std::string transfer_files_dir();
std::string files_dir();
std::string platform_tag();

#endif  // PATHS_PATHS_H_
