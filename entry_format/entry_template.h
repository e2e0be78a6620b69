// entry_template.h -- the bundle's desktop-entry template: what makes one usable, and how the
// launch fills it in.
// SPDX-License-Identifier: MIT
//
// The template is a desktop entry with two placeholders (bundle_layout.h). The launch fills it in
// and refuses what it cannot use; the packer refuses the same templates before it packs, and its
// checks fill a template as the launch would: both judge by template_fault and fill with
// fill_desktop_template, and each says in its own words what it refused.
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
};

/// The first fault of the template text `text`, or kNone.
TemplateFault template_fault(const std::string& text);

/// Fills the template text `text` for the bundle folder `bundle_dir` into `filled`, as the launch
/// writes it. The first kClientPlaceholder becomes the client's path (kClientProgram in
/// `bundle_dir`), written so that the Exec line hands it over as one argument, whatever it holds
/// (exec_argument_text). The first kIconPlaceholder becomes the icon's path (kIconFile),
/// escaped as a string value (quotes in a string value are its own characters). Both
/// placeholders are found in the template as read, so that one inside an inserted path is never
/// filled. Returns 0; -1, leaving `filled` as it was, when a placeholder is missing.
[[nodiscard]] int fill_desktop_template(const std::string& text, const std::string& bundle_dir,
                                        std::string* filled);

#endif  // ENTRY_FORMAT_ENTRY_TEMPLATE_H_
