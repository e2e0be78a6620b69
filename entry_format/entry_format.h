// entry_format.h -- the desktop-entry format, written and read as GLib reads it: string values
// and their escapes, the Exec line's quoting, field codes and splitting, and key lines.
// SPDX-License-Identifier: MIT
//
// What the launch writes into an entry and what the packer's checks read back out of one are
// both done here, each writer beside the reader that undoes it, so that the two can never drift
// apart. Reading follows GLib (its key file reader and g_shell_parse_argv), which is what the
// desktops that run an entry use; where the freedesktop rules and GLib differ, GLib is followed
// and the difference said. Pure text work: nothing here touches a file.
#ifndef ENTRY_FORMAT_ENTRY_FORMAT_H_
#define ENTRY_FORMAT_ENTRY_FORMAT_H_

#include <string>
#include <string_view>
#include <vector>

/// `value` as a string value of an entry: a backslash doubled, and the control characters that
/// would end or change the line written as "\n", "\t" and "\r". unescape_string_value gives it
/// back.
std::string escape_string_value(const std::string& value);

/// `value` with the escapes of a string value undone as GLib undoes them: "\s", "\n", "\t", "\r"
/// and "\\"; a backslash before any other character stays with it (the Exec quoting rules read
/// it next), and one that ends the value is dropped.
std::string unescape_string_value(std::string_view value);

/// The text that, put at the offset `at` of the entry `entry` in place of what stands there,
/// makes the Exec line hand `path` to the program as one argument, whatever it holds. Inside a
/// double-quoted argument of an Exec line (an odd number of double quotes that no backslash
/// escapes between "Exec=" and `at`, on `at`'s line) it is `path` with a backslash before each
/// double quote, backquote, dollar sign and backslash; elsewhere `path` as it is when it holds
/// only letters, digits and "/._+-", else one double-quoted argument escaped the same way. Either
/// way it is then escaped as a string value, and each "%" doubled so that it is no field code.
std::string exec_argument_text(const std::string& entry, std::string::size_type at,
                               const std::string& path);

/// Splits the command line `line` (field codes expanded) into arguments by the Exec quoting
/// rules, as GLib's g_shell_parse_argv does: blanks, tabs and newlines part arguments outside
/// quotes; inside double quotes a backslash escapes a double quote, backquote, dollar sign,
/// backslash or newline; outside quotes it escapes any character (before a newline it joins the
/// lines); single quotes take everything up to the next one as it is (GLib reads them, although
/// the desktop entry rules have none); "#" after a blank or a newline begins a comment up to the
/// end of its line. Returns 0 with `args` set; -1 with `error` set to why (a quote left open, a
/// backslash or a "#" at the end, no argument at all), `args` unchanged.
[[nodiscard]] int split_command_line(const std::string& line, std::vector<std::string>* args,
                                     std::string* error);

/// The command that a desktop reads from the desktop entry `text` for a start without files:
/// the Exec value of its "[Desktop Entry]" group (the last one, when the key is there twice;
/// "Exec[xx]" is another key), its string escapes undone (unescape_string_value), its field codes
/// expanded ("%%" becomes "%", the others stand for nothing), then split (split_command_line).
/// Returns 0 with `args` set; -1 with `error` set to why (no such group or key, or what
/// split_command_line refused).
[[nodiscard]] int desktop_entry_command(const std::string& text, std::vector<std::string>* args,
                                        std::string* error);

/// `entry` with the line `key` + "=" + `value` (escaped as a string value) added first in its
/// "[Desktop Entry]" group, right after the header line, and ended as the header's line is ("\n"
/// or "\r\n"; "\n" when the header ends the text). A text without that header line is no entry a
/// desktop reads, and comes back unchanged.
std::string with_entry_key(const std::string& entry, const std::string& key,
                           const std::string& value);

#endif  // ENTRY_FORMAT_ENTRY_FORMAT_H_
