// disk_clash.cc -- the staging check's rule for what stands in the way on disk.
// SPDX-License-Identifier: MIT
#include "untar/disk_clash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int clash(const struct stat& old_st, mode_t new_type) {
  const bool new_folder = new_type == S_IFDIR;
  if (S_ISDIR(old_st.st_mode)) return new_folder ? 0 : EISDIR;
  if (new_folder) return S_ISLNK(old_st.st_mode) ? 0 : EEXIST;
  return is_own_program(old_st) ? ETXTBSY : 0;
}

// Opened, not stat()ed: an emulator that runs the launcher (qemu-user) answers an open of
// "/proc/self/exe" with the launcher file, while the link itself names the emulator.
bool is_own_program(const struct stat& st) {
  static const struct stat self = [] {
    struct stat s {};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &s) != 0) s.st_ino = 0;
    if (fd >= 0) ::close(fd);
    return s;
  }();
  return self.st_ino != 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}
