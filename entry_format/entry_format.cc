// entry_format.cc -- writes and reads the desktop-entry format: string values, the Exec line,
// key lines.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_format.h"

#include <cstring>
#include <utility>

namespace {

// The group whose keys a desktop reads to start the entry.
constexpr char kEntryGroup[] = "[Desktop Entry]";
// The key whose value is the command line.
constexpr char kExecKey[] = "Exec";
// What a backslash escapes inside a double-quoted argument of a command line; GLib adds the
// newline to the four of the desktop entry rules.
constexpr char kEscapedInQuotes[] = "\"`$\\\n";
// The program and script that run a program whose path holds a "%" (exec_argument_text): the
// shell's "$0" is its first argument after the script, the program's path.
constexpr char kShellProgram[] = "/bin/sh";
constexpr char kShellOption[] = "-c";
constexpr char kShellScript[] = "exec \"$0\" \"$@\"";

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

// True when the offset `at` of the entry `text` lies inside a double-quoted argument of an Exec
// line: the Exec value before it holds an odd number of double quotes that no backslash escapes.
// Single quotes are ordinary characters here, as the desktop entry rules have it.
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

// True when the offset `at` of the entry `text` begins the first argument of an Exec line, the
// program: nothing but blanks before it in the value, or only the opening quote of the argument.
bool begins_exec_program(std::string_view text, std::string::size_type at) {
  std::string_view key;
  std::string_view before;
  if (!read_key_line(line_before(text, at), &key, &before) || key != kExecKey) return false;
  const std::string unescaped = unescape_string_value(before);
  const std::string::size_type start = unescaped.find_first_not_of(" \t\n");
  return start == std::string::npos || unescaped.compare(start, std::string::npos, "\"") == 0;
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

}  // namespace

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

std::string::size_type first_non_utf8(std::string_view text) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned lead = bytes[i];
    std::size_t length = 1;
    unsigned cp = lead;
    unsigned min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1Fu;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0Fu;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07u;
      min = 0x10000;
    } else if (lead >= 0x80) {
      return i;  // a continuation byte, or a lead byte of no character
    }
    if (text.size() - i < length) return i;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0u) != 0x80u) return i;
      cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
    i += length;
  }
  return std::string::npos;
}

std::string exec_argument_text(const std::string& entry, std::string::size_type at,
                               const std::string& path) {
  const bool quoted = inside_exec_quotes(entry, at);
  if (path.find('%') != std::string::npos && begins_exec_program(entry, at)) {
    // The shell is the program, which GLib finds; "%%" in its arguments is undone before they
    // are split. Inside the template's quotes, the quotes close after the shell's name and open
    // again for the path, which the template's own closing quote ends.
    const std::string shell = std::string(kShellProgram) + (quoted ? "\" " : " ") + kShellOption +
                              " \"" + escape_inside_quotes(kShellScript) + "\" \"" +
                              escape_inside_quotes(path) + (quoted ? "" : "\"");
    return exec_text(shell);
  }
  // Inside a double-quoted argument of the entry, escaped for the inside of the quotes.
  // Elsewhere a plain path goes in as it is, and any other (a blank, quote, "%" or other reserved
  // character) as one quoted argument.
  if (quoted) return exec_text(escape_inside_quotes(path));
  if (is_plain_path(path)) return path;
  return exec_text('"' + escape_inside_quotes(path) + '"');
}

std::vector<std::string> command_behind_shell(const std::vector<std::string>& args) {
  constexpr std::size_t kShellWords = 3;  // the shell, its option and its script
  if (args.size() > kShellWords && args[0] == kShellProgram && args[1] == kShellOption &&
      args[2] == kShellScript) {
    return std::vector<std::string>(args.begin() + kShellWords, args.end());
  }
  return args;
}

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

int desktop_entry_command(const std::string& text, std::vector<std::string>* args,
                          std::string* error) {
  bool in_group = false;
  bool seen_group = false;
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
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The group's name runs up to the last "]". GLib takes an application only from a file
      // whose first group is the entry's.
      const std::string_view group = line.substr(0, line.rfind(']') + 1);
      in_group = group == kEntryGroup;
      if (!seen_group && !in_group) {
        *error = "its first group is " + std::string(group) + ", not " + kEntryGroup;
        return -1;
      }
      seen_group = true;
      continue;
    }
    std::string_view key;
    std::string_view line_value;
    // GLib reads no file with a line that is no group, key or comment, nor a key before the
    // first group.
    if (!read_key_line(line, &key, &line_value)) {
      *error = "its line " + std::string(line) + " is no group, key or comment";
      return -1;
    }
    if (!seen_group) {
      *error = "its key " + std::string(key) + " comes before any group";
      return -1;
    }
    if (in_group && key == kExecKey) {
      value = line_value;  // the last one counts, as in GLib
      found = true;
    }
  }
  if (!found) {
    *error = std::string("it has no ") + kExecKey + " key in its group " + kEntryGroup;
    return -1;
  }
  const std::string command = unescape_string_value(value);
  std::vector<std::string> words;
  if (split_command_line(expand_field_codes(command), &words, error) != 0) return -1;
  // GLib's own check before it takes the entry: the program, split out of the value with its
  // field codes as they stand, must be a program that is there. Named otherwise than the program
  // that runs, it is not (a "%%" in it); a value that does not split that way is refused too.
  std::vector<std::string> unexpanded;
  if (split_command_line(command, &unexpanded, error) != 0) {
    *error = "before its field codes are expanded, " + *error;
    return -1;
  }
  if (unexpanded[0] != words[0]) {
    *error = "GLib looks its program up as " + unexpanded[0] + ", not as the " + words[0] +
             " that it runs, and refuses the entry";
    return -1;
  }
  *args = std::move(words);
  return 0;
}

std::string with_entry_key(const std::string& entry, const std::string& key,
                           const std::string& value) {
  const std::size_t header_size = sizeof(kEntryGroup) - 1;
  for (std::string::size_type at = entry.find(kEntryGroup); at != std::string::npos;
       at = entry.find(kEntryGroup, at + 1)) {
    if (at != 0 && entry[at - 1] != '\n') continue;
    std::string::size_type end = at + header_size;
    std::string line_end = "\n";
    if (entry.compare(end, 2, "\r\n") == 0) {
      line_end = "\r\n";
    } else if (end < entry.size() && entry[end] != '\n') {
      continue;  // a longer line that begins like the header
    }
    std::string text = entry;
    if (end == entry.size()) {
      text += line_end;  // the header ends the text without a line end
    }
    end += line_end.size();
    std::string line = key;
    line += '=';
    line += escape_string_value(value);
    line += line_end;
    return text.insert(end, line);
  }
  return entry;
}
