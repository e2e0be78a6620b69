// removal.cc -- removes an installed bundle at the user's word: what the record says the launches
// put on the machine, the bundle folder whole or not at all, the user's data kept.
// SPDX-License-Identifier: MIT
#include "lifecycle/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "desktop/desktop.h"
#include "fileio/file_io.h"
#include "install_record/install_record.h"
#include "launcher/launcher.h"
#include "lifecycle/bundle_tree.h"
#include "paths/paths.h"
#include "translations/translations.h"
#include "untar/update_judge.h"

namespace {

// The menu's cache, which update-desktop-database writes into the applications folder for the
// entries there: in a folder made for the menu entry and left without entries, it is the launch's.
constexpr char kMenuCache[] = "mimeinfo.cache";
constexpr int kNameTries = 100;

std::string shown(const std::string& path) { return printable_path(path); }

// Six characters for a hidden name, from the clock and the process.
std::string name_suffix(unsigned seed) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    seed = seed * 1103515245u + 12345u;
    suffix += kChars[(seed >> 16) % (sizeof kChars - 1)];
  }
  return suffix;
}

// Moves `name` of the folder `dir` to a new hidden name there, which it returns; empty with errno
// set when it could not.
std::string move_aside(int dir, const std::string& name) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned seed = static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(::getpid());
  for (int i = 0; i < kNameTries; ++i) {
    std::string aside = kRemovalPrefix + name_suffix(seed + static_cast<unsigned>(i) * 7919u);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

// What the removal could not take away: each path with its errno.
struct Leftover {
  std::string path;
  int error = 0;
};

// The sentences of the last notice that say where the user's data stays, for what of it exists.
std::string kept_data() {
  std::string text;
  const auto add = [&text](const std::string& sentence) {
    if (!text.empty()) text += ' ';
    text += sentence;
  };
  struct stat st {};
  const std::string config = user_config_path();
  if (::lstat(config.c_str(), &st) == 0) {
    add(localized_text("Your settings stay in “{path}”.", {{"path", shown(config)}}));
  }
  // The transfer folders lie in one folder of the product's below the documents folder.
  const std::string files = parent_of(transfer_files_dir());
  if (::lstat(transfer_files_dir().c_str(), &st) == 0 || ::lstat(files_dir().c_str(), &st) == 0) {
    add(localized_text("Your files stay in “{folder}”.", {{"folder", shown(files)}}));
  }
  return text;
}

// The entries that the payload put outside the bundle folder (beside it), still as installed,
// removed: files and links, then folders, deepest first, once empty. Failures are passed over:
// such an entry is the user's now.
void remove_entries_beside(int dest_fd, const InstallRecord& record) {
  UpdateJudge judge(dest_fd, &record);
  const std::string bundle_prefix = std::string(kBundleFolder) + "/";
  std::vector<const RecordedEntry*> folders;
  for (const RecordedEntry& entry : record.entries) {
    if (entry.path == kBundleFolder ||
        entry.path.compare(0, bundle_prefix.size(), bundle_prefix) == 0) {
      continue;
    }
    if (!judge.AsInstalled(entry)) continue;
    if (entry.type == RecordedType::kFolder) {
      folders.push_back(&entry);
    } else {
      static_cast<void>(::unlinkat(dest_fd, entry.path.c_str(), 0));
    }
  }
  std::sort(folders.begin(), folders.end(), [](const RecordedEntry* a, const RecordedEntry* b) {
    return a->path.size() > b->path.size();
  });
  for (const RecordedEntry* folder : folders) {
    static_cast<void>(::unlinkat(dest_fd, folder->path.c_str(), AT_REMOVEDIR));
  }
}

// The menu entry's folder once the entry went: where it was made for the entry and holds nothing
// but the menu's cache, the cache goes too; else the cache is written again for what is left.
void tidy_menu_folder(const std::string& folder, const std::vector<std::string>& made) {
  const bool made_here = std::find(made.begin(), made.end(), folder) != made.end();
  const UniqueFd fd(::open(folder.c_str(), kTreeDirFlags));
  if (!fd.valid()) return;
  const std::vector<std::string> names = names_in(fd.get());
  if (made_here && (names.empty() || (names.size() == 1 && names[0] == kMenuCache))) {
    static_cast<void>(::unlinkat(fd.get(), kMenuCache, 0));
    return;
  }
  static_cast<void>(refresh_menu_cache(folder));
}

}  // namespace

RemovalResult remove_bundle(const std::string& bundle_dir) {
  const std::string dest = parent_of(bundle_dir);
  const std::string name = bundle_dir.substr(bundle_dir.rfind('/') + 1);
  const std::string template_path = bundle_file(bundle_dir, kTemplateFile);
  wait_for_launches_in(dest);

  InstallRecord record;
  std::string error;
  const int found = read_install_record(bundle_dir, &record, &error);
  if (found != 1) {
    std::fprintf(stderr, "manage: %s\n",
                 found == 0 ? "the bundle has no install record" : error.c_str());
    notify(localized_text("{product} was not removed"),
           localized_text("{product} in “{folder}” was installed by a launcher that kept no list "
                          "of what it installed. Delete the folder “{folder}” to remove it.",
                          {{"folder", shown(bundle_dir)}}),
           true);
    return RemovalResult::kFailed;
  }

  const Question question{
      localized_text("Remove {product}?"),
      localized_text("{product} and everything in its folder “{folder}” go, with its icon on the "
                     "desktop and its menu entry. Your settings and files stay.",
                     {{"folder", shown(bundle_dir)}}),
      localized_text("Remove"), localized_text("Keep")};
  switch (ask_user(question)) {
    case Answer::kYes:
      break;
    case Answer::kNo:
      return RemovalResult::kKept;
    case Answer::kCannotAsk: {
      const std::optional<std::string> data_home = data_home_dir();
      notify(localized_text("{product} was not removed"),
             localized_text(
                 "This desktop offers no way to ask you first, so nothing was removed. To remove "
                 "{product} by hand, delete its folder “{folder}” and its entries “{desktop}” and "
                 "“{menu}”.",
                 {{"folder", shown(bundle_dir)},
                  {"desktop", shown(desktop_dir() + "/" + kTemplateFile)},
                  {"menu", shown(data_home.value_or("~/.local/share") + "/applications/" +
                                 kTemplateFile)}}),
             false);
      return RemovalResult::kKept;
    }
  }

  // What outside the bundle folder is still the launch's own.
  std::vector<RecordedOutside> own;
  for (const RecordedOutside& file : record.outside) {
    if (outside_as_written(file)) own.push_back(file);
  }
  const auto desktop_copies = [&own] {
    std::vector<std::string> paths;
    for (const RecordedOutside& file : own) {
      if (file.role == OutsideRole::kDesktopCopy) paths.push_back(file.path);
    }
    return paths;
  };

  // 1. The trust marks, kept by path, go while the files still have their names.
  static_cast<void>(untrust_desktop_file(template_path));
  for (const std::string& copy : desktop_copies()) static_cast<void>(untrust_desktop_file(copy));

  // 2. The bundle folder, whole, in one rename.
  const UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string aside = dest_fd.valid() ? move_aside(dest_fd.get(), name) : std::string();
  if (aside.empty()) {
    const int why = errno;
    static_cast<void>(trust_desktop_file(template_path));
    static_cast<void>(mark_trusted_for_other_desktops(template_path));
    for (const std::string& copy : desktop_copies()) {
      static_cast<void>(trust_desktop_file(copy));
      static_cast<void>(mark_trusted_for_other_desktops(copy));
    }
    std::fprintf(stderr, "manage: cannot remove %s: %s\n", bundle_dir.c_str(),
                 error_text(why).c_str());
    notify(localized_text("{product} was not removed"),
           localized_text("“{path}” could not be removed ({reason}). Nothing was changed.",
                          {{"path", shown(bundle_dir)}, {"reason", localized(std::strerror(why))}}),
           true);
    return RemovalResult::kFailed;
  }

  // 3. What the launches wrote outside it, and what the payload put beside it.
  std::vector<Leftover> leftovers;
  for (const RecordedOutside& file : own) {
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
      leftovers.push_back({file.path, errno});
    } else if (file.role == OutsideRole::kMenuEntry) {
      tidy_menu_folder(parent_of(file.path), record.made_folders);
    }
  }
  remove_entries_beside(dest_fd.get(), record);
  std::vector<std::string> made = record.made_folders;
  std::sort(made.begin(), made.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : made) static_cast<void>(::rmdir(folder.c_str()));

  // 4. The bundle folder's content, the client's own files with it.
  if (const int left = delete_tree(dest_fd.get(), aside); left != 0) {
    leftovers.push_back({dest + "/" + aside, left});
  }

  std::string body;
  for (const Leftover& leftover : leftovers) {
    std::fprintf(stderr, "manage: cannot remove %s: %s\n", leftover.path.c_str(),
                 error_text(leftover.error).c_str());
    body += localized_text("“{path}” could not be removed ({reason}).",
                           {{"path", shown(leftover.path)},
                            {"reason", localized(std::strerror(leftover.error))}}) +
            " ";
  }
  const std::string kept = kept_data();
  body += kept.empty() ? std::string() : kept + " ";
  body += localized_text("Start the launcher file again to install {product} again.");
  notify(localized_text("{product} was removed"), body, !leftovers.empty());
  return leftovers.empty() ? RemovalResult::kRemoved : RemovalResult::kFailed;
}
