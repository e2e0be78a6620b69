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

/// The offset of the first byte of `text` that begins no UTF-8 character, or std::string::npos
/// when all of it is UTF-8 as GLib's g_utf8_validate reads it (overlong forms, UTF-16 surrogates
/// and code points past U+10FFFF are no characters). An entry is UTF-8 text: GLib reads no value
/// that is not, and a string value has no escape for other bytes.
std::string::size_type first_non_utf8(std::string_view text);

/// The text that, put at the offset `at` of the entry `entry` in place of what stands there,
/// makes the Exec line hand `path` to the program as one argument, whatever it holds. Inside a
/// double-quoted argument of an Exec line (an odd number of double quotes that no backslash
/// escapes between "Exec=" and `at`, on `at`'s line) it is `path` with a backslash before each
/// double quote, backquote, dollar sign and backslash; elsewhere `path` as it is when it holds
/// only letters, digits and "/._+-", else one double-quoted argument escaped the same way. Either
/// way it is then escaped as a string value, and each "%" doubled so that it is no field code.
///
/// Where `path` is the program of the line (`at` begins its first argument, bare or right after
/// its opening quote) and holds a "%", the text makes "/bin/sh" the program instead, with the
/// script `exec "$0" "$@"` and then `path` as its arguments, so that the shell runs `path` with
/// the line's other arguments: GLib looks an entry's program up before it undoes the "%%", and
/// refuses the entry when no program has the name it looked for. command_behind_shell reads the
/// command behind the shell.
std::string exec_argument_text(const std::string& entry, std::string::size_type at,
                               const std::string& path);

/// The command that `args` (a command as desktop_entry_command reads it) runs in the end: when
/// `args` begins with the shell and script that exec_argument_text puts before a program, what
/// follows them; else `args` itself.
std::vector<std::string> command_behind_shell(const std::vector<std::string>& args);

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

/// The command that a desktop reads from the desktop entry `text` for a start without files, in
/// a file that GLib reads (every line a group header, key line, comment or blank; the first group
/// "[Desktop Entry]", no key before it):
/// the Exec value of its "[Desktop Entry]" group (the last one, when the key is there twice;
/// "Exec[xx]" is another key), its string escapes undone (unescape_string_value), its field codes
/// expanded ("%%" becomes "%", the others stand for nothing), then split (split_command_line).
/// GLib, before it takes the entry, splits the value with its field codes as they stand and
/// looks up the first argument as the program: a program named differently that way (a "%" in
/// it) is not the one it would run, and GLib refuses the entry. Returns 0 with `args` set; -1
/// with `error` set to why (a file GLib does not read, no such group or key, what
/// split_command_line refused in either reading, or a program that GLib looks up under another
/// name).
[[nodiscard]] int desktop_entry_command(const std::string& text, std::vector<std::string>* args,
                                        std::string* error);

/// `entry` with the line `key` + "=" + `value` (escaped as a string value) added first in its
/// "[Desktop Entry]" group, right after the header line, and ended as the header's line is ("\n"
/// or "\r\n"; "\n" when the header ends the text). A text without that header line is no entry a
/// desktop reads, and comes back unchanged.
std::string with_entry_key(const std::string& entry, const std::string& key,
                           const std::string& value);

#endif  // ENTRY_FORMAT_ENTRY_FORMAT_H_
