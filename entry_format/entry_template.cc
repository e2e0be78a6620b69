// entry_template.cc -- judges the bundle's desktop-entry template and fills it in.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_template.h"

#include <utility>

#include "bundle_layout/bundle_layout.h"
#include "entry_format/entry_format.h"

namespace {

constexpr std::size_t kClientPlaceholderSize = sizeof(kClientPlaceholder) - 1;  // 13
constexpr std::size_t kIconPlaceholderSize = sizeof(kIconPlaceholder) - 1;      // 14

// Replaces the first kClientPlaceholder by `exec` and the first kIconPlaceholder by `icon`.
// Both are found before either is replaced, so that a placeholder inside an inserted path is
// never taken for one of the template's own (the two texts cannot overlap: one ends in "]", the
// other begins with "["). Returns false, changing nothing, when either is missing.
bool fill_template(const std::string& text, const std::string& exec, const std::string& icon,
                   std::string& filled) {
  struct Splice {
    std::string::size_type at;
    std::size_t size;
    const std::string* value;
  };
  Splice first{text.find(kClientPlaceholder), kClientPlaceholderSize, &exec};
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

}  // namespace

TemplateFault template_fault(const std::string& text) {
  if (text.size() > kMaxTemplateSize) return TemplateFault::kTooLarge;
  if (text.find('\0') != std::string::npos) return TemplateFault::kZeroByte;
  if (text.find(kClientPlaceholder) == std::string::npos) {
    return TemplateFault::kNoClientPlaceholder;
  }
  if (text.find(kIconPlaceholder) == std::string::npos) return TemplateFault::kNoIconPlaceholder;
  return TemplateFault::kNone;
}

int fill_desktop_template(const std::string& text, const std::string& bundle_dir,
                          std::string* filled) {
  const std::string::size_type client_at = text.find(kClientPlaceholder);
  if (client_at == std::string::npos) return -1;
  const std::string exec =
      exec_argument_text(text, client_at, bundle_file(bundle_dir, kClientProgram));
  std::string out;
  if (!fill_template(text, exec, escape_string_value(bundle_file(bundle_dir, kIconFile)), out)) {
    return -1;
  }
  *filled = std::move(out);
  return 0;
}
