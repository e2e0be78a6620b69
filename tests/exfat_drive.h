// exfat_drive.h -- an exFAT drive for the tests, as people carry launcher files on: an image file
// made with mkfs.exfat and mounted through FUSE (exfat-fuse) on a loop device, since the kernel
// may have no exFAT driver of its own.
// SPDX-License-Identifier: MIT
//
// Needs root, the tools of exfatprogs and exfat-fuse, and a free loop device; mount it in a
// private mount namespace of the test's (mount_namespace.h). A test that gets a reason skips.
#ifndef TESTS_EXFAT_DRIVE_H_
#define TESTS_EXFAT_DRIVE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

class ExfatDrive {
 public:
  /// Makes the image `image` of `size` bytes and mounts it on the empty folder `folder`, its files
  /// and folders owned by `uid` and `gid` with the permission bits 0777 less `umask` (FAT keeps
  /// no modes), open to every user (allow_other).
  ExfatDrive(const std::string& image, const std::string& folder, std::size_t size, uid_t uid,
             gid_t gid, mode_t umask);
  ExfatDrive(const ExfatDrive&) = delete;
  ExfatDrive& operator=(const ExfatDrive&) = delete;
  /// Unmounts it (which ends the file system's daemon) and frees the loop device.
  ~ExfatDrive();

  /// Empty when the drive is mounted; else why not.
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string folder_;
  std::string device_;
  bool mounted_ = false;
  std::string skip_reason_;
};

#endif  // TESTS_EXFAT_DRIVE_H_
