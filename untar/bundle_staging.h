// bundle_staging.h -- builds an unpacking's tree in a hidden folder beside the earlier one and
// puts it in place only once it is whole, so that an update is all or nothing.
// SPDX-License-Identifier: MIT
//
// Internal to untar: the launch's unpacking (unpack_bundle) writes the whole archive below the
// staging folder, a hidden folder in the destination, so on the same file system. Nothing in the
// destination changes while the archive is read: a payload that turns out damaged, a full disk or
// a signal leaves the earlier bundle exactly as it was, and a first install leaves nothing.
// Once the whole archive is written and every new entry is known to fit where it goes, the new
// tree is put in place with renames alone: a first install's bundle folder in one rename, an
// update file by file, in a few milliseconds, into the folders that are there. The bundle folder
// itself is never moved: a client running from it keeps finding its files by its own path, and
// what the user or the client added to it stays.
//
// The staging folder is flock'd by its launch until it is removed: a hidden folder of this user's
// whose lock is free was left by a killed launch, and the next launch in that destination
// removes it.
#ifndef UNTAR_BUNDLE_STAGING_H_
#define UNTAR_BUNDLE_STAGING_H_

#include <memory>
#include <string>
#include <vector>

#include "fileio/file_io.h"
#include "install_record/install_record.h"
#include "untar/update_judge.h"

/// Names of staging folders: this prefix and six characters that mkdtemp picks.
constexpr char kStagingPrefix[] = ".corvexia-unpack-";

/// What stopped the staging: the path as the user knows it (in the destination, not in the
/// staging folder) and the errno.
struct StagingFailure {
  std::string path;
  int error = 0;
  /// Set when the judge refused the new tree (update_judge.h): why; `error` is then EPERM (ENOENT
  /// for a file the launch needs, or what stands in the way).
  Refusal refusal = Refusal::kNone;
  std::vector<std::string> files;  ///< kUsersFiles: the user's files, as the user knows them
  std::size_t more_files = 0;      ///< and how many more
};

class BundleStaging {
 public:
  /// A staging in the destination `dest_dir` ("" for the working folder, or ending in "/").
  explicit BundleStaging(const std::string& dest_dir) : dest_dir_(dest_dir) {}
  BundleStaging(const BundleStaging&) = delete;
  BundleStaging& operator=(const BundleStaging&) = delete;
  ~BundleStaging() { Discard(); }

  /// Removes the staging folders that killed launches left in the destination (this user's, whose
  /// lock is free), then makes and locks a new one. Returns 0, or the errno with `failure` set
  /// (its path is the destination: the user knows nothing of the hidden folder).
  int Create(StagingFailure* failure);

  /// The folder the new tree is written into: ends in "/". Empty before Create.
  const std::string& root() const { return root_; }

  /// Judges each entry of the new tree where it meets the destination and the record of the
  /// bundle there (update_judge.h), and the entries of the earlier version that the new tree
  /// lacks: the new tree must hold the files the launch needs (ENOENT, refusal kMissing); nothing
  /// outside the bundle folder that is not the launch's own may be met (EPERM, kNotOwn), nor a
  /// folder that the new version replaces and that holds the user's files (EPERM, kUsersFiles);
  /// the bundle folder's name taken by something else than a folder fails it (EEXIST), and so
  /// does this program's own file (ETXTBSY). Changes nothing. Returns 0, or the errno with
  /// `failure` set (EINTR when a stop signal came).
  /// Without `bundle` the new tree may lack the files the launch needs (unpack_archive).
  int Check(bool bundle, StagingFailure* failure);

  /// Puts the new tree in place, as Check judged it: a folder that the destination lacks goes in
  /// whole with one rename; into a folder that is there, each new file or link is renamed over
  /// what has its name (a program running from the earlier file keeps it), a kept file stays as
  /// it is, a folder that changes type is exchanged with what replaces it, and the folder then
  /// takes the new one's mode and time. Then what the earlier version installed and the new one
  /// lacks goes, unless the user changed it (kept_changed() names those). What the record does not
  /// name (files that the user or the client added) stays. Only renames and removals: no byte is
  /// written, and no stop signal breaks it off. Returns 0, or the errno with `failure` set; what
  /// was put in place before a failure stays.
  int Commit(StagingFailure* failure);

  /// After Check and before the files that the unpacking kept take the new version's modes and
  /// times: where the check found that the update changes the bundle folder (an entry added,
  /// replaced or removed, the filled template and the launcher's own folder aside), keeps the
  /// version it replaces for going back to it (kPreviousFolder, bundle_layout.h), in place of one
  /// kept earlier: its entries as further names of the same files, with their modes and times,
  /// its record, and the entries outside that are as it wrote them. Where that cannot be made (a
  /// drive without hard links, a full disk), no version is kept, and the update goes on.
  void KeepPrevious();

  /// The files of the earlier version, as the user knows them, that the new one lacks and that
  /// the last Commit kept because the user changed them since they were installed.
  const std::vector<std::string>& kept_changed() const { return kept_changed_; }

  /// Removes the staging folder and all in it: the new tree when it was not committed, what it
  /// replaced and the emptied folders when it was. Never follows a link. Safe to call twice.
  void Discard();

 private:
  // Check (commit false) or Commit.
  int Walk(bool commit, StagingFailure* failure);

  std::string dest_dir_;
  std::string name_;  // the staging folder's name in the destination
  std::string root_;  // dest_dir_ + name_ + "/"
  UniqueFd dest_;     // the destination
  UniqueFd staging_;  // the staging folder, locked
  // The judge of the new tree, with the record of the bundle it replaces, made by the first Walk.
  InstallRecord record_;
  bool has_record_ = false;
  std::unique_ptr<UpdateJudge> judge_;
  std::vector<Removal> removals_;  // as Check judged them, for Commit
  std::vector<std::string> kept_changed_;
  std::size_t changes_ = 0;  // entries of the bundle folder that the checked update changes
};

#endif  // UNTAR_BUNDLE_STAGING_H_
