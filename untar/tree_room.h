// tree_room.h -- what a tree takes on a file system, as the records that the packer writes at the
// start of its archives and that the launch reads before anything is written.
// SPDX-License-Identifier: MIT
//
// The records (tar_format.h: kPaxRoomNames, kPaxRoomBlocks) go in a pax global header, the
// archive's first member (packaging/tar_writer.h writes it); every tar reader takes it for what
// it is and makes nothing of it. An archive that does not begin with one (GNU tar's, bsdtar's)
// says nothing of its tree: its launch checks the room for its bytes where it knows them.
#ifndef UNTAR_TREE_ROOM_H_
#define UNTAR_TREE_ROOM_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "fileio/file_io.h"
#include "untar/tar_format.h"

/// The pax records that state `room`.
std::string format_tree_room(const TreeRoom& room);

/// Reads the room that `archive_start`, the first bytes of an archive, states in its first
/// member. Returns true with `room` set; false when that member is no pax global header that
/// holds both records, well formed, within those bytes (`room` is then unchanged).
bool parse_tree_room(std::string_view archive_start, TreeRoom* room);

/// The bytes of an archive's start that parse_tree_room reads at most: the header and a block of
/// records, which the packer's records always fit.
constexpr std::size_t kTreeRoomBytes = 2 * tar::kBlockSize;

#endif  // UNTAR_TREE_ROOM_H_
