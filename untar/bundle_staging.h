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

#include <string>

#include "fileio/file_io.h"

/// Names of staging folders: this prefix and six characters that mkdtemp picks.
constexpr char kStagingPrefix[] = ".corvexia-unpack-";

/// What stopped the staging: the path as the user knows it (in the destination, not in the
/// staging folder) and the errno.
struct StagingFailure {
  std::string path;
  int error = 0;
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

  /// Checks that each entry of the new tree can take its place in the destination, where an
  /// unpacking in place would have put it, by clash (disk_clash.h): an earlier folder where the new
  /// tree has a file or link fails it (EISDIR), so does an earlier file or other non-link where it
  /// has a folder (EEXIST), and this program's own file (ETXTBSY). Changes nothing. Returns 0, or
  /// the errno with `failure` set (EINTR when a stop signal came).
  int Check(StagingFailure* failure);

  /// Puts the new tree in place, as Check found it can go: a folder that the destination lacks
  /// goes in whole with one rename; into a folder that is there, each new file or link is renamed
  /// over what has its name (a program running from the earlier file keeps it), and the folder
  /// then takes the new one's mode and time. What the earlier tree holds and the archive does not
  /// (files that the user or the client added) stays. Only renames: no byte is written, and no
  /// stop signal breaks it off. Returns 0, or the errno with `failure` set; what was put in place
  /// before a failure stays.
  int Commit(StagingFailure* failure);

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
};

#endif  // UNTAR_BUNDLE_STAGING_H_
