// entry_template.cc -- judges the bundle's desktop-entry template and fills it in.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_template.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "entry_format/entry_format.h"

namespace {

constexpr std::size_t kClientPlaceholderSize = sizeof(kClientPlaceholder) - 1;  // 13
constexpr std::size_t kIconPlaceholderSize = sizeof(kIconPlaceholder) - 1;      // 14

// Bundle folders in which the launch may run, whose names hold between them every character
// that the reading of an Exec line treats specially: blanks, both quotes, a backslash, a dollar
// sign, backquotes, "%" and field codes, a "#" after a blank, a newline, a tab, a carriage return,
// and a placeholder. A template that starts the client by its exact path from these and from a
// plain one is taken to do so from any folder.
constexpr const char* kHostileBundleFolders[] = {
    "/home/u/a b/\"q\"/$x/`c`/100%/back\\slash/it's/corvexiaclientsos",
    "/home/u/%U %f #h/line\nfeed\ttab\rret/[PATH_TO_BIN]/corvexiaclientsos",
};
constexpr char kPlainBundleFolder[] = "/home/u/corvexiaclientsos";
constexpr char kExecRule[] =
    "[PATH_TO_BIN] must be an Exec argument of its own, bare or inside double quotes";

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
  if (!exec_line_problem(text).empty()) return TemplateFault::kExecLosesClientPath;
  return TemplateFault::kNone;
}

std::string exec_line_problem(const std::string& text) {
  std::string filled;
  std::vector<std::string> args;
  std::string error;
  if (fill_desktop_template(text, kPlainBundleFolder, &filled) != 0) return std::string();
  if (desktop_entry_command(filled, &args, &error) != 0) {
    return "its Exec line cannot be read: " + error;
  }
  args = command_behind_shell(args);
  const auto found =
      std::find(args.begin(), args.end(), bundle_file(kPlainBundleFolder, kClientProgram));
  if (found == args.end()) {
    return std::string("its Exec line does not start the client: ") + kExecRule;
  }
  const auto index = static_cast<std::size_t>(found - args.begin());
  for (const std::string folder : kHostileBundleFolders) {
    if (fill_desktop_template(text, folder, &filled) != 0) continue;
    std::string why;
    if (desktop_entry_command(filled, &args, &error) != 0) {
      why = "could not be read (" + error + ")";
    } else {
      args = command_behind_shell(args);
      if (args.size() <= index) {
        why = "would have no argument where the client's path belongs";
      } else if (args[index] != bundle_file(folder, kClientProgram)) {
        why = "would give " + args[index] + " where the client's path belongs";
      } else {
        continue;
      }
    }
    std::string problem = "in the bundle folder " + folder + ", its Exec line ";
    problem += why;
    problem += ": ";
    return problem += kExecRule;
  }
  return std::string();
}

std::string non_utf8_folder(const std::string& bundle_dir) {
  const std::string::size_type bad = first_non_utf8(bundle_dir);
  if (bad == std::string::npos) return std::string();
  return bundle_dir.substr(0, bundle_dir.find('/', bad));
}

int fill_desktop_template(const std::string& text, const std::string& bundle_dir,
                          std::string* filled) {
  const std::string::size_type client_at = text.find(kClientPlaceholder);
  if (client_at == std::string::npos || !non_utf8_folder(bundle_dir).empty()) return -1;
  const std::string exec =
      exec_argument_text(text, client_at, bundle_file(bundle_dir, kClientProgram));
  std::string out;
  if (!fill_template(text, exec, escape_string_value(bundle_file(bundle_dir, kIconFile)), out)) {
    return -1;
  }
  *filled = std::move(out);
  return 0;
}
