// entry_template.h -- the bundle's desktop-entry template: what makes one usable, and how the
// launch fills it in.
// SPDX-License-Identifier: MIT
//
// The template is a desktop entry with two placeholders (bundle_layout.h). The launch fills it in
// and refuses what it cannot use; the packer refuses the same templates before it packs, and its
// checks fill a template as the launch would: both judge by template_fault and fill with
// fill_desktop_template, and each says in its own words what it refused (the Exec rule's words,
// which name a folder and what its filling gives, come from here: exec_line_problem).
#ifndef ENTRY_FORMAT_ENTRY_TEMPLATE_H_
#define ENTRY_FORMAT_ENTRY_TEMPLATE_H_

#include <string>

/// What keeps a template from being used, in the order in which template_fault looks.
enum class TemplateFault {
  kNone,                 ///< the template can be filled in
  kTooLarge,             ///< more than kMaxTemplateSize bytes
  kZeroByte,             ///< a zero byte: an entry is text, and every reader would stop there
  kNoClientPlaceholder,  ///< no kClientPlaceholder (an empty text has neither placeholder)
  kNoIconPlaceholder,    ///< no kIconPlaceholder
  /// the Exec line, filled as the launch fills it, does not hand the client its exact path
  /// wherever the launcher file lies (exec_line_problem says how)
  kExecLosesClientPath,
};

/// The first fault of the template text `text`, or kNone.
TemplateFault template_fault(const std::string& text);

/// How the Exec line of the template `text` fails to hand the client its exact path, as words
/// for a line ("its Exec line does not start the client: ..."); empty when it does, and when a
/// placeholder is missing. The template is filled for a plain bundle folder and for bundle
/// folders whose names hold between them every character that the reading of an Exec line
/// treats specially (blanks, both quotes, a backslash, "$", backquotes, "%" and field codes, a
/// "#" after a blank, a newline, a tab, a carriage return, a placeholder), and each filling is
/// read as GLib reads it (desktop_entry_command, then command_behind_shell): the argument that
/// the client's path fills for the plain folder must be the client's exact path for the others.
/// So kClientPlaceholder must be an Exec argument of its own, bare or inside double quotes.
std::string exec_line_problem(const std::string& text);

/// The folder on the way to the bundle folder `bundle_dir` whose name no desktop entry can hold:
/// `bundle_dir` up to the end of its first name that is not UTF-8 (first_non_utf8), since an
/// entry is UTF-8 text and has no escape for other bytes; empty when every name is UTF-8.
std::string non_utf8_folder(const std::string& bundle_dir);

/// Fills the template text `text` for the bundle folder `bundle_dir` into `filled`, as the launch
/// writes it. The first kClientPlaceholder becomes the client's path (kClientProgram in
/// `bundle_dir`), written so that the Exec line hands it over as one argument, whatever it holds
/// (exec_argument_text). The first kIconPlaceholder becomes the icon's path (kIconFile),
/// escaped as a string value (quotes in a string value are its own characters). Both
/// placeholders are found in the template as read, so that one inside an inserted path is never
/// filled. Returns 0; -1, leaving `filled` as it was, when a placeholder is missing or when
/// `bundle_dir` holds a name that is not UTF-8 (non_utf8_folder), which no entry can name.
[[nodiscard]] int fill_desktop_template(const std::string& text, const std::string& bundle_dir,
                                        std::string* filled);

#endif  // ENTRY_FORMAT_ENTRY_TEMPLATE_H_
