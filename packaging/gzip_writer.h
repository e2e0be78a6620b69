// gzip_writer.h -- compresses a byte stream into one gzip member, on several threads at once.
// SPDX-License-Identifier: MIT
//
// The input is cut into blocks of kGzipBlockSize bytes. Each block is deflated on its own, primed
// with the last 32 KiB of the block before it as the dictionary, and ends on a byte boundary
// without the final-block bit; the last block ends the deflate stream. The compressed blocks,
// written in order behind one gzip header and followed by the combined CRC-32 and length, form
// one ordinary gzip member (the method of pigz). The bytes depend only on the input and the
// level, never on the number of threads, so packing stays reproducible.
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

/// Input bytes per independently compressed block: large enough that the dictionary each block
/// starts from costs little, small enough that several threads share even a small bundle.
constexpr std::size_t kGzipBlockSize = std::size_t{256} * 1024;

/// Input bytes per deflate block within a compressed block. Ending deflate blocks this often
/// adapts the Huffman codes to the data more closely than zlib alone does: on program files that
/// more than pays for the block headers, so that the payload comes out no larger than gzip's at
/// the same level; much larger blocks lose that, smaller ones lose on text.
constexpr std::size_t kDeflateBlockSize = std::size_t{64} * 1024;

class GzipWriter {
 public:
  /// Receives compressed bytes in order; returns 0, or -1 to stop the writer.
  using Sink = std::function<int(const unsigned char* data, std::size_t size)>;

  /// A writer at zlib `level` (1 to 9) that compresses on `threads` threads (1: in the calling
  /// thread only) and hands its output to `sink`. Nothing is written before the first write().
  GzipWriter(int level, unsigned threads, Sink sink);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  /// Stops the threads; output not yet written is dropped.
  ~GzipWriter();

  /// Adds `size` input bytes. Returns 0; -1 once the sink or zlib has failed (see failed()).
  [[nodiscard]] int write(const void* data, std::size_t size);

  /// Compresses what is left and writes the end of the member. Returns 0 or -1. Call once.
  [[nodiscard]] int finish();

  /// Why the writer failed: 1 when the sink refused output, 2 when zlib failed; 0 otherwise.
  int failed() const { return failure_; }

  /// Bytes of input taken so far.
  std::uint64_t input_size() const { return input_size_; }

 private:
  struct Job;
  class Deflater;

  void submit(bool last);
  int write_out(std::size_t keep_in_flight);
  static void* worker_main(void* self);

  const int level_;
  Sink sink_;
  int failure_ = 0;
  bool header_written_ = false;
  std::uint64_t input_size_ = 0;
  unsigned long crc_ = 0;

  std::vector<unsigned char> tail_;        // last 32 KiB of the block submitted last
  std::unique_ptr<Job> filling_;           // the block being filled by write()
  std::deque<std::unique_ptr<Job>> jobs_;  // submitted, in input order, until written out
  std::vector<std::unique_ptr<Job>> spare_;
  std::unique_ptr<Deflater> inline_deflater_;  // threads == 1 only
  std::size_t max_in_flight_ = 1;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Job*> queue_;  // jobs no worker has taken yet
  bool stopping_ = false;
  std::vector<pthread_t> workers_;
};

#endif  // PACKAGING_GZIP_WRITER_H_
