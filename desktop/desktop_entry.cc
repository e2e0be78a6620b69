// desktop_entry.cc -- fills the bundle's desktop-entry template, puts a copy on the desktop and
// one in the user's menu, refreshes the desktop and sets the modes of the launch files.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "desktop/quiet_child.h"
#include "fileio/file_io.h"
#include "paths/paths.h"

namespace {

// The scratch folder's name on the desktop, before its number.
constexpr char kScratchPrefix[] = "/corvexia-";

constexpr std::size_t kBinPlaceholderSize = sizeof(kClientPlaceholder) - 1;  // 13
constexpr std::size_t kIconPlaceholderSize = sizeof(kIconPlaceholder) - 1;   // 14

// The key whose value is the command line.
constexpr char kExecKey[] = "Exec";
// What a backslash escapes inside a double-quoted argument of a command line; GLib adds the
// newline to the four of the desktop entry rules.
constexpr char kEscapedInQuotes[] = "\"`$\\\n";

// A template is read whole, up to kMaxTemplateSize (bundle_layout.h): cutting it, as a fixed
// 4095-byte read would, loses lines, and the in-place rewrite would leave the cut-off tail behind
// the new text.
constexpr std::size_t kReadChunk = 4096;

// The menu entry: the same entry in the user's applications folder, where every menu (GIO's
// lookup by desktop id, which GNOME Shell's search and grid use, KDE, XFCE...) finds it.
constexpr char kMenuFolder[] = "/applications";  // below the user's data folder
constexpr char kEntryGroup[] = "[Desktop Entry]";
constexpr char kTryExecKey[] = "TryExec=";
constexpr char kMenuCacheTool[] = "update-desktop-database";
constexpr mode_t kDataFolderMode = 0700;  // the XDG rule's mode for folders it makes; less umask
constexpr mode_t kMenuFolderMode = 0755;  // less the umask
// Entries in the applications folder are trusted by where they lie: readable, not executable.
constexpr mode_t kMenuEntryMode = 0644;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
constexpr mode_t kScratchMode = 0755;  // less the umask
constexpr mode_t kLaunchFileMode = 0775;
constexpr int kScratchRange = 10000;  // the scratch number has at most four digits
constexpr int kScratchTries = 100;    // names tried before the refresh gives up

// The desktop copy that the last generate_desktop_entry left out; `noted` while it is left out.
// set_bundle_permissions reads it within the same launch, the notice at its end.
LaunchFailure& left_out_copy() {
  static LaunchFailure copy;
  return copy;
}

// Reads the whole template into `text`. Returns false on a read error (its errno in `error`), and
// with `error` 0 for an empty file, for one larger than kMaxTemplateSize and for one holding a
// zero byte: a desktop entry is text, and a zero byte would cut it short in every reader after us.
bool read_template(int fd, std::string& text, int& error) {
  char chunk[kReadChunk];
  error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxTemplateSize) return false;
  }
  return !text.empty() && text.find('\0') == std::string::npos;
}

// Writes `text` over the start of the template open as `fd`, which it covers whole. Returns 0, or
// -1 with errno set.
int rewrite_in_place(int fd, const std::string& text) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
  return write_all(fd, text.data(), text.size());
}

// True when `path` holds only letters, digits and "/._+-": such a path means the same as an
// Exec argument, a string value and a shell word, and goes into the entry unchanged.
bool is_plain_path(const std::string& path) {
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("/._+-", c) != nullptr;
    if (!plain) return false;
  }
  return true;
}

// The escapes of a desktop-entry string value: a backslash doubled, and the control characters
// that would end or change the line written as \n, \t and \r.
std::string escape_string_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A backslash before each character that is special inside a double-quoted Exec argument: double
// quote, backquote, dollar sign and backslash.
std::string escape_inside_quotes(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `text` as it goes into an Exec value: escaped as a string value, since the Exec key is one, and
// each "%" doubled so that it is not read as a field code.
std::string exec_text(const std::string& text) {
  std::string out;
  for (const char c : escape_string_value(text)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The Exec text that hands `path` over as one argument. Inside a double-quoted argument of the
// template, it is escaped for the inside of the quotes. Elsewhere a plain path goes in as it is,
// and any other (a blank, quote, "%" or other reserved character) as one quoted argument.
std::string exec_value(const std::string& path, bool inside_quotes) {
  if (inside_quotes) return exec_text(escape_inside_quotes(path));
  if (is_plain_path(path)) return path;
  return exec_text('"' + escape_inside_quotes(path) + '"');
}

// `value` with the escapes of a string value undone as GLib undoes them: "\s", "\n", "\t", "\r"
// and "\\"; a backslash before any other character stays with it, and one that ends the value is
// dropped.
std::string unescape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) break;
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// The blanks that GLib's key file reader trims (g_ascii_isspace): blank, tab, newline, vertical
// tab, form feed, carriage return.
bool is_key_file_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line of `text` that holds the offset `at`, from its start up to `at`.
std::string_view line_before(std::string_view text, std::string::size_type at) {
  const std::string::size_type newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  const std::string::size_type start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, at - start);
}

// Reads the desktop-entry line `line` (without its line end) as GLib does: blanks before it are
// no part of it; a key line is a key, "=" and its value, with blanks around the key and before
// the value dropped. Sets `key` and `value` and returns true for a key line; false for a comment,
// a group header, a blank line or a line without "=".
bool read_key_line(std::string_view line, std::string_view* key, std::string_view* value) {
  while (!line.empty() && is_key_file_space(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() == '#' || line.front() == '[') return false;
  const std::string_view::size_type equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view k = line.substr(0, equals);
  while (!k.empty() && is_key_file_space(k.back())) k.remove_suffix(1);
  std::string_view v = line.substr(equals + 1);
  while (!v.empty() && is_key_file_space(v.front())) v.remove_prefix(1);
  *key = k;
  *value = v;
  return true;
}

// True when the offset `at` of the template `text` lies inside a double-quoted argument of an
// Exec line: the Exec value before it holds an odd number of double quotes that no backslash
// escapes. Single quotes are ordinary characters here, as the desktop entry rules have it.
bool inside_exec_quotes(std::string_view text, std::string::size_type at) {
  std::string_view key;
  std::string_view before;
  if (!read_key_line(line_before(text, at), &key, &before) || key != kExecKey) return false;
  const std::string unescaped = unescape_string_value(before);
  bool inside = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '\\') {
      ++i;  // whatever it escapes, inside quotes or out, is no quote of the argument's own
    } else if (unescaped[i] == '"') {
      inside = !inside;
    }
  }
  return inside;
}

// The field codes of `line` expanded as GLib expands them for a start without files, before it
// splits the line: "%%" becomes "%", any other code stands for nothing; a "%" at the end stays.
std::string expand_field_codes(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%' || i + 1 == line.size()) {
      out += line[i];
    } else if (line[++i] == '%') {
      out += '%';
    }
  }
  return out;
}

// Splits the command line `line` into arguments by the Exec quoting rules, as GLib's
// g_shell_parse_argv does (see desktop_entry_command). Returns 0, or -1 with `error` set.
int split_command_line(const std::string& line, std::vector<std::string>* args,
                       std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\n')) {
      // A comment, up to the end of its line. GLib takes a "#" after a blank or a newline for
      // one (not after a tab), even in the middle of an argument, which then goes on after the
      // newline; a "#" that ends the text is a comment it calls unfinished.
      if (i + 1 == line.size()) {
        *error = "a \"#\" ends it";
        return -1;
      }
      i = line.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '\\') {
      if (++i == line.size()) {
        *error = "a backslash ends it";
        return -1;
      }
      if (line[i] == '\n') continue;  // joins the two lines
      word += line[i];
      in_word = true;
    } else if (c == '\'') {
      const std::string::size_type end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        *error = "a single quote is left open";
        return -1;
      }
      word.append(line, i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size()) {
          *error = "a double quote is left open";
          return -1;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != '\0' &&
            std::strchr(kEscapedInQuotes, line[i + 1]) != nullptr) {
          ++i;
        }
        word += line[i];
      }
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) {
    *error = "it is empty";
    return -1;
  }
  *args = std::move(words);
  return 0;
}

// Replaces the first "[PATH_TO_BIN]" and the first "[PATH_TO_ICON]" of the template as read.
// Both are found before either is replaced, so that a placeholder inside an inserted path is
// never taken for one of the template's own (the two texts cannot overlap: one ends in "]",
// the other begins with "["). Returns false, changing nothing, when either is missing.
bool fill_template(const std::string& text, const std::string& exec, const std::string& icon,
                   std::string& filled) {
  struct Splice {
    std::string::size_type at;
    std::size_t size;
    const std::string* value;
  };
  Splice first{text.find(kClientPlaceholder), kBinPlaceholderSize, &exec};
  if (first.at == std::string::npos) return false;
  Splice second{text.find(kIconPlaceholder), kIconPlaceholderSize, &icon};
  if (second.at == std::string::npos) return false;
  if (second.at < first.at) std::swap(first, second);

  const std::string::size_type between = first.at + first.size;
  filled.reserve(text.size() + exec.size() + icon.size());
  filled.append(text, 0, first.at);
  filled += *first.value;
  filled.append(text, between, second.at - between);
  filled += *second.value;
  filled.append(text, second.at + second.size, std::string::npos);
  return true;
}

// Makes `folder` a folder: creates it, and each missing folder on the way to it, with `mode`
// (less the umask); existing folders keep their modes. Returns 0, or -1 with errno set (ENOTDIR
// when a file is in the way).
int make_folder_path(const std::string& folder, mode_t mode) {
  for (std::string::size_type end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && part.back() != '/') {  // a doubled "/" names no further folder
      struct stat st {};
      if (::stat(part.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          return -1;
        }
      } else if (errno != ENOENT || (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)) {
        return -1;
      }
    }
    if (end == std::string::npos) return 0;
  }
}

// The entry as the menu gets it: `filled` with "TryExec=" and the client's path (a string value)
// on the line after the group header, so that menus leave the entry out once the client is gone,
// as when the user deletes the bundle folder. The line ends like the header's. A text without
// the header line is no entry any menu reads, and is left as it is.
std::string menu_entry_text(const std::string& filled, const std::string& client_path) {
  const std::size_t header_size = sizeof(kEntryGroup) - 1;
  for (std::string::size_type at = filled.find(kEntryGroup); at != std::string::npos;
       at = filled.find(kEntryGroup, at + 1)) {
    if (at != 0 && filled[at - 1] != '\n') continue;
    std::string::size_type end = at + header_size;
    std::string line_end = "\n";
    if (filled.compare(end, 2, "\r\n") == 0) {
      line_end = "\r\n";
    } else if (end < filled.size() && filled[end] != '\n') {
      continue;  // a longer line that begins like the header
    }
    std::string text = filled;
    if (end == filled.size()) {
      text += line_end;  // the header ends the text without a line end
    }
    end += line_end.size();
    return text.insert(end, kTryExecKey + escape_string_value(client_path) + line_end);
  }
  return filled;
}

// Writes the menu entry: `filled`, with a TryExec line for `client_path`, as corvexia.desktop in
// the applications folder below the user's data folder, which is made when missing (0700 for the
// data folder and any folder on the way to it, 0755 for "applications"). The file is put in place
// whole, so that a menu never reads half an entry; a relaunch from another folder replaces it and
// so points the menu at the newest bundle. Then starts update-desktop-database on the folder in
// the background, where it is installed; that it runs or how it fares changes nothing here.
// Without an absolute HOME or XDG_DATA_HOME there is no menu folder to find, and nothing to do.
// Returns 0, or -1 after "[ERROR] open desktop file failed" (a folder or the new file cannot be
// made) or "[ERROR] write desktop file failed" (it cannot be written or put in place).
int write_menu_entry(const std::string& filled, const std::string& client_path) {
  const std::optional<std::string> data_home = data_home_dir();
  if (!data_home) return 0;
  const std::string folder = *data_home + kMenuFolder;
  const std::string path = folder + "/" + kTemplateFile;
  if (make_folder_path(*data_home, kDataFolderMode) != 0 ||
      make_folder_path(folder, kMenuFolderMode) != 0) {
    note_launch_failure(path, errno);
    std::puts("[ERROR] open desktop file failed");
    return -1;
  }
  switch (replace_file_whole(path, menu_entry_text(filled, client_path), kMenuEntryMode)) {
    case WholeFileResult::kDone:
      break;
    case WholeFileResult::kNotCreated:
      note_launch_failure(path, errno);
      std::puts("[ERROR] open desktop file failed");
      return -1;
    case WholeFileResult::kNotWritten:
      note_launch_failure(path, errno);
      std::puts("[ERROR] write desktop file failed");
      return -1;
  }
  // Its cache maps types to the applications that open them; this entry opens none, but a
  // menu folder whose cache leaves out one of its entries is out of date.
  static_cast<void>(start_quiet_process({kMenuCacheTool, "-q", folder}));
  return 0;
}

}  // namespace

int generate_desktop_entry(const std::string& bundle_dir) {
  left_out_copy() = LaunchFailure();
  const std::string template_path = bundle_file(bundle_dir, kTemplateFile);
  const std::string copy_path = desktop_dir() + "/" + kTemplateFile;
  const std::string client_path = bundle_client_path(bundle_dir);

  UniqueFd entry(::open(template_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!entry.valid()) {
    note_launch_failure(template_path, errno);
    std::puts("[ERROR] open desktop file failed");
    return -1;
  }
  std::string text;
  int read_error = 0;
  if (!read_template(entry.get(), text, read_error)) {
    note_launch_failure(template_path, read_error);
    std::puts("[ERROR] read desktop file failed");
    return -1;
  }
  std::string filled;
  // A template without its placeholders (one filled by an earlier run, say) fails without a
  // line of its own; the caller's line says that the entry was not made.
  if (fill_desktop_template(text, bundle_dir, &filled) != 0) {
    note_launch_failure(template_path, 0);
    return -1;
  }

  // The desktop copy is opened, and so emptied, only now that its new text is ready: a broken
  // template leaves the entry of an earlier run working. A copy that cannot be made (no desktop
  // folder, as on a fresh account or a tiling desktop; one that cannot be written) is no reason
  // to leave the client unusable: the bundle's entry and the menu entry start it as well, so
  // the step goes on without the copy and reports the failure at its end.
  LaunchFailure copy_failure;
  UniqueFd copy(::open(copy_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (!copy.valid()) {
    const int error = errno;
    copy_failure = LaunchFailure{true, copy_path, error};
    std::puts("[ERROR] open desktop file failed");
  }
  // Every inserted value is longer than its placeholder, so the filled text covers the whole
  // template and the in-place rewrite needs no truncation. close() is where a delayed write
  // error (quota, network file system) shows up last.
  if (rewrite_in_place(entry.get(), filled) != 0 || entry.Close() != 0) {
    note_launch_failure(template_path, errno);
    std::puts("[ERROR] write desktop file failed");
    return -1;
  }
  if (copy.valid() &&
      (write_all(copy.get(), filled.data(), filled.size()) != 0 || copy.Close() != 0)) {
    const int error = errno;
    copy_failure = LaunchFailure{true, copy_path, error};
    std::puts("[ERROR] write desktop file failed");
  }
  const bool with_copy = !copy_failure.noted;
  if (write_menu_entry(filled, client_path) != 0) return -1;

  if (trust_desktop_file(template_path) != 0 || (with_copy && trust_desktop_file(copy_path) != 0)) {
    std::puts("[ERROR] trust desktop file failed");
    return -1;
  }
  // Other desktops keep trust marks of their own. They are set beside the one above, once both
  // files hold their final text (one of them is a checksum of it); they change nothing in the
  // outcome of the step, so a command that cannot start is not a failure.
  static_cast<void>(mark_trusted_for_other_desktops(template_path));
  if (!with_copy) {
    // Nothing new on the desktop for its file manager to notice, and perhaps no desktop at all.
    left_out_copy() = copy_failure;
    return -1;
  }
  static_cast<void>(mark_trusted_for_other_desktops(copy_path));
  if (refresh_desktop() != 0) {
    std::puts("[ERROR] restart nautilus failed");
    return -1;
  }
  return 0;
}

bool desktop_copy_left_out() { return left_out_copy().noted; }

const LaunchFailure& desktop_copy_failure() { return left_out_copy(); }

std::string bundle_client_path(const std::string& bundle_dir) {
  return bundle_file(bundle_dir, kClientProgram);
}

int fill_desktop_template(const std::string& text, const std::string& bundle_dir,
                          std::string* filled) {
  const std::string::size_type bin_at = text.find(kClientPlaceholder);
  if (bin_at == std::string::npos) return -1;
  const std::string exec =
      exec_value(bundle_client_path(bundle_dir), inside_exec_quotes(text, bin_at));
  std::string out;
  if (!fill_template(text, exec, escape_string_value(bundle_file(bundle_dir, kIconFile)), out))
    return -1;
  *filled = std::move(out);
  return 0;
}

int desktop_entry_command(const std::string& text, std::vector<std::string>* args,
                          std::string* error) {
  bool in_group = false;
  bool found = false;
  std::string_view value;
  const std::string_view all = text;
  for (std::string::size_type start = 0; start < all.size();) {
    std::string::size_type end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_key_file_space(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '[') {
      // The group's name runs up to the last "]".
      in_group = line.substr(0, line.rfind(']') + 1) == kEntryGroup;
      continue;
    }
    std::string_view key;
    std::string_view line_value;
    if (in_group && read_key_line(line, &key, &line_value) && key == kExecKey) {
      value = line_value;  // the last one counts, as in GLib
      found = true;
    }
  }
  if (!found) {
    *error = std::string("it has no ") + kExecKey + " key in its group " + kEntryGroup;
    return -1;
  }
  return split_command_line(expand_field_codes(unescape_string_value(value)), args, error);
}

int refresh_desktop() {
  // The second number of the run's sequence; the first named the temporary archive.
  const int first = std::rand() % kScratchRange;
  // Creating and removing a folder changes the desktop folder, which makes the file manager
  // read it again and show the new entry with its trust mark. Launches of other launcher files
  // started in the same second draw the same number and may be here at the same moment: a
  // name taken is passed over for the next ones.
  std::string scratch;
  int error = EEXIST;
  for (int i = 0; i < kScratchTries && error == EEXIST; ++i) {
    scratch = desktop_dir() + kScratchPrefix +
              to_decimal_string(static_cast<std::uint32_t>((first + i) % kScratchRange));
    error = ::mkdir(scratch.c_str(), kScratchMode) == 0 ? 0 : errno;
  }
  if (error != 0) {
    note_launch_failure(scratch, error);
    std::puts("[ERROR] create desktop tmp directory failed");
    return -1;
  }
  if (::rmdir(scratch.c_str()) != 0) {
    note_launch_failure(scratch, errno);
    std::puts("[ERROR] remove desktop tmp directory failed");
    return -1;
  }
  return 0;
}

int set_bundle_permissions(const std::string& bundle_dir) {
  std::vector<std::string> launch_files = {bundle_file(bundle_dir, kTemplateFile)};
  // A copy left out is missing, or is not the launch's to change: an earlier one on a read-only
  // desktop, a folder of the user's at its name.
  if (!desktop_copy_left_out()) launch_files.push_back(desktop_dir() + "/" + kTemplateFile);
  launch_files.push_back(bundle_file(bundle_dir, kClientProgram));
  launch_files.push_back(bundle_file(bundle_dir, kCompanionProgram));
  for (const std::string& path : launch_files) {
    if (::chmod(path.c_str(), kLaunchFileMode) != 0) {
      note_launch_failure(path, errno);
      return -1;
    }
  }
  return 0;
}
