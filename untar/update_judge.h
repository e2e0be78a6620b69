// update_judge.h -- what an install or update does where the new tree meets what the launcher
// file's folder holds: the one judge of each entry, asked before anything is written.
// SPDX-License-Identifier: MIT
//
// Internal to untar, and to the removal of an installed bundle (lifecycle/), which asks it which
// entries are still as installed. The launch's staging check asks it for every entry of the new
// tree and then carries the verdicts out (bundle_staging.h); `mklauncher verify --against` asks it
// the same for the tree that a payload would make, and reports them. It reads the destination and
// the install record of the bundle there (install_record.h), and writes nothing. The rules:
//   - Inside the bundle folder the new version wins for the entries it has: a file or link of the
//     earlier version is replaced by whatever the new one has at its name, and a file whose
//     content is the new one's (kept by the unpacking) is left as it is. A folder that the new
//     version has as a file or link is replaced only when everything in it is the launch's own,
//     as installed (the record names it, and a file still holds what was written); one that holds
//     files the user or the client added refuses the update, naming them.
//   - What the earlier version installed and the new one lacks goes, unless the user changed it
//     since: such a file stays, and is said so. A folder goes once nothing but what goes is in it.
//     Whatever the record does not name stays. A bundle without a record (installed before
//     records were kept) loses nothing.
//   - Outside the bundle folder nothing that is not the launch's own is ever replaced, or
//     written into: an entry of the new tree there whose name is taken by anything the record
//     does not name, as installed, refuses the install.
//   - The bundle folder itself is never anything but a folder: a file or link of its name refuses
//     the install. So does this program's own file at any name the new tree has.
//   - The new tree must hold the files that the launch needs (kRequiredFiles), as regular files.
#ifndef UNTAR_UPDATE_JUDGE_H_
#define UNTAR_UPDATE_JUDGE_H_

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install_record/install_record.h"

/// What stands at a path.
enum class EntryKind { kNone, kFolder, kFile, kLink, kOther };

/// The kind of what `st` (from lstat) describes.
EntryKind entry_kind_of(const struct stat& st);

/// What happens at one path.
enum class Verdict {
  kAdd,          ///< nothing is there: the new entry goes in (a folder with all in it)
  kKeep,         ///< the same file: left as it is, the same inode; it takes the new mode and time
  kReplace,      ///< the new entry goes in over what is there (a folder with all in it)
  kEnter,        ///< a folder in both: what is in it is judged entry by entry
  kRemove,       ///< the earlier version's, as installed, and the new one lacks it: removed
  kKeepChanged,  ///< the earlier version's, changed since it was installed, and the new one
                 ///< lacks it: kept, and the user is told
  kLeave,        ///< not the launch's own (the user's, the client's) and the new one lacks it
  kRefuse,       ///< the new tree cannot go in: nothing is written
};

/// Why the new tree cannot go in.
enum class Refusal {
  kNone,
  kInTheWay,    ///< something stands where the entry goes: `error` says what (EEXIST, EISDIR,
                ///< ETXTBSY) or why it could not be looked at
  kUsersFiles,  ///< a folder that the new version replaces holds `files` the launch did not put
                ///< there (or that changed since)
  kNotOwn,      ///< an entry outside the bundle folder would replace or go into what stands at
                ///< its name, which is not the launch's own
  kMissing,     ///< the new tree lacks a file that the launch needs (or has something else there)
};

/// A verdict and, for kRefuse, its reason.
struct Judgement {
  Verdict verdict = Verdict::kAdd;
  Refusal refusal = Refusal::kNone;
  int error = 0;                   ///< kInTheWay
  std::vector<std::string> files;  ///< kUsersFiles: below the destination, at most kNamedFiles
  std::size_t more_files = 0;      ///< kUsersFiles: how many more there are
};

/// The user's files that a refusal names, at most.
constexpr std::size_t kNamedFiles = 5;

/// An entry of the earlier version that the new tree lacks, and what happens to it.
struct Removal {
  Verdict verdict = Verdict::kLeave;  ///< kRemove, kKeepChanged or kLeave
  RecordedType type = RecordedType::kFile;
  std::string path;  ///< below the destination
};

class UpdateJudge {
 public:
  /// A judge for the destination folder open as `dest_fd` (which must stay open while the judge
  /// is used), with the record of the bundle installed there: `record` null for none (no bundle,
  /// or one installed before records were kept).
  UpdateJudge(int dest_fd, const InstallRecord* record);

  /// What happens at `path` (normalised, below the destination), the name `name` in the folder
  /// open as `parent_fd` on disk, where the new tree has an entry of `kind`; `same_content` says
  /// that it is a file whose content (or a link whose target) equals what the disk holds at
  /// `path` (one the unpacking kept). The folders on the way are the new tree's and the disk's both
  /// (judged kEnter). Looks at what the disk holds there and, for a folder that the new entry would
  /// replace, at everything in it.
  Judgement Judge(int parent_fd, const std::string& name, const std::string& path, EntryKind kind,
                  bool same_content);

  /// The entries of the earlier version that the new tree lacks (`in_new_tree` says whether it
  /// has a path), each judged; ask once every entry of the new tree was judged. Files and links
  /// come first, then folders, deepest first: the order in which they can go. Entries below a
  /// folder that the new tree replaces are not among them: they go with it.
  std::vector<Removal> Removals(const std::function<bool(const std::string&)>& in_new_tree);

  /// The first of the files that the launch needs (kRequiredFiles, below the bundle folder) that
  /// the new tree lacks or has as something else than a file, as `kind_at` tells what the new
  /// tree has at a path; empty when it has them all.
  static std::string MissingRequired(const std::function<EntryKind(const std::string&)>& kind_at);

  /// True when the disk holds the recorded entry `entry` as the launch installed it: a file of
  /// the recorded size and content, a folder, a link to the recorded target.
  bool AsInstalled(const RecordedEntry& entry);

 private:
  // The recorded entry at `path`, or null.
  const RecordedEntry* Recorded(const std::string& path) const;
  // Appends to `found` (at most kNamedFiles; counts the rest in `more`) what in the folder open as
  // `fd`, at `path`, is not the launch's own as installed.
  void UsersFilesIn(int fd, const std::string& path, std::vector<std::string>* found,
                    std::size_t* more);
  // True when `path`, or a folder on the way to it, was replaced by the new tree.
  bool BelowReplaced(const std::string& path) const;

  int dest_fd_;
  std::map<std::string, const RecordedEntry*> recorded_;
  std::set<std::string> replaced_;  // folders the new tree replaces, with all in them
};

/// One entry of a tree that is not on disk (what a payload would make, for `mklauncher verify
/// --against`): its kind, and whether its content (or target) is that of the installed entry of
/// its path.
struct PlannedEntry {
  EntryKind kind = EntryKind::kFile;
  bool same_content = false;
};

/// A path of a planned tree and what the judge decided for it.
struct JudgedEntry {
  std::string path;
  Judgement judgement;
};

/// Judges the planned tree `tree` (normalised paths below the destination open as `dest_fd`,
/// folders on the way included) as the staging check judges a staged one, with the judge of
/// `record`: the paths it reaches, from the top down (nothing below a path that is not entered),
/// into `judged`; then the entries of the earlier version that the tree lacks, into `removals`.
void judge_planned_tree(int dest_fd, const InstallRecord* record,
                        const std::map<std::string, PlannedEntry>& tree,
                        std::vector<JudgedEntry>* judged, std::vector<Removal>* removals);

#endif  // UNTAR_UPDATE_JUDGE_H_
