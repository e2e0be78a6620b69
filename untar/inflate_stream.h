// inflate_stream.h -- a zlib inflate stream with one owner.
// SPDX-License-Identifier: MIT
//
// Internal to untar: the payload reader's gzip path (a gzip wrapper) and the blocked path's
// streamed members (raw deflate) inflate through it.
#ifndef UNTAR_INFLATE_STREAM_H_
#define UNTAR_INFLATE_STREAM_H_

#include <zlib.h>

/// Owns an inflate stream set up with `window_bits` (inflateInit2's meaning: 15 + 16 for a gzip
/// wrapper, -15 for raw deflate data).
class InflateStream {
 public:
  explicit InflateStream(int window_bits) { ok_ = inflateInit2(&stream_, window_bits) == Z_OK; }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  ~InflateStream() {
    if (ok_) inflateEnd(&stream_);
  }
  /// False when zlib could not set the stream up (out of memory).
  bool ok() const { return ok_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

#endif  // UNTAR_INFLATE_STREAM_H_
