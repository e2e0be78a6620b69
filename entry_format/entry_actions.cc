// entry_actions.cc -- adds the launch's own desktop actions to an entry, beside the template's.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_actions.h"

#include <algorithm>
#include <string_view>

#include "entry_format/entry_format.h"

namespace {

constexpr std::string_view kEntryGroup = "Desktop Entry";
constexpr std::string_view kActionGroupPrefix = "Desktop Action ";  // then the action's id
constexpr char kActionsKey[] = "Actions";
constexpr char kListSeparator = ';';

// One line of the text: its content without the line end, and the line end ("\n", "\r\n" or
// none for a last line without one).
struct Line {
  std::string_view content;
  std::string_view end;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::string_view::size_type newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    std::string_view end =
        newline == std::string_view::npos ? std::string_view() : text.substr(newline, 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = newline == std::string_view::npos ? text.substr(line.size(), 1)
                                              : text.substr(line.size(), 2);
    }
    lines.push_back({line, end});
    text.remove_prefix(line.size() + end.size());
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The group that the header line `line` opens ("Desktop Entry"), or empty when it is no header.
std::string_view group_of(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::string_view();
  return line.substr(1, line.size() - 2);
}

// True when `line` is a key line of `key` itself (not "Key[xx]"), as GLib reads it: blanks
// before the "=" belong to nothing. Sets `value` to what follows the "=" and its blanks.
bool is_key_line(std::string_view line, std::string_view key, std::string_view* value) {
  const std::string_view::size_type equals = line.find('=');
  if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) return false;
  std::string_view rest = line.substr(equals + 1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  *value = rest;
  return true;
}

// The items of a list value, split at each ";" that no backslash escapes; the empty item after
// the last ";" is none.
std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      item += value[i];
      item += value[++i];
    } else if (value[i] == kListSeparator) {
      items.push_back(item);
      item.clear();
    } else {
      item += value[i];
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// True when `text` ends with an empty line: two line ends in a row.
bool ends_with_blank_line(const std::string& text) {
  const std::string_view view(text);
  const auto ends = [&view](std::string_view end) {
    return view.size() >= end.size() && view.substr(view.size() - end.size()) == end;
  };
  return ends("\n\n") || ends("\n\r\n");
}

}  // namespace

std::string with_desktop_actions(const std::string& entry,
                                 const std::vector<std::string>& owned_ids,
                                 const std::vector<DesktopAction>& actions) {
  const auto owned = [&owned_ids](std::string_view id) {
    return std::find(owned_ids.begin(), owned_ids.end(), id) != owned_ids.end();
  };
  const std::vector<Line> lines = lines_of(entry);
  // Where the entry group and its last Actions line are, as indexes into `lines`.
  std::size_t header = lines.size();
  std::size_t last_actions = lines.size();
  std::string_view group;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!group_of(lines[i].content).empty()) {
      group = group_of(lines[i].content);
      if (group == kEntryGroup && header == lines.size()) header = i;
      continue;
    }
    std::string_view value;
    if (i > header && group == kEntryGroup && is_key_line(lines[i].content, kActionsKey, &value)) {
      last_actions = i;
    }
  }
  if (header == lines.size()) return entry;

  std::string ids;
  for (const DesktopAction& action : actions) ids += action.id + kListSeparator;
  std::string text;
  bool in_entry = false;
  bool dropping = false;  // inside a group of an owned action
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const std::string_view name = group_of(line.content);
    if (!name.empty()) {
      in_entry = i == header;
      dropping = name.substr(0, kActionGroupPrefix.size()) == kActionGroupPrefix &&
                 owned(name.substr(kActionGroupPrefix.size()));
      // The blank lines before a group taken out go with it, as they came with it.
      while (dropping && ends_with_blank_line(text)) {
        text.resize(text.size() - (text[text.size() - 2] == '\r' ? 2 : 1));
      }
    }
    if (dropping) continue;
    std::string_view value;
    if (in_entry && i != header && is_key_line(line.content, kActionsKey, &value)) {
      std::string kept;
      for (const std::string& item : list_items(value)) {
        if (!owned(item)) kept += item + kListSeparator;
      }
      if (i == last_actions) kept += ids;
      if (kept.empty()) continue;
      text += std::string(kActionsKey) + "=" + kept;
      text += line.end.empty() ? std::string_view("\n") : line.end;
      continue;
    }
    text += line.content;
    text += line.end;
  }
  if (last_actions == lines.size() && !ids.empty()) {
    text = with_entry_key(text, kActionsKey, ids);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const DesktopAction& action : actions) {
    text += "\n[" + std::string(kActionGroupPrefix) + action.id + "]\n";
    text += "Name=" + escape_string_value(action.name) + "\n";
    for (const auto& [locale, name] : action.localized_names) {
      text += "Name[" + locale + "]=" + escape_string_value(name) + "\n";
    }
    text += "Exec=" + action.exec + "\n";
  }
  return text;
}
