// payload_reader.h -- the payload's one reader: decodes a payload, blocked or not, into a sink,
// checking everything on the way.
// SPDX-License-Identifier: MIT
//
// Internal to untar. Its callers differ only in their sink: the launch (unpack_bundle) and the
// checker behind `mklauncher verify` and `list` (check_payload) hand the decoded archive straight
// to the tar reader, as it comes; the gzip stage's operations, which no step of the launch calls,
// write it into a ".tar" file (TarExtractor::gunzip_to_tar) or append it to a vector
// (gunzip_to_memory). The payload is read with pread from the part of a file it lies in
// (the temporary archive whole, or the end of a launcher file); the file's position never moves.
//
// A payload that begins with a blocked member header (blocked_gzip_format.h) is decoded member by
// member, in parallel, and must follow that layout exactly. Anything else is read as zlib's gzread
// reads a file (zlib 1.2.13): a payload that does not begin with the gzip magic is the archive
// itself; otherwise one gzip member after another, each checked to its CRC and length, until the
// payload ends or the next two bytes are not the gzip magic, which ends the data there (the rest
// is ignored); a payload that ends inside a member gives all that its bytes decode to (as gzread
// does with the buffer sizes that the launch's gzip stage once gave it; with its default 8 KiB
// buffer it drops the last few hundred bytes of a long stream cut short).
#ifndef UNTAR_PAYLOAD_READER_H_
#define UNTAR_PAYLOAD_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "untar/decoded_sink.h"

/// The form of the `size` bytes at `offset` of the file open on `fd` (read with pread). A payload
/// too short to tell, or that can't be read, is kPlain (two bytes or more that can't be read make
/// the decoding fail then).
PayloadForm payload_form(int fd, std::uint64_t offset, std::uint64_t size);

/// Up to the first `count` bytes that the payload, the `size` bytes at `offset` of the file open
/// on `fd`, decodes to: fewer when it decodes to fewer or is damaged before them. A look at the
/// start of its archive before anything is written; decode_payload does the checking.
std::string payload_start(int fd, std::uint64_t offset, std::uint64_t size, std::size_t count);

/// Decodes the payload, the `size` bytes at `offset` of the file open on `fd`, into `sink`, and
/// reports in `result` (which it fills afresh). A blocked payload is decoded by up to `workers`
/// threads (the calling one among them; see blocked_gunzip.h); a gzip one inflates on the calling
/// thread while a second one hands the decoded chunks to the sink. The sink gets every byte of
/// the archive exactly once.
void decode_payload(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                    unsigned workers, PayloadDecoding* result);

#endif  // UNTAR_PAYLOAD_READER_H_
