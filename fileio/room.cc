// room.cc -- whether a folder's file system has room for what is about to be written there.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <sys/statvfs.h>

int check_room(const std::string& folder, std::uint64_t size, RoomShortage* shortage) {
  struct statvfs fs {};
  // A file system that can't say how full it is is not judged: the writing will tell.
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  // f_bavail: the blocks an ordinary user may fill (the root reserve left out).
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  const std::uint64_t needed = size + kRoomMargin;
  if (available >= needed) return 0;
  if (shortage != nullptr) *shortage = RoomShortage{folder, needed, available};
  return -1;
}
