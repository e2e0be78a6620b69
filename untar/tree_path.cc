// tree_path.cc -- paths inside a tree of folders: the one splitter, and the one rule for where a
// symbolic link of the tree leads.
// SPDX-License-Identifier: MIT
#include "untar/tree_path.h"

#include <utility>

// Splits slash-separated paths into components, joins them again, and judges where a link's target
// leads without touching the disk itself. The splitter drops empty and "." parts, so the other
// functions deal only with real names and "..". resolve_in_folder walks the target's components
// over a copy of the folder's and asks the caller's lookup about each prefix it enters. It stops
// at the first step that leads out.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined_path(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

std::string normalised_path(std::string_view name, bool* dot_dot) {
  const std::vector<std::string> parts = path_components(name);
  *dot_dot = false;
  for (const std::string& part : parts) {
    if (part == "..") *dot_dot = true;
  }
  return joined_path(parts, parts.size());
}

LinkResolution resolve_in_folder(std::vector<std::string> folder, std::size_t boundary,
                                 std::string_view target, const LinkLookup& lookup) {
  LinkResolution result;
  if (target.empty()) {
    result.leads = LinkLeads::kEmpty;
    return result;
  }
  if (target.front() == '/') {
    result.leads = LinkLeads::kAbsolute;
    return result;
  }
  const std::vector<std::string> parts = path_components(target);
  std::vector<std::string> rest(parts.rbegin(), parts.rend());  // a stack: the next on top
  unsigned hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == "..") {
      // Tested before the pop, so the first `boundary` components are never removed. With folder
      // {"a", "b"} and boundary 1, "../x" drops "b" and stays inside, while "../../x" fails at its
      // second "..".
      if (folder.size() <= boundary) {
        result.leads = LinkLeads::kOut;
        return result;
      }
      folder.pop_back();
      continue;
    }
    folder.push_back(std::move(part));
    if (rest.empty()) break;  // the last component: a link there is judged on its own
    const std::string path = joined_path(folder, folder.size());
    std::string through;
    if (!lookup(path, &through)) continue;
    // The fortieth link still passes and the forty-first ends the walk; without the count, a link
    // that leads through itself would keep refilling `rest`.
    if (++hops > kMaxLinkHops) {
      result.leads = LinkLeads::kLoop;
      return result;
    }
    if (through.empty() || through.front() == '/') {
      result.leads = LinkLeads::kOutThrough;
      result.through = path;
      return result;
    }
    // The link's own name goes, because its target starts from the folder that holds it. From
    // folder {"a"} with target "l/x", where a/l holds "../b", the stack becomes x, b, ".." (top
    // last) and the walk ends at b/x.
    folder.pop_back();
    const std::vector<std::string> more = path_components(through);
    rest.insert(rest.end(), more.rbegin(), more.rend());
  }
  return result;
}
