// gzip_writer.h -- compresses a byte stream into a blocked gzip payload, on several threads.
// SPDX-License-Identifier: MIT
//
// The input is cut into pieces of a fixed size; each piece is compressed by libdeflate on its
// own into a complete gzip member whose header says how long the member is and how large a piece
// may be (untar/blocked_gzip_format.h), and the members are written in input order. Every gzip
// reader decodes the result as one stream; the launcher finds the members from their headers and
// decodes them on all its cores. Pieces share nothing, so the bytes depend only on the input, the
// level and the piece size, never on the number of threads: packing stays reproducible.
#ifndef PACKAGING_GZIP_WRITER_H_
#define PACKAGING_GZIP_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>

class GzipWriter {
 public:
  /// Receives compressed bytes in order; returns 0, or -1 to stop the writer.
  using Sink = std::function<int(const unsigned char* data, std::size_t size)>;

  /// A writer at libdeflate `level` (1 to 12) that cuts the input into pieces of `piece_size`
  /// bytes (1 to blocked_gzip::kMaxPieceSize), compresses on `threads` threads (1: in the
  /// calling thread only) and hands its output to `sink`. Nothing is written before the first
  /// write().
  GzipWriter(int level, unsigned threads, std::uint32_t piece_size, Sink sink);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  /// Stops the threads; output not yet written is dropped.
  ~GzipWriter();

  /// Adds `size` input bytes. Returns 0; -1 once the sink or the compressor has failed (see
  /// failed()).
  [[nodiscard]] int write(const void* data, std::size_t size);

  /// Compresses what is left and writes the last member, which always holds less than a whole
  /// piece (none at all when the input is a whole number of pieces). Returns 0 or -1. Call once.
  [[nodiscard]] int finish();

  /// Why the writer failed: 1 when the sink refused output, 2 when the compressor failed (out of
  /// memory, a level or piece size it does not take); 0 otherwise.
  int failed() const { return failure_; }

  /// Bytes of input taken so far.
  std::uint64_t input_size() const { return input_size_; }

 private:
  struct Job;
  class Compressor;

  void submit();
  int write_out(std::size_t keep_in_flight);
  static void* worker_main(void* self);

  const int level_;
  const std::uint32_t piece_size_;
  Sink sink_;
  int failure_ = 0;
  std::uint64_t input_size_ = 0;

  std::unique_ptr<Job> filling_;           // the piece being filled by write()
  std::deque<std::unique_ptr<Job>> jobs_;  // submitted, in input order, until written out
  std::vector<std::unique_ptr<Job>> spare_;
  std::unique_ptr<Compressor> inline_compressor_;  // threads == 1 only
  std::size_t max_in_flight_ = 1;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Job*> queue_;  // jobs no worker has taken yet
  bool stopping_ = false;
  std::vector<pthread_t> workers_;
};

#endif  // PACKAGING_GZIP_WRITER_H_
