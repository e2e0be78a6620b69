// room.cc -- whether a folder's file system has room for what is about to be written there.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

namespace {

// File system types (statfs f_type) whose limit on a file's names pathconf does not tell.
constexpr long kMsdosMagic = 0x4d44;      // FAT, vfat
constexpr long kExfatMagic = 0x2011bab0;  // the kernel's exFAT driver
constexpr long kFuseMagic = 0x65735546;   // any FUSE file system: exfat-fuse, sshfs, ntfs-3g...
constexpr long kTmpfsMagic = 0x01021994;  // the C library says 127; tmpfs itself has no limit
constexpr long kBtrfsMagic = 0x9123683e;  // 65535 names (BTRFS_LINK_MAX)
constexpr std::uint64_t kBtrfsLinkLimit = 65535;

}  // namespace

std::uint64_t TreeRoom::BytesFor(std::uint64_t block_size, bool with_copies) const {
  const std::uint64_t* counts[] = {blocks, copies};
  std::uint64_t bytes = 0;
  for (const unsigned part : {0u, 1u}) {
    if (part == 1 && !with_copies) break;
    const std::uint64_t* count = counts[part];
    const std::uint64_t count_names = part == 0 ? names : copy_names;
    bool found = false;
    for (unsigned i = 0; i < kBlockSizes && !found; ++i) {
      if (block_size <= std::uint64_t{1} << (kSmallestBlockShift + i)) {
        bytes += count[i];
        found = true;
      }
    }
    if (!found) {
      const std::uint64_t largest = std::uint64_t{1} << (kSmallestBlockShift + kBlockSizes - 1);
      bytes += count[kBlockSizes - 1] + count_names * (block_size - largest);
    }
  }
  return bytes;
}

std::uint64_t hard_link_limit(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) == 0) {
    switch (static_cast<long>(fs.f_type)) {
      case kMsdosMagic:
      case kExfatMagic:
      case kFuseMagic:
        return 1;
      case kTmpfsMagic:
        return std::numeric_limits<std::uint32_t>::max();
      case kBtrfsMagic:
        return kBtrfsLinkLimit;
      default:
        break;
    }
  }
  const long limit = ::pathconf(folder.c_str(), _PC_LINK_MAX);
  return limit > 0 ? static_cast<std::uint64_t>(limit) : 1;
}

int check_tree_room(const std::string& folder, const TreeRoom& room, RoomShortage* shortage) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  // A file with more names than the file system takes gets copies for the names past its limit;
  // the counts say only how many names the largest file has, so then every second name counts
  // as a copy (on FAT, which makes no second names, that is what happens).
  const bool copied = room.largest_group > 1 && room.largest_group > hard_link_limit(folder);
  if (check_room(folder, room.BytesFor(fs.f_frsize, copied), shortage) != 0) return -1;
  // tmpfs and ext4 have so many inodes and no more; exFAT, FAT and btrfs say 0 and have no limit.
  const std::uint64_t names = room.names + (copied ? room.copy_names : 0);
  if (fs.f_files != 0 && names > fs.f_favail) {
    if (shortage != nullptr) {
      *shortage = RoomShortage{folder, 0, 0, names, static_cast<std::uint64_t>(fs.f_favail)};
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

std::uint64_t whole_megabytes(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t kMegabyte = std::uint64_t{1000} * 1000;
  return round_up ? (bytes + kMegabyte - 1) / kMegabyte : bytes / kMegabyte;
}
