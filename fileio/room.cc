// room.cc -- whether a folder's file system has room for what is about to be written there.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <sys/statvfs.h>

std::uint64_t TreeRoom::BytesFor(std::uint64_t block_size) const {
  for (unsigned i = 0; i < kBlockSizes; ++i) {
    if (block_size <= std::uint64_t{1} << (kSmallestBlockShift + i)) return blocks[i];
  }
  const std::uint64_t largest = std::uint64_t{1} << (kSmallestBlockShift + kBlockSizes - 1);
  return blocks[kBlockSizes - 1] + names * (block_size - largest);
}

int check_tree_room(const std::string& folder, const TreeRoom& room, RoomShortage* shortage) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  if (check_room(folder, room.BytesFor(fs.f_frsize), shortage) != 0) return -1;
  // tmpfs and ext4 have so many inodes and no more; exFAT, FAT and btrfs say 0 and have no limit.
  if (fs.f_files != 0 && room.names > fs.f_favail) {
    if (shortage != nullptr) {
      *shortage = RoomShortage{folder, 0, 0, room.names, static_cast<std::uint64_t>(fs.f_favail)};
    }
    return -1;
  }
  return 0;
}

int check_room(const std::string& folder, std::uint64_t size, RoomShortage* shortage) {
  struct statvfs fs {};
  // A file system that can't say how full it is is not judged: the writing will tell.
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  // f_bavail: the blocks an ordinary user may fill (the root reserve left out).
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  const std::uint64_t needed = size + kRoomMargin;
  if (available >= needed) return 0;
  if (shortage != nullptr) *shortage = RoomShortage{folder, needed, available, 0, 0};
  return -1;
}
