// going_back.cc -- puts back the version of a bundle that its last update replaced and kept, with
// renames alone, the user's files left where they are.
// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "desktop/desktop.h"
#include "fileio/file_io.h"
#include "install_record/content_hash.h"
#include "install_record/install_record.h"
#include "launcher/launcher.h"
#include "lifecycle/bundle_tree.h"
#include "lifecycle/lifecycle.h"
#include "untar/update_judge.h"

namespace {

std::string shown(const std::string& path) { return printable_path(path); }

// The recorded entries below the bundle folder, but the launcher's own folder, by their paths
// below it.
std::map<std::string, const RecordedEntry*> bundle_entries(const InstallRecord& record) {
  std::map<std::string, const RecordedEntry*> entries;
  const std::string prefix = std::string(kBundleFolder) + "/";
  const std::string own = kLauncherFolder;
  for (const RecordedEntry& entry : record.entries) {
    if (entry.path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string below = entry.path.substr(prefix.size());
    if (below == own || below.compare(0, own.size() + 1, own + "/") == 0) continue;
    entries[below] = &entry;
  }
  return entries;
}

// What stands at `path` below the folder `dir`, not following a link.
EntryKind kind_at(int dir, const std::string& path) {
  struct stat st {};
  return ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? entry_kind_of(st)
                                                                     : EntryKind::kNone;
}

// The whole content of the small file `name` below the folder `dir`; false when it cannot be read.
bool read_small_file(int dir, const std::string& name, std::string* content) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  content->assign(static_cast<std::size_t>(st.st_size), '\0');
  return read_full(fd.get(), content->data(), content->size()) ==
         static_cast<long long>(content->size());
}

// The mode of the file `path`, or `fallback` when it is not there.
mode_t mode_of(const std::string& path, mode_t fallback) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : fallback;
}

constexpr mode_t kEntryFallbackMode = 0644;

}  // namespace

GoBackResult go_back(const std::string& bundle_dir) {
  const std::string dest = parent_of(bundle_dir);
  wait_for_launches_in(dest);

  const UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd bundle(dest_fd.valid()
                            ? UniqueFd(::openat(dest_fd.get(), kBundleFolder, kTreeDirFlags))
                            : UniqueFd());
  const UniqueFd kept(bundle.valid()
                          ? UniqueFd(::openat(bundle.get(), kPreviousFolder, kTreeDirFlags))
                          : UniqueFd());
  InstallRecord earlier;
  std::string error;
  if (!kept.valid() || read_install_record(kept.get(), &earlier, &error) != 1) {
    std::fprintf(stderr, "manage: no earlier version is kept in %s\n", bundle_dir.c_str());
    notify(localized_text("{product} did not go back"),
           localized_text("There is no earlier version of {product} to go back to."), false);
    return GoBackResult::kNothing;
  }
  // What was kept, with the modes and times it had then.
  InstallRecord kept_list;
  std::string list_text;
  if (!read_small_file(kept.get(), std::string(kLauncherFolder) + "/" + kKeptListName,
                       &list_text) ||
      parse_install_record(list_text, &kept_list, &error) != 0) {
    std::fprintf(stderr, "manage: the kept version in %s is damaged\n", bundle_dir.c_str());
    notify(localized_text("{product} did not go back"),
           localized_text("There is no earlier version of {product} to go back to."), true);
    return GoBackResult::kFailed;
  }
  InstallRecord current;
  const bool has_current = read_install_record(bundle.get(), &current, &error) == 1;
  const std::map<std::string, const RecordedEntry*> before = bundle_entries(kept_list);
  const std::map<std::string, const RecordedEntry*> now =
      has_current ? bundle_entries(current) : std::map<std::string, const RecordedEntry*>();
  std::vector<std::string> failed;
  const auto fail = [&failed, &bundle_dir](const std::string& below, int why) {
    std::fprintf(stderr, "manage: cannot put back %s/%s: %s\n", bundle_dir.c_str(), below.c_str(),
                 error_text(why).c_str());
    failed.push_back(localized_text(
        "“{path}” could not be put back ({reason}).",
        {{"path", shown(bundle_dir + "/" + below)}, {"reason", localized(std::strerror(why))}}));
  };

  // 1. What the newer version installed and the earlier one lacks, where it is still as
  // installed: files and links, then folders, deepest first, once nothing else is in them.
  UpdateJudge judge(dest_fd.get(), &current);
  std::vector<std::string> folders;
  for (const auto& [below, entry] : now) {
    if (before.count(below) != 0 || !judge.AsInstalled(*entry)) continue;
    if (entry->type == RecordedType::kFolder) {
      folders.push_back(below);
    } else {
      static_cast<void>(::unlinkat(bundle.get(), below.c_str(), 0));
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders) {
    static_cast<void>(::unlinkat(bundle.get(), folder.c_str(), AT_REMOVEDIR));
  }

  // 2. The earlier version's entries, parents first: a folder where it was (what the newer
  // version has at its name, a file or a link, goes), a file or link renamed from the kept
  // version over what has its name (a program running from the newer file keeps it).
  for (const auto& [below, entry] : before) {
    const EntryKind there = kind_at(bundle.get(), below);
    if (entry->type == RecordedType::kFolder) {
      if (there == EntryKind::kFolder) continue;
      if (there != EntryKind::kNone) static_cast<void>(::unlinkat(bundle.get(), below.c_str(), 0));
      if (::mkdirat(bundle.get(), below.c_str(), S_IRWXU) != 0) fail(below, errno);
      continue;
    }
    if (kind_at(kept.get(), below) == EntryKind::kNone) continue;  // not kept: as it is
    if (there == EntryKind::kFolder && ::unlinkat(bundle.get(), below.c_str(), AT_REMOVEDIR) != 0) {
      fail(below, errno);
      continue;
    }
    if (::renameat(kept.get(), below.c_str(), bundle.get(), below.c_str()) != 0) {
      fail(below, errno);
    }
  }

  // 3. Their modes and times as they were kept: files and links, then folders, deepest first, since
  // what goes into a folder changes its time.
  const auto set_stat = [&bundle](const std::string& below, const RecordedEntry& entry) {
    if (entry.type != RecordedType::kLink) {
      static_cast<void>(::fchmodat(bundle.get(), below.c_str(), entry.mode & 07777, 0));
    }
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(entry.mtime), static_cast<long>(entry.mtime_nsec)}};
    static_cast<void>(::utimensat(bundle.get(), below.c_str(), times, AT_SYMLINK_NOFOLLOW));
  };
  std::vector<std::pair<std::string, const RecordedEntry*>> earlier_folders;
  for (const auto& [below, entry] : before) {
    if (entry->type == RecordedType::kFolder) {
      earlier_folders.emplace_back(below, entry);
    } else {
      set_stat(below, *entry);
    }
  }
  std::sort(earlier_folders.begin(), earlier_folders.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [below, entry] : earlier_folders) set_stat(below, *entry);
  if (const auto top =
          std::find_if(kept_list.entries.begin(), kept_list.entries.end(),
                       [](const RecordedEntry& entry) { return entry.path == kBundleFolder; });
      top != kept_list.entries.end()) {
    set_stat(".", *top);
  }

  // 4. The desktop copy and the menu entry as the earlier version wrote them, where they still
  // hold what the newer one wrote (or are gone).
  std::vector<RecordedOutside> outside = earlier.outside;
  const std::string template_path = bundle_file(bundle_dir, kTemplateFile);
  std::vector<std::string> entries = {
      template_path};  // the entries as the earlier version has them
  std::vector<std::string> trusted = {template_path};
  for (const RecordedOutside& file : outside) {
    std::string content;
    const std::string copy = std::string(kLauncherFolder) + "/" + outside_role_name(file.role);
    if (!read_small_file(kept.get(), copy, &content)) continue;
    bool newer_own = ::access(file.path.c_str(), F_OK) != 0;
    for (const RecordedOutside& newer : current.outside) {
      newer_own |= newer.path == file.path && outside_as_written(newer);
    }
    if (!newer_own) continue;
    if (replace_file_whole(file.path, content, mode_of(file.path, kEntryFallbackMode)) !=
        WholeFileResult::kDone) {
      fail(file.path, errno);
      continue;
    }
    entries.push_back(file.path);
    if (file.role == OutsideRole::kDesktopCopy) trusted.push_back(file.path);
  }

  // 5. The earlier version's record, and the kept version is used up.
  const std::string record = kRecordFile;
  if (::renameat(kept.get(), record.c_str(), bundle.get(), record.c_str()) != 0) {
    fail(record, errno);
  }
  const std::string previous = kPreviousFolder;
  const UniqueFd own(::openat(bundle.get(), kLauncherFolder, kTreeDirFlags));
  if (own.valid()) {
    static_cast<void>(delete_tree(own.get(), previous.substr(previous.rfind('/') + 1)));
  }

  // 6. The entries carry the actions for what the bundle holds now: no going back from here.
  // Where that changes an entry outside, the record learns its new content.
  bool outside_changed = false;
  for (const std::string& path : entries) {
    std::string text;
    if (!read_small_file(AT_FDCWD, path, &text)) continue;
    const std::string with_actions = with_bundle_actions(text, bundle_dir);
    if (with_actions == text) continue;
    if (replace_file_whole(path, with_actions, mode_of(path, kEntryFallbackMode)) !=
        WholeFileResult::kDone) {
      continue;
    }
    for (RecordedOutside& file : outside) {
      if (file.path != path) continue;
      file.size = with_actions.size();
      file.hash = hash_of(with_actions);
      outside_changed = true;
    }
  }
  if (outside_changed) {
    static_cast<void>(update_record_outside(bundle_dir, outside, earlier.made_folders));
  }
  // Trusted again: a desktop that checks an entry's content sees another one now.
  for (const std::string& path : trusted) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    static_cast<void>(trust_desktop_file(path));
    static_cast<void>(mark_trusted_for_other_desktops(path));
  }
  for (const RecordedOutside& file : outside) {
    if (file.role == OutsideRole::kMenuEntry) {
      static_cast<void>(refresh_menu_cache(parent_of(file.path)));
    }
  }

  if (!failed.empty()) {
    std::string body;
    for (const std::string& line : failed) body += line + " ";
    notify(localized_text("{product} did not go back"), body, true);
    return GoBackResult::kFailed;
  }
  notify(localized_text("{product} went back to its previous version"),
         localized_text("The version of {product} from before its last update is back in "
                        "“{folder}”. Your settings and files stay.",
                        {{"folder", shown(bundle_dir)}}),
         false);
  return GoBackResult::kDone;
}
