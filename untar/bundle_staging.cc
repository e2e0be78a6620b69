// bundle_staging.cc -- the hidden folder an unpacking builds its tree in, the carry-over of what
// the earlier tree holds beyond the archive, and the exchange that puts the new tree in place.
// SPDX-License-Identifier: MIT
#include "untar/bundle_staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "launch_state/launch_state.h"
#include "untar/disk_clash.h"
#include "untar/tar_format.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes `name` in the folder `dir` and everything below it. A link is removed, never followed;
// a folder that this user may not write or read is made writable first (the archive may make
// folders read-only). Best effort: what can't go stays.
void remove_tree(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
  if (!fd.valid() && errno == EACCES && ::fchmodat(dir, name.c_str(), S_IRWXU, 0) == 0) {
    fd = UniqueFd(::openat(dir, name.c_str(), kDirFlags));
  }
  if (!fd.valid()) {
    static_cast<void>(::unlinkat(dir, name.c_str(), 0));  // a file, a link, or nothing
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    static_cast<void>(::fchmod(fd.get(), st.st_mode | S_IRWXU));
  }
  for (const std::string& entry : names_in(fd.get())) {
    if (::unlinkat(fd.get(), entry.c_str(), 0) == 0) continue;
    if (errno == EISDIR || errno == EPERM) remove_tree(fd.get(), entry);
  }
  fd.Close();
  static_cast<void>(::unlinkat(dir, name.c_str(), AT_REMOVEDIR));
}

bool stat_at(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// True when the two entries are one: a file or link of the new tree that the unpacking kept.
bool same_file(const struct stat& a, const struct stat& b) {
  return (S_ISREG(a.st_mode) || S_ISLNK(a.st_mode)) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Walks the new tree's folder `new_dir` beside the destination's folder of the same place,
// `old_dir`, with the update's judge (update_judge.h): first to check that every new entry can
// take its place, then to put them there as judged. `prefix` is the folder's path as the user
// knows it, ending in "/" (or empty), for a failure; `below` its path below the destination, the
// judge's, ending in "/" (or empty).
class TreeWalk {
 public:
  TreeWalk(bool commit, UpdateJudge* judge, const std::string& dest_dir, StagingFailure* failure,
           std::size_t* changes)
      : commit_(commit), judge_(judge), dest_dir_(dest_dir), failure_(failure), changes_(changes) {}

  int Folder(int new_dir, int old_dir, const std::string& prefix, const std::string& below) {
    for (const std::string& name : names_in(new_dir)) {
      const std::string entry_path = prefix + name;
      // Checking may stop; putting in place, a few renames, is not left halfway for a signal.
      if (!commit_ && stop_signal() != 0) return Fail(entry_path, EINTR);
      struct stat new_st {};
      if (!stat_at(new_dir, name, &new_st)) return Fail(entry_path, errno);
      struct stat old_st {};
      const bool there = stat_at(old_dir, name, &old_st);
      const Judgement judgement = judge_->Judge(old_dir, name, below + name, entry_kind_of(new_st),
                                                there && same_file(new_st, old_st));
      switch (judgement.verdict) {
        case Verdict::kRefuse:
          return Refuse(entry_path, judgement);
        case Verdict::kEnter:
          if (const int error = Both(new_dir, old_dir, name, entry_path, below + name + "/");
              error != 0) {
            return error;
          }
          continue;
        case Verdict::kKeep:
          continue;  // the same file: it is in place already (the staging's name goes with it)
        case Verdict::kAdd:
          Count(below + name);
          // Nothing there: a whole new folder goes in with one rename.
          if (commit_ && Rename(new_dir, old_dir, name) != 0) return Fail(entry_path, errno);
          continue;
        case Verdict::kReplace:
          Count(below + name);
          if (commit_ && Replace(new_dir, old_dir, name, new_st, old_st) != 0) {
            return Fail(entry_path, errno);
          }
          continue;
        case Verdict::kRemove:
        case Verdict::kKeepChanged:
        case Verdict::kLeave:
          break;  // verdicts on entries the new tree lacks: never met here
      }
    }
    return 0;
  }

  // A folder that both trees have. Putting in place: its entries go in, then it takes the new
  // folder's mode and time, as an unpacking in place gives them.
  int Both(int new_dir, int old_dir, const std::string& name, const std::string& path,
           const std::string& below) {
    const UniqueFd new_sub(::openat(new_dir, name.c_str(), kDirFlags));
    if (!new_sub.valid()) return Fail(path, errno);
    UniqueFd old_sub(::openat(old_dir, name.c_str(), kDirFlags));
    if (!old_sub.valid()) return Fail(path, errno);
    struct stat new_st {};
    struct stat old_st {};
    if (::fstat(new_sub.get(), &new_st) != 0 || ::fstat(old_sub.get(), &old_st) != 0) {
      return Fail(path, errno);
    }
    if (commit_) {
      // Either may be read-only now (the archive's mode, or an earlier one's): entries must
      // leave the one and enter the other.
      static_cast<void>(::fchmod(new_sub.get(), new_st.st_mode | S_IRWXU));
      if ((old_st.st_mode & S_IRWXU) != S_IRWXU && old_st.st_uid == ::geteuid()) {
        static_cast<void>(::fchmod(old_sub.get(), old_st.st_mode | S_IRWXU));
      }
      // Stale hidden names of a killed writer of an earlier version go, as the writer removed
      // them from the folders it wrote into.
      for (const std::string& entry : names_in(old_sub.get())) {
        if (entry.compare(0, sizeof tar::kPartialNamePrefix - 1, tar::kPartialNamePrefix) == 0) {
          static_cast<void>(remove_if_abandoned(old_sub.get(), entry.c_str()));
        }
      }
    }
    if (const int error = Folder(new_sub.get(), old_sub.get(), path + "/", below); error != 0) {
      return error;
    }
    if (commit_) {
      const struct timespec times[2] = {new_st.st_atim, new_st.st_mtim};
      static_cast<void>(::fchmod(old_sub.get(), new_st.st_mode & 07777));
      static_cast<void>(::futimens(old_sub.get(), times));
    }
    return 0;
  }

 private:
  static int Rename(int new_dir, int old_dir, const std::string& name) {
    const auto rename_once = [&] {
      if (::renameat2(new_dir, name.c_str(), old_dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
      }
      if (errno != EINVAL && errno != ENOSYS) return -1;
      return ::renameat(new_dir, name.c_str(), old_dir, name.c_str());
    };
    if (rename_once() == 0) return 0;
    // A folder that moves to another folder gets a new "..", which takes its owner's write
    // permission: one that the archive made read-only (0555, 0000) gets it for the move alone.
    struct stat st {};
    if (errno != EACCES || ::fstatat(new_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) != 0 ||
        ::fchmodat(new_dir, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) {
      errno = EACCES;
      return -1;
    }
    const int moved = rename_once();
    const int error = errno;
    static_cast<void>(
        ::fchmodat(moved == 0 ? old_dir : new_dir, name.c_str(), st.st_mode & 07777, 0));
    errno = error;
    return moved;
  }

  // Puts the new entry `name` over the earlier one. A file or link over a file or link: one
  // rename, and a program running from the earlier file keeps it. Where either is a folder, the
  // two are exchanged: the earlier one goes into the staging folder, and away with it. Returns 0,
  // or -1 with errno set.
  static int Replace(int new_dir, int old_dir, const std::string& name, const struct stat& new_st,
                     const struct stat& old_st) {
    if (!S_ISDIR(new_st.st_mode) && !S_ISDIR(old_st.st_mode)) {
      return ::renameat(new_dir, name.c_str(), old_dir, name.c_str());
    }
    if (::renameat2(new_dir, name.c_str(), old_dir, name.c_str(), RENAME_EXCHANGE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // No exchange on this file system: the earlier entry moves aside into the staging folder
    // first, under a name the new tree cannot have.
    const std::string aside = std::string(tar::kPartialNamePrefix) + "replaced";
    if (::renameat(old_dir, name.c_str(), new_dir, aside.c_str()) != 0) return -1;
    if (Rename(new_dir, old_dir, name) == 0) return 0;
    const int error = errno;
    static_cast<void>(::renameat(new_dir, aside.c_str(), old_dir, name.c_str()));
    errno = error;
    return -1;
  }

  // Counts a change of the check at `path` (below the destination) that makes another version
  // of the bundle folder: not the template, which every launch fills anew, nor the launcher's own
  // folder, which holds the record of each launch.
  void Count(const std::string& path) {
    if (commit_) return;
    const std::string own = std::string(kBundleFolder) + "/" + kLauncherFolder;
    if (path == std::string(kBundleFolder) + "/" + kTemplateFile || path == own ||
        path.compare(0, own.size() + 1, own + "/") == 0) {
      return;
    }
    ++*changes_;
  }

  int Fail(const std::string& path, int error) {
    failure_->path = path;
    failure_->error = error;
    return error;
  }

  // A refusal of the judge at `path`: what it says, with the user's files named as the user
  // knows them.
  int Refuse(const std::string& path, const Judgement& judgement) {
    failure_->refusal = judgement.refusal;
    failure_->more_files = judgement.more_files;
    for (const std::string& file : judgement.files) failure_->files.push_back(dest_dir_ + file);
    const int error = judgement.error != 0 ? judgement.error : EPERM;
    return Fail(path, error);
  }

  bool commit_;
  UpdateJudge* judge_;
  const std::string& dest_dir_;
  StagingFailure* failure_;
  std::size_t* changes_;
};

// The folder `folder` (normalised) below the folder open as `root`, opened one component at a
// time without following a link. Invalid when it is not there.
UniqueFd open_below(int root, const std::string& folder) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::string::size_type start = 0; dir.valid() && start <= folder.size();) {
    std::string::size_type end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    dir = UniqueFd(::openat(dir.get(), folder.substr(start, end - start).c_str(), kDirFlags));
    start = end + 1;
  }
  return dir;
}

// What the folder open as `root` holds at `path` (normalised), without following a link.
EntryKind tree_kind(int root, const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const UniqueFd dir = slash == std::string::npos ? UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0))
                                                  : open_below(root, path.substr(0, slash));
  struct stat st {};
  if (!dir.valid() || !stat_at(dir.get(), path.substr(slash + 1), &st)) return EntryKind::kNone;
  return entry_kind_of(st);
}

}  // namespace

int BundleStaging::Create(StagingFailure* failure) {
  // The destination as a message names it: "/a/b" for "/a/b/", "/" for "/", "." for "".
  std::string dest = dest_dir_.empty() ? "." : dest_dir_;
  if (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  dest_ = UniqueFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_.valid()) {
    failure->path = dest;
    failure->error = errno;
    return errno;
  }
  // What killed launches left: this user's staging folders that no running launch holds.
  for (const std::string& name : names_in(dest_.get())) {
    if (name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) != 0) continue;
    const UniqueFd left(::openat(dest_.get(), name.c_str(), kDirFlags));
    struct stat st {};
    if (!left.valid() || ::fstat(left.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!lock_if_free(left.get())) continue;
    remove_tree(dest_.get(), name);
  }

  std::string path = dest_dir_ + kStagingPrefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    failure->path = dest;
    failure->error = errno;
    return errno;
  }
  name_ = path.substr(dest_dir_.size());
  staging_ = UniqueFd(::openat(dest_.get(), name_.c_str(), kDirFlags));
  // mkdtemp's 0700 less a umask that may take the owner's own write bit.
  if (!staging_.valid() || ::fchmod(staging_.get(), S_IRWXU) != 0 ||
      ::flock(staging_.get(), LOCK_EX | LOCK_NB) != 0) {
    failure->path = dest;
    failure->error = errno;
    Discard();
    return failure->error;
  }
  root_ = path + "/";
  return 0;
}

int BundleStaging::Walk(bool commit, StagingFailure* failure) {
  // The record of the bundle there, if any: one that cannot be read is none (nothing is removed,
  // as for a bundle installed before records were kept).
  if (!judge_) {
    std::string unreadable;
    const UniqueFd bundle(::openat(dest_.get(), kBundleFolder, kDirFlags));
    has_record_ = bundle.valid() && read_install_record(bundle.get(), &record_, &unreadable) == 1;
    judge_ = std::make_unique<UpdateJudge>(dest_.get(), has_record_ ? &record_ : nullptr);
  }
  return TreeWalk(commit, judge_.get(), dest_dir_, failure, &changes_)
      .Folder(staging_.get(), dest_.get(), dest_dir_, "");
}

int BundleStaging::Check(bool bundle, StagingFailure* failure) {
  // What the launch needs, before anything else: a payload without it is no bundle.
  const std::string missing =
      !bundle ? std::string() : UpdateJudge::MissingRequired([this](const std::string& path) {
        return tree_kind(staging_.get(), path);
      });
  if (!missing.empty()) {
    failure->path = dest_dir_ + missing;
    failure->error = ENOENT;
    failure->refusal = Refusal::kMissing;
    return failure->error;
  }
  changes_ = 0;
  if (const int error = Walk(false, failure); error != 0) return error;
  removals_ = judge_->Removals([this](const std::string& path) {
    return tree_kind(staging_.get(), path) != EntryKind::kNone;
  });
  for (const Removal& removal : removals_) changes_ += removal.verdict == Verdict::kRemove ? 1 : 0;
  return 0;
}

void BundleStaging::KeepPrevious() {
  if (!has_record_ || changes_ == 0) return;
  const UniqueFd bundle(::openat(dest_.get(), kBundleFolder, kDirFlags));
  const UniqueFd own =
      bundle.valid() ? UniqueFd(::openat(bundle.get(), kLauncherFolder, kDirFlags)) : UniqueFd();
  if (!own.valid()) return;
  const std::string folder = kPreviousFolder;
  const std::string name = folder.substr(folder.rfind('/') + 1);
  // Built under a hidden name, and put in place whole once it is.
  const std::string partial = std::string(tar::kPartialNamePrefix) + name;
  remove_tree(own.get(), partial);
  if (::mkdirat(own.get(), partial.c_str(), S_IRWXU) != 0) return;
  const UniqueFd kept(::openat(own.get(), partial.c_str(), kDirFlags));
  bool whole = kept.valid() && ::mkdirat(kept.get(), kLauncherFolder, S_IRWXU) == 0;

  // The bundle folder's entries that the record names, parents first, each as it is now (one the
  // user changed too: going back gives the bundle as it was before the update). Folders are made
  // anew; files get a further name, which costs no room until the update replaces them; links
  // are made again. An entry whose folder is gone, or of another type than recorded, is passed
  // over.
  std::vector<const RecordedEntry*> entries;
  const std::string prefix = std::string(kBundleFolder) + "/";
  for (const RecordedEntry& entry : record_.entries) {
    if (entry.path.compare(0, prefix.size(), prefix) == 0) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const RecordedEntry* a, const RecordedEntry* b) { return a->path < b->path; });
  // What was kept, each entry with its mode and time as they are now (the launch gives its
  // programs and its entry their own), which going back gives them again.
  InstallRecord kept_list;
  const auto note = [&kept_list](const RecordedEntry& entry, const struct stat& st) {
    RecordedEntry as_kept = entry;
    as_kept.mode = st.st_mode & 07777;
    as_kept.mtime = st.st_mtim.tv_sec;
    as_kept.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    as_kept.pieces.clear();  // the payload's members are the record's business, not the list's
    kept_list.entries.push_back(as_kept);
  };
  struct stat top {};
  for (const RecordedEntry& entry : record_.entries) {
    if (entry.path == kBundleFolder && ::fstat(bundle.get(), &top) == 0) note(entry, top);
  }
  for (const RecordedEntry* entry : entries) {
    if (!whole) break;
    const std::string below = entry->path.substr(prefix.size());
    if (below == kLauncherFolder ||
        below.compare(0, sizeof kLauncherFolder, std::string(kLauncherFolder) + "/") == 0) {
      continue;
    }
    struct stat st {};
    if (!stat_at(bundle.get(), below, &st)) continue;
    int made = 0;
    if (entry->type == RecordedType::kFolder && S_ISDIR(st.st_mode)) {
      made = ::mkdirat(kept.get(), below.c_str(), S_IRWXU);
    } else if (entry->type == RecordedType::kFile && S_ISREG(st.st_mode)) {
      made = ::linkat(bundle.get(), below.c_str(), kept.get(), below.c_str(), 0);
    } else if (entry->type == RecordedType::kLink && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(bundle.get(), below.c_str(), target.data(), target.size());
      made = n < 0 || static_cast<std::size_t>(n) >= target.size()
                 ? -1
                 : ::symlinkat(target.substr(0, static_cast<std::size_t>(n)).c_str(), kept.get(),
                               below.c_str());
    } else {
      continue;
    }
    if (made == 0) {
      note(*entry, st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      whole = false;  // a folder on the way that was not kept: passed over, as its folder was
    }
  }

  // The record of that version, and the entries outside that still hold what it wrote.
  const std::string record = kRecordFile;
  whole = whole && ::linkat(bundle.get(), record.c_str(), kept.get(), record.c_str(), 0) == 0;
  for (const RecordedOutside& outside : record_.outside) {
    if (!whole) break;
    if (!outside_as_written(outside)) continue;
    std::string content(outside.size, '\0');
    const UniqueFd in(::open(outside.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const std::string copy = std::string(kLauncherFolder) + "/" + outside_role_name(outside.role);
    const UniqueFd out(::openat(kept.get(), copy.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                S_IRUSR | S_IWUSR));
    whole = in.valid() && out.valid() &&
            read_full(in.get(), content.data(), content.size()) ==
                static_cast<long long>(content.size()) &&
            write_all(out.get(), content.data(), content.size()) == 0;
  }
  if (whole) {
    const std::string list = std::string(kLauncherFolder) + "/" + kKeptListName;
    const std::string text = format_install_record(kept_list);
    const UniqueFd out(::openat(kept.get(), list.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                S_IRUSR | S_IWUSR));
    whole = out.valid() && write_all(out.get(), text.data(), text.size()) == 0;
  }
  if (whole) {
    remove_tree(own.get(), name);
    whole = ::renameat(own.get(), partial.c_str(), own.get(), name.c_str()) == 0;
  }
  if (!whole) remove_tree(own.get(), partial);
}

int BundleStaging::Commit(StagingFailure* failure) {
  if (const int error = Walk(true, failure); error != 0) return error;
  // What the earlier version had and the new one lacks: files and links first, then the folders
  // they emptied, deepest first. Best effort: the new tree is in place already, and what cannot
  // go stays, as files the user added do.
  kept_changed_.clear();
  for (const Removal& removal : removals_) {
    if (removal.verdict == Verdict::kKeepChanged) {
      kept_changed_.push_back(dest_dir_ + removal.path);
      continue;
    }
    if (removal.verdict != Verdict::kRemove) continue;
    const std::string::size_type slash = removal.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : removal.path.substr(0, slash);
    const std::string name =
        slash == std::string::npos ? removal.path : removal.path.substr(slash + 1);
    const UniqueFd dir = folder.empty() ? UniqueFd(::fcntl(dest_.get(), F_DUPFD_CLOEXEC, 0))
                                        : open_below(dest_.get(), folder);
    if (!dir.valid()) continue;
    static_cast<void>(::unlinkat(dir.get(), name.c_str(),
                                 removal.type == RecordedType::kFolder ? AT_REMOVEDIR : 0));
  }
  return 0;
}

void BundleStaging::Discard() {
  if (name_.empty() || !dest_.valid()) return;
  // Removed while still locked, so that no other launch's sweep takes it meanwhile.
  remove_tree(dest_.get(), name_);
  staging_.Close();
  name_.clear();
  root_.clear();
}
