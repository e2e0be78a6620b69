// blocked_gunzip.h -- decodes a blocked payload with libdeflate on every core the process may
// use; the gzip stage's fast path (see blocked_gzip_format.h for the layout).
// SPDX-License-Identifier: MIT
//
// Internal to untar: the gzip stage (TarExtractor::gunzip_to_tar) is the one caller.
#ifndef UNTAR_BLOCKED_GUNZIP_H_
#define UNTAR_BLOCKED_GUNZIP_H_

/// True when the file open on `fd` begins with the identifying bytes of a blocked payload's
/// first member header (read with pread: the file position stays). False for anything else,
/// also a file too short to tell or one that can't be read: those take the zlib path.
bool is_blocked_payload(int fd);

/// Decodes the blocked payload open on `in_fd` (read with pread) into the empty file open for
/// writing on `out_fd`, each member's piece written at its offset. Members are decoded in
/// parallel by `workers` threads (the calling one among them), each with a libdeflate
/// decompressor and a buffer for one member and one piece of its own; fewer when threads can't
/// be started. Returns 1 when the payload was whole and sound and
/// every byte was written; 0 when a header lies (a member length past the end of the file or
/// outside the bounds its piece size allows, a piece size that changes or exceeds the limit, a
/// size above the piece size), a member's data is damaged or fails its CRC or size check,
/// something other than a member follows a member, the payload ends inside a member or right
/// after a full one, or a read, write or allocation failed. On 0 the output holds an unspecified
/// part of the data.
int gunzip_blocked(int in_fd, int out_fd, unsigned workers);

/// The workers the gzip stage gives gunzip_blocked: one per CPU that the process may run on
/// (its affinity mask), at most kMaxBlockedGunzipWorkers.
unsigned blocked_gunzip_workers();

/// Past four workers the writes of the ".tar" into the page cache bound the stage, and every
/// worker holds a member and a piece in memory.
constexpr unsigned kMaxBlockedGunzipWorkers = 4;

#endif  // UNTAR_BLOCKED_GUNZIP_H_
