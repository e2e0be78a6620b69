// update_judge.cc -- what an install or update does where the new tree meets the destination.
// SPDX-License-Identifier: MIT
#include "untar/update_judge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "untar/disk_clash.h"
#include "untar/tree_path.h"

namespace {

// Decides, without changing the disk, what happens to each path where a new tree meets an existing
// destination. Judge looks at one entry of the new tree at a time and tests what stands there
// against the install record through AsInstalled, going through whole folders with UsersFilesIn
// when a folder would be replaced. It notes such folders in replaced_, which Removals reads, so
// Removals has to run after the last Judge call. judge_planned_tree drives both in that order for
// a tree that exists only as a map.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A file is opened for its hash without waiting on a FIFO that took its name meanwhile.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens the folder that holds `path` (normalised, below the folder `root`), one component at a
// time without following a link; sets `name` to the last component. Invalid when a folder on the
// way is missing or no folder.
UniqueFd open_parent(int root, const std::string& path, std::string* name) {
  // For "a/b/c" the loop opens a, then b, and `name` becomes "c". For a single component the loop
  // does not run and the result is a duplicate of `root`, so the caller's own descriptor is never
  // the one handed over. An empty path returns before `name` is set.
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return UniqueFd();
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < parts.size() && at.valid(); ++i) {
    at = UniqueFd(::openat(at.get(), parts[i].c_str(), kDirFlags));
  }
  *name = parts.back();
  return at;
}

bool is_below(const std::string& path, const std::string& folder) {
  // The slash test keeps siblings with a common prefix apart: "app2/x" starts with "app", but its
  // character at index 3 is '2', so it is not below "app". A folder is not below itself, as the
  // size must be greater.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool is_inside_bundle(const std::string& path) { return is_below(path, kBundleFolder); }

// The depth of a path: its count of "/".
std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

EntryKind recorded_kind(RecordedType type) {
  switch (type) {
    case RecordedType::kFolder:
      return EntryKind::kFolder;
    case RecordedType::kFile:
      return EntryKind::kFile;
    case RecordedType::kLink:
      break;
  }
  return EntryKind::kLink;
}

}  // namespace

// A FIFO, socket or device gives kOther, which recorded_kind never returns, so such a thing can
// never pass for an installed entry.
EntryKind entry_kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// The map holds pointers into `record->entries`, so the record must outlive the judge and its
// entries must not move. With a null record the map stays empty: Recorded finds nothing and
// Removals returns nothing.
UpdateJudge::UpdateJudge(int dest_fd, const InstallRecord* record) : dest_fd_(dest_fd) {
  if (record == nullptr) return;
  for (const RecordedEntry& entry : record->entries) recorded_[entry.path] = &entry;
}

const RecordedEntry* UpdateJudge::Recorded(const std::string& path) const {
  const auto it = recorded_.find(path);
  return it == recorded_.end() ? nullptr : it->second;
}

bool UpdateJudge::AsInstalled(const RecordedEntry& entry) {
  std::string name;
  const UniqueFd parent = open_parent(dest_fd_, entry.path, &name);
  struct stat st {};
  // The kind is compared without following a link, so a link to a folder does not count as the
  // recorded folder.
  if (!parent.valid() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry_kind_of(st) != recorded_kind(entry.type)) {
    return false;
  }
  switch (entry.type) {
    case RecordedType::kFolder:
      return true;
    case RecordedType::kLink: {
      // One byte more than the recorded target, because readlinkat cuts a long target off
      // silently. With "lib" recorded and "lib64" on disk, the buffer of 4 gives n = 4, which
      // differs from 3; a buffer of 3 would have matched.
      std::string target(entry.target.size() + 1, '\0');
      const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
      return n >= 0 && static_cast<std::size_t>(n) == entry.target.size() &&
             target.compare(0, entry.target.size(), entry.target) == 0;
    }
    case RecordedType::kFile:
      break;
  }
  // The cheap size test comes first, so a file of another length is never read.
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
  const UniqueFd file(::openat(parent.get(), name.c_str(), kFileFlags));
  // The name may have come to mean something else since fstatat, so the type is checked again on
  // the descriptor that is hashed.
  struct stat opened {};
  ContentHash hash;
  return file.valid() && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
         hash_file(file.get(), &hash) == 0 && hash == entry.hash;
}

void UpdateJudge::UsersFilesIn(int fd, const std::string& path, std::vector<std::string>* found,
                               std::size_t* more) {
  // With 7 foreign entries and a limit of 5, `found` gets the first 5 and `more` becomes 2.
  const auto note = [&](const std::string& what) {
    if (found->size() < kNamedFiles) {
      found->push_back(what);
    } else {
      ++*more;
    }
  };
  const std::vector<std::string> names = names_in(fd);
  for (const std::string& name : names) {
    std::string entry_path = path;
    entry_path += '/';
    entry_path += name;
    struct stat st {};
    // An entry that cannot be looked at counts as the user's, which makes Judge refuse rather than
    // replace the folder around it.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(entry_path);
      continue;
    }
    const RecordedEntry* recorded = Recorded(entry_path);
    const bool own = recorded != nullptr && AsInstalled(*recorded);
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd sub(::openat(fd, name.c_str(), kDirFlags));
      // The sum of both counters is compared, since `found` stops growing at its limit. An
      // unrecorded folder d holding an unrecorded d/x is thus reported as d/x alone.
      const std::size_t before = found->size() + *more;
      if (sub.valid()) UsersFilesIn(sub.get(), entry_path, found, more);
      // A folder the launch did not make, with nothing of the user's in it, is the user's too.
      if (!own && found->size() + *more == before) note(entry_path);
      continue;
    }
    if (!own) note(entry_path);
  }
}

Judgement UpdateJudge::Judge(int parent_fd, const std::string& name, const std::string& path,
                             EntryKind kind, bool same_content) {
  Judgement judgement;
  const auto refuse = [&judgement](Refusal why, int error) {
    judgement.verdict = Verdict::kRefuse;
    judgement.refusal = why;
    judgement.error = error;
    return judgement;
  };
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means that the name is free; after another error, what stands there is unknown.
    if (errno != ENOENT) return refuse(Refusal::kInTheWay, errno);
    judgement.verdict = Verdict::kAdd;
    return judgement;
  }
  const EntryKind there = entry_kind_of(st);
  // Tested ahead of the bundle and record rules, so that it holds at every path, even where the
  // record names the file.
  if (there == EntryKind::kFile && is_own_program(st)) {
    return refuse(Refusal::kInTheWay, ETXTBSY);
  }

  // The bundle folder is not below itself, so without this block it would fall under the outside
  // rule and be refused whenever no record names it.
  if (path == kBundleFolder) {
    if (kind != EntryKind::kFolder) return refuse(Refusal::kMissing, 0);
    if (there != EntryKind::kFolder) return refuse(Refusal::kInTheWay, EEXIST);
    judgement.verdict = Verdict::kEnter;
    return judgement;
  }
  // Outside the bundle folder only the launch's own entries, as installed, may be met.
  if (!is_inside_bundle(path)) {
    const RecordedEntry* recorded = Recorded(path);
    if (recorded == nullptr || !AsInstalled(*recorded)) return refuse(Refusal::kNotOwn, 0);
  }

  if (there == EntryKind::kFolder && kind == EntryKind::kFolder) {
    judgement.verdict = Verdict::kEnter;
    return judgement;
  }
  if (there == EntryKind::kFolder) {
    // A folder that becomes a file or a link goes with all in it, when all in it is the launch's
    // own as installed.
    const UniqueFd folder(::openat(parent_fd, name.c_str(), kDirFlags));
    if (!folder.valid()) return refuse(Refusal::kInTheWay, errno);
    UsersFilesIn(folder.get(), path, &judgement.files, &judgement.more_files);
    // Testing `files` is enough, as `more_files` only counts once `files` is full.
    if (!judgement.files.empty()) return refuse(Refusal::kUsersFiles, 0);
    // Lets Removals skip the recorded entries below this folder.
    replaced_.insert(path);
    judgement.verdict =
        kind == there && (kind == EntryKind::kFile || kind == EntryKind::kLink) && same_content
            ? Verdict::kKeep
            : Verdict::kReplace;
    return judgement;
  }
  judgement.verdict = kind == EntryKind::kFile && there == EntryKind::kFile && same_content
                          ? Verdict::kKeep
                          : Verdict::kReplace;
  return judgement;
}

bool UpdateJudge::BelowReplaced(const std::string& path) const {
  // Tries each proper prefix: for "a/b/c" these are "a" and "a/b", not the path itself. A replaced
  // folder's own path is kept out of Removals by `in_new_tree` instead.
  for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (replaced_.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

std::vector<Removal> UpdateJudge::Removals(
    const std::function<bool(const std::string&)>& in_new_tree) {
  std::vector<const RecordedEntry*> gone;
  for (const auto& [path, entry] : recorded_) {
    if (path == kBundleFolder || in_new_tree(path) || BelowReplaced(path)) continue;
    gone.push_back(entry);
  }
  // Files and links, then folders from the deepest up: a folder goes once it is empty.
  std::stable_sort(gone.begin(), gone.end(), [](const RecordedEntry* a, const RecordedEntry* b) {
    const bool a_folder = a->type == RecordedType::kFolder;
    const bool b_folder = b->type == RecordedType::kFolder;
    // Folder x/a/b (two slashes) sorts before x/a (one). Files and links compare equal among
    // themselves and keep the map's path order.
    if (a_folder != b_folder) return !a_folder;
    return a_folder && depth_of(a->path) > depth_of(b->path);
  });
  std::vector<Removal> removals;
  // Nothing is deleted here, so the disk still shows every entry; this set holds what is already
  // due to go. The sort guarantees that a folder's contents are decided before the folder.
  std::set<std::string> removed;
  for (const RecordedEntry* entry : gone) {
    Removal removal;
    removal.type = entry->type;
    removal.path = entry->path;
    std::string name;
    const UniqueFd parent = open_parent(dest_fd_, entry->path, &name);
    struct stat st {};
    if (!parent.valid() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone already
    }
    if (entry->type == RecordedType::kFolder) {
      removal.verdict = Verdict::kLeave;
      if (S_ISDIR(st.st_mode)) {
        const UniqueFd folder(::openat(parent.get(), name.c_str(), kDirFlags));
        // all_of is true for an empty list, so a folder that cannot be opened must not yield one,
        // or it would pass for emptied.
        const std::vector<std::string> names =
            folder.valid() ? names_in(folder.get()) : std::vector<std::string>{""};
        // If x holds a, which goes, and b, which the user changed, b is not in `removed` and x
        // gets kLeave.
        const bool emptied = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
          return removed.count(entry->path + "/" + n) != 0;
        });
        if (emptied) removal.verdict = Verdict::kRemove;
      }
    } else if (AsInstalled(*entry)) {
      removal.verdict = Verdict::kRemove;
    } else {
      // A file the user changed is kept, and said so; anything else of its name now is the
      // user's own and is simply left.
      removal.verdict = entry->type == RecordedType::kFile && S_ISREG(st.st_mode)
                            ? Verdict::kKeepChanged
                            : Verdict::kLeave;
    }
    if (removal.verdict == Verdict::kRemove) removed.insert(entry->path);
    removals.push_back(std::move(removal));
  }
  return removals;
}

std::string UpdateJudge::MissingRequired(
    const std::function<EntryKind(const std::string&)>& kind_at) {
  // Stops at the first failure, in the order of kRequiredFiles, and asks only `kind_at`, never the
  // disk.
  for (const char* required : kRequiredFiles) {
    std::string path = bundle_file(kBundleFolder, required);
    if (kind_at(path) != EntryKind::kFile) return path;
  }
  return std::string();
}

void judge_planned_tree(int dest_fd, const InstallRecord* record,
                        const std::map<std::string, PlannedEntry>& tree,
                        std::vector<JudgedEntry>* judged, std::vector<Removal>* removals) {
  UpdateJudge judge(dest_fd, record);
  std::set<std::string> entered;  // folders both trees have: what is in them is judged
  // The map's order puts "a" before "a/b", so a folder's verdict is known when its contents come
  // up.
  for (const auto& [path, entry] : tree) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    // This also skips deeper levels: if "a" is not entered, "a/b" is never judged, so "a/b/c" does
    // not find its folder in `entered` either. Paths without a slash are never skipped here.
    if (!folder.empty() && entered.count(folder) == 0) continue;  // goes in with its folder
    std::string name;
    const UniqueFd parent = open_parent(dest_fd, path, &name);
    if (!parent.valid()) continue;
    JudgedEntry judged_entry{path,
                             judge.Judge(parent.get(), name, path, entry.kind, entry.same_content)};
    if (judged_entry.judgement.verdict == Verdict::kEnter) entered.insert(path);
    judged->push_back(std::move(judged_entry));
  }
  *removals = judge.Removals([&tree](const std::string& path) { return tree.count(path) != 0; });
}
