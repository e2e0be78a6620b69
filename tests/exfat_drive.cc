// exfat_drive.cc -- an exFAT drive for the tests, mounted through FUSE on a loop device.
// SPDX-License-Identifier: MIT
#include "tests/exfat_drive.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tests/launcher_files.h"

namespace {

constexpr char kMkfs[] = "/usr/sbin/mkfs.exfat";
constexpr char kMount[] = "/usr/sbin/mount.exfat-fuse";
constexpr char kLosetup[] = "/sbin/losetup";

// The octal digits of `mode`, as mount options take them.
std::string octal(mode_t mode) {
  // A umask of 022 gives "022" and 0 gives "000"; snprintf keeps at most seven digits and the
  // final zero byte.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03o", static_cast<unsigned>(mode));
  return digits;
}

}  // namespace

ExfatDrive::ExfatDrive(const std::string& image, const std::string& folder, std::size_t size,
                       uid_t uid, gid_t gid, mode_t umask)
    : folder_(folder) {
  // Checked before anything is made, so a machine without the tools is left with no image and no
  // loop device.
  for (const char* tool : {kMkfs, kMount, kLosetup}) {
    if (::access(tool, X_OK) != 0) {
      skip_reason_ = std::string("no ") + tool + " (exfatprogs, exfat-fuse, util-linux)";
      return;
    }
  }
  write_file(image, "");
  // Grows the empty file to its full size without writing data: the new range reads as zeros.
  if (::truncate(image.c_str(), static_cast<off_t>(size)) != 0) {
    skip_reason_ = "cannot size the image " + image;
    return;
  }
  const ProcessResult made = run_process({kMkfs, image}, tool_environment());
  if (made.status != 0) {
    skip_reason_ = "mkfs.exfat failed: " + made.out + made.err;
    return;
  }
  const ProcessResult loop = run_process({kLosetup, "--find", "--show", image}, tool_environment());
  const std::vector<std::string> lines = lines_of(loop.out);
  if (loop.status != 0 || lines.empty()) {
    skip_reason_ = "no loop device: " + loop.err;
    return;
  }
  // Kept before the mount is tried: if that fails, the constructor still returns normally and the
  // destructor frees the device.
  device_ = lines[0];
  // For uid and gid 1000 and umask 022: "uid=1000,gid=1000,umask=022,allow_other".
  const std::string options = "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) +
                              ",umask=" + octal(umask) + ",allow_other";
  const ProcessResult mounted =
      run_process({kMount, "-o", options, device_, folder}, tool_environment());
  if (mounted.status != 0) {
    skip_reason_ = "cannot mount the exFAT image: " + mounted.out + mounted.err;
    return;
  }
  mounted_ = true;
}

ExfatDrive::~ExfatDrive() {
  // Unmounted before the loop device beneath it is detached; MNT_DETACH takes the folder out of
  // the tree even while files on it are open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  if (!device_.empty()) run_process({kLosetup, "--detach", device_}, tool_environment());
}
