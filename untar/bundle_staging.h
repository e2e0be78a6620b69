// bundle_staging.h -- builds an unpacking's tree in a hidden folder beside the earlier one and
// puts it in place in one step, so that an update is all or nothing.
// SPDX-License-Identifier: MIT
//
// Internal to untar: the launch's unpacking (unpack_bundle) writes the whole archive below the
// staging folder, a hidden folder in the destination, so on the same file system. Nothing in the
// destination changes while the archive is read: a payload that turns out damaged, a full disk or
// a signal leaves the earlier bundle exactly as it was, and a first install leaves nothing.
// Before the new tree goes in, what the earlier one holds and the archive does not (files that the
// user or the client added) is carried over into it: files as second names of the same files, so
// that nothing is copied. Then each top entry of the new tree takes its place: a folder that was
// there is exchanged with it in one rename (renameat2, RENAME_EXCHANGE), so that at every instant
// the bundle folder is the old tree or the new one. The old tree, now in the staging folder, goes
// with it.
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
  /// lock is free), then makes and locks a new one. Returns 0, or the errno with `failure` set.
  int Create(StagingFailure* failure);

  /// The folder the new tree is written into: ends in "/". Empty before Create.
  const std::string& root() const { return root_; }

  /// Carries over, into each top folder of the new tree, what the destination's folder of that
  /// name holds and the new one does not, and checks that each top entry can take its place.
  /// Changes nothing outside the staging folder. An entry of the earlier tree that stands where
  /// the new tree has an entry of another kind fails it, as it fails an unpacking in place: a
  /// folder where the new tree has a file or link (EISDIR), a file or other non-link where it has
  /// a folder (EEXIST); this program's own file (ETXTBSY). Returns 0, or the errno with `failure`
  /// set (EINTR when a stop signal came).
  int CarryOver(StagingFailure* failure);

  /// Puts each top entry of the new tree in its place: a folder exchanges with the earlier one,
  /// anything else replaces what has its name. Returns 0, or the errno with `failure` set; the
  /// entries put in place before a failure stay.
  int Commit(StagingFailure* failure);

  /// Removes the staging folder and all in it: the new tree when it was not committed, the earlier
  /// trees when it was. Never follows a link. Safe to call twice.
  void Discard();

 private:
  std::string dest_dir_;
  std::string name_;  // the staging folder's name in the destination
  std::string root_;  // dest_dir_ + name_ + "/"
  UniqueFd dest_;     // the destination
  UniqueFd staging_;  // the staging folder, locked
};

#endif  // UNTAR_BUNDLE_STAGING_H_
