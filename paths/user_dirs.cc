// user_dirs.cc -- finds the user's desktop, documents and download folders in the XDG user-dirs
// file, and the user's data folder. SPDX-License-Identifier: MIT
//
// The user-dirs file is the one that xdg-user-dirs writes and that shells source: lines such as
//   XDG_DESKTOP_DIR="$HOME/Desktop"
// Its values are shell words in double quotes, so a backslash escapes the next character. Nothing
// is cached: the environment and the file are read anew at every call, and a folder is returned
// exactly as the file spells it (no check that it exists, no trimming, no normalising).
#include "paths/paths.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace {

// The file is read through a buffer of this size, so a line arrives in pieces of at most 511
// characters and each piece is examined as a line of its own. This keeps the results identical
// to the reference lookup of xdg-user-dirs, which reads the same way.
constexpr int kLineBufferSize = 512;

constexpr std::string_view kKeyPrefix = "XDG_";
constexpr std::string_view kKeySuffix = "_DIR";
constexpr std::string_view kHomeValuePrefix = "$HOME/";  // "$HOME" alone is not a folder
constexpr char kQuote = '"';
constexpr char kEscape = '\\';
constexpr char kAssign = '=';
constexpr char kSeparator = '/';

constexpr char kConfigHomeFile[] = "/user-dirs.dirs";    // below XDG_CONFIG_HOME
constexpr char kHomeFile[] = "/.config/user-dirs.dirs";  // below HOME
constexpr char kDesktopName[] = "DESKTOP";
constexpr char kDesktopFallback[] = "/Desktop";  // below HOME
constexpr char kNoHomeFallback[] = "/tmp";
constexpr char kDataHomeFallback[] = "/.local/share";  // below HOME

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Only a space and a tab are blanks in the file; a carriage return or a form feed is not.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// Removes `prefix` from the front of `text` when `text` begins with it; says whether it did.
bool consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The file whose lines are read: XDG_CONFIG_HOME counts only when it is set and not empty. The
// parts are joined as they are, so a relative or doubled-slash variable gives such a path.
std::string user_dirs_file_path(const char* home) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] != '\0') {
    return std::string(config_home) + kConfigHomeFile;
  }
  return std::string(home) + kHomeFile;
}

// The folder that one line gives for XDG_`name`_DIR, or no folder when the line is anything else:
// a comment, another key, a key that goes on after "_DIR" (XDG_DESKTOP_DIRS), a value without its
// opening quote, or a value that begins with neither "$HOME/" nor "/".
std::optional<std::string> folder_from_line(std::string_view line, std::string_view name,
                                            std::string_view home) {
  skip_blanks(line);
  if (!consume(line, kKeyPrefix) || !consume(line, name) || !consume(line, kKeySuffix)) {
    return std::nullopt;
  }
  skip_blanks(line);
  if (line.empty() || line.front() != kAssign) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks(line);
  if (line.empty() || line.front() != kQuote) return std::nullopt;
  line.remove_prefix(1);

  std::string folder;
  if (consume(line, kHomeValuePrefix)) {
    folder.append(home);
    folder.push_back(kSeparator);
  } else if (line.empty() || line.front() != kSeparator) {
    return std::nullopt;
  }
  // The value ends at the first quote that no backslash escapes, or with the line when it has
  // no closing quote; what follows the quote (a comment, say) is ignored. A backslash that ends
  // the line has nothing to escape and stands for itself.
  for (std::size_t i = 0; i < line.size() && line[i] != kQuote; ++i) {
    if (line[i] == kEscape && i + 1 < line.size()) ++i;
    folder.push_back(line[i]);
  }
  return folder;
}

}  // namespace

std::optional<std::string> read_user_dirs_entry(const std::string& name,
                                                const std::optional<std::string>& default_value) {
  // Without HOME the file is not read at all, even when XDG_CONFIG_HOME names one: a "$HOME/"
  // value could not be resolved, and the callers have their own answer for this case.
  const char* home = std::getenv("HOME");
  if (home == nullptr) return default_value;

  const UniqueFile file(std::fopen(user_dirs_file_path(home).c_str(), "r"));
  if (!file) return default_value;

  std::optional<std::string> folder;
  char piece[kLineBufferSize];
  // A read error ends the reading just as the end of the file does: the lookup reports nothing.
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
    std::string_view line(piece);  // the text of a piece ends at its first zero byte
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // The last matching line wins; a line that does not match leaves an earlier folder alone.
    if (std::optional<std::string> found = folder_from_line(line, name, home)) {
      folder = std::move(found);
    }
  }
  if (folder) return folder;
  return default_value;
}

std::optional<std::string> user_dir_with_fallback(const std::string& name) {
  if (std::optional<std::string> folder = read_user_dirs_entry(name, std::nullopt)) return folder;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(kNoHomeFallback);
  if (name == kDesktopName) return std::string(home) + kDesktopFallback;
  return std::string(home);
}

// user_dir_with_fallback always has a folder: running out of memory throws std::bad_alloc from
// the string operations instead of leaving it empty, so the getters need no answer of their own.
std::string desktop_dir() { return *user_dir_with_fallback(kDesktopName); }
std::string documents_dir() { return *user_dir_with_fallback("DOCUMENTS"); }
std::string download_dir() { return *user_dir_with_fallback("DOWNLOAD"); }

std::optional<std::string> data_home_dir() {
  // The rule ignores a relative XDG_DATA_HOME (an empty one included) and falls back on HOME.
  const auto absolute = [](const char* value) {
    return value != nullptr && value[0] == kSeparator;
  };
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (absolute(data_home)) return std::string(data_home);
  const char* home = std::getenv("HOME");
  if (absolute(home)) return std::string(home) + kDataHomeFallback;
  return std::nullopt;
}
