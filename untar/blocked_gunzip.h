// blocked_gunzip.h -- decodes a blocked payload on several cores at once; the payload reader's
// path for the payloads of our packer (see blocked_gzip_format.h for the layout).
// SPDX-License-Identifier: MIT
//
// Internal to untar: decode_payload (payload_reader.h) and the gzip stage are its callers; it
// shares only the sink types (decoded_sink.h) with them.
#ifndef UNTAR_BLOCKED_GUNZIP_H_
#define UNTAR_BLOCKED_GUNZIP_H_

#include <cstdint>
#include <string>

#include "untar/decoded_sink.h"

/// True when the `size` bytes at `offset` of the file open on `fd` begin with the identifying
/// bytes of a blocked payload's first member header (read with pread: the file position stays).
/// False for anything else, also bytes too short to tell or that can't be read.
bool is_blocked_payload(int fd, std::uint64_t offset, std::uint64_t size);

/// Decodes the blocked payload, the `size` bytes at `offset` of `fd`, into `sink`, and fills
/// `result` (form, members, piece, size, decoded, error, sink_error). Members are decoded by
/// `workers` threads (the calling one among them), or fewer: no more than a fixed amount of memory
/// holds with each one's buffers for the payload's piece size (two for pieces of 768 KiB), so that
/// the memory the decoding takes does not grow with the cores; fewer too when threads can't be
/// started. Each worker holds at most one member at a time: with libdeflate, whole, in a buffer for
/// the member and one for its piece; or, for a member that its piece hardly shrank to (more than
/// three fifths of the piece), with zlib's inflate in small chunks, so that no worker ever holds
/// more than a piece and three fifths of one. A sink that takes parts in order gets them in
/// order.
/// The payload is refused (decoded false, error set) when a header lies (a member length past
/// the end or outside the bounds its piece size allows, a piece size that changes or exceeds the
/// limit, a size above the piece size), a member's data is damaged or fails its CRC or size
/// check, something other than a member follows a member, the payload ends inside a member or
/// right after a full one, or a read or allocation failed.
void gunzip_blocked(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                    unsigned workers, PayloadDecoding* result);

/// The archive bytes that the blocked payload, the `size` bytes at `offset` of `fd`, decodes to,
/// as its members' trailers state them: found from their headers and trailers alone, two small
/// reads a member, before anything is decoded. Returns 0; -1 with `error` set when the members do
/// not follow one another as the layout requires (gunzip_blocked refuses the payload then too).
int blocked_payload_size(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t* total,
                         std::string* error);

/// The workers that the launch and the checker give gunzip_blocked: one per CPU that the process
/// may run on (its affinity mask), at most kMaxBlockedGunzipWorkers.
unsigned blocked_gunzip_workers();

/// At most four: every worker holds a member and a piece in memory, and what they decode goes, in
/// order, to one consumer on one thread (the tar reader, and the writer of the tree behind it).
constexpr unsigned kMaxBlockedGunzipWorkers = 4;

#endif  // UNTAR_BLOCKED_GUNZIP_H_
