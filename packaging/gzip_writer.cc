// gzip_writer.cc -- compresses a byte stream into one gzip member, on several threads at once.
// SPDX-License-Identifier: MIT
//
// Implementation: write() fills a job with up to kGzipBlockSize input bytes; a full job is handed
// on as soon as the next byte arrives (so that the last block is known when finish() comes) and
// carries a copy of the previous block's last 32 KiB as its dictionary. Workers deflate jobs in
// any order; the calling thread writes finished jobs out strictly in input order and keeps at
// most a few jobs in flight, so memory stays bounded however large the input.
#include "packaging/gzip_writer.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kDictionarySize = std::size_t{32} * 1024;  // the deflate window
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib or gzip wrapper
constexpr int kMemLevel = 9;  // a symbol buffer as large as gzip's: text packs as small as there
constexpr std::size_t kOutputStep = std::size_t{64} * 1024;

// The fixed gzip header (RFC 1952): no name, no comment, no time; the system byte says Unix.
constexpr unsigned char kGzipMagic1 = 0x1f;
constexpr unsigned char kGzipMagic2 = 0x8b;
constexpr unsigned char kGzipMethodDeflate = 8;
constexpr unsigned char kGzipNoFlags = 0;
constexpr unsigned char kGzipSystemUnix = 3;
constexpr unsigned char kGzipExtraBest = 2;     // XFL at level 9, as gzip and zlib write it
constexpr unsigned char kGzipExtraFastest = 4;  // XFL at level 1

// A static block that holds only its end code: 3 header bits (not final, type 01) and the 7-bit
// code 256, all zero but the type, written least significant bit first.
constexpr int kEmptyStaticBlockBits = 10;
constexpr int kEmptyStaticBlockValue = 2;

void put_le32(unsigned char* out, unsigned long value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

}  // namespace

struct GzipWriter::Job {
  std::vector<unsigned char> input;
  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> output;
  unsigned long crc = 0;
  bool last = false;
  bool done = false;    // guarded by the writer's mutex while workers run
  bool failed = false;  // set by the deflater before done
};

// One raw deflate stream, reset for every job so that its memory is allocated once per thread.
class GzipWriter::Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflateWindowBits, kMemLevel,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }

  // Compresses `job` into its output; sets job->failed when zlib fails.
  void run(Job* job) {
    job->output.clear();
    job->crc = crc32(0L, job->input.data(), static_cast<uInt>(job->input.size()));
    job->failed = !ok_ || !compress(job);
  }

 private:
  bool compress(Job* job) {
    if (deflateReset(&stream_) != Z_OK) return false;
    if (!job->dictionary.empty() &&
        deflateSetDictionary(&stream_, job->dictionary.data(),
                             static_cast<uInt>(job->dictionary.size())) != Z_OK) {
      return false;
    }
    // All but the last slice end their deflate block (Z_BLOCK: no alignment, no empty block).
    const std::size_t size = job->input.size();
    std::size_t offset = 0;
    for (; size - offset > kDeflateBlockSize; offset += kDeflateBlockSize) {
      stream_.next_in = job->input.data() + offset;
      stream_.avail_in = static_cast<uInt>(kDeflateBlockSize);
      if (!run_deflate(job, Z_BLOCK)) return false;
    }
    stream_.next_in = job->input.data() + offset;
    stream_.avail_in = static_cast<uInt>(size - offset);
    if (job->last) return run_deflate(job, Z_FINISH);

    // End the block on a byte boundary without marking it final, so that the next block's
    // bytes follow directly: Z_BLOCK ends the deflate block, then either an empty stored block
    // (which aligns by itself) or empty static blocks of 10 bits fill up to the byte.
    if (!run_deflate(job, Z_BLOCK)) return false;
    int bits = 0;
    if (deflatePending(&stream_, nullptr, &bits) != Z_OK) return false;
    if ((bits & 1) != 0) return run_deflate(job, Z_SYNC_FLUSH);
    if ((bits & 7) != 0) {
      do {
        if (deflatePrime(&stream_, kEmptyStaticBlockBits, kEmptyStaticBlockValue) != Z_OK ||
            deflatePending(&stream_, nullptr, &bits) != Z_OK) {
          return false;
        }
      } while ((bits & 7) != 0);
      return run_deflate(job, Z_BLOCK);
    }
    return true;
  }

  // Calls deflate with `flush` until it has written everything that flush asks for.
  bool run_deflate(Job* job, int flush) {
    for (;;) {
      const std::size_t used = job->output.size();
      const std::size_t room =
          std::max<std::size_t>(kOutputStep, deflateBound(&stream_, stream_.avail_in));
      job->output.resize(used + room);
      stream_.next_out = job->output.data() + used;
      stream_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream_, flush);
      job->output.resize(used + room - stream_.avail_out);
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) {
        return stream_.avail_in == 0;
      }
    }
  }

  z_stream stream_{};
  bool ok_ = false;
};

GzipWriter::GzipWriter(int level, unsigned threads, Sink sink)
    : level_(level), sink_(std::move(sink)) {
  for (unsigned i = 0; threads > 1 && i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &GzipWriter::worker_main, this) != 0)
      break;  // use those started
    workers_.push_back(thread);
  }
  if (workers_.empty()) {
    inline_deflater_ = std::make_unique<Deflater>(level_);
    max_in_flight_ = 1;
  } else {
    // Enough finished and waiting jobs that no worker idles while the writes catch up.
    max_in_flight_ = 2 * workers_.size() + 2;
  }
}

GzipWriter::~GzipWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (pthread_t thread : workers_) pthread_join(thread, nullptr);
}

void* GzipWriter::worker_main(void* self) {
  auto* writer = static_cast<GzipWriter*>(self);
  Deflater deflater(writer->level_);
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(writer->mutex_);
      writer->work_ready_.wait(lock,
                               [writer] { return writer->stopping_ || !writer->queue_.empty(); });
      if (writer->stopping_) return nullptr;
      job = writer->queue_.front();
      writer->queue_.pop_front();
    }
    deflater.run(job);
    {
      std::lock_guard<std::mutex> lock(writer->mutex_);
      job->done = true;
    }
    writer->work_done_.notify_all();
  }
}

int GzipWriter::write(const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (failure_ != 0) return -1;
    if (filling_ != nullptr && filling_->input.size() == kGzipBlockSize) {
      submit(false);
      if (write_out(max_in_flight_) != 0) return -1;
    }
    if (filling_ == nullptr) {
      if (spare_.empty()) {
        filling_ = std::make_unique<Job>();
        filling_->input.reserve(kGzipBlockSize);
      } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    const std::size_t n = std::min(size, kGzipBlockSize - filling_->input.size());
    filling_->input.insert(filling_->input.end(), in, in + n);
    in += n;
    size -= n;
    input_size_ += n;
  }
  return failure_ != 0 ? -1 : 0;
}

void GzipWriter::submit(bool last) {
  Job* job = filling_.get();
  job->last = last;
  job->done = false;
  job->failed = false;
  // The dictionary is the end of the block before, copied now: that block may be written out
  // and its buffer reused before this one is compressed. The first block has none.
  job->dictionary = tail_;
  const std::size_t tail = std::min(kDictionarySize, job->input.size());
  tail_.assign(job->input.end() - static_cast<std::ptrdiff_t>(tail), job->input.end());
  jobs_.push_back(std::move(filling_));
  if (inline_deflater_ != nullptr) {
    inline_deflater_->run(job);
    job->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
  }
  work_ready_.notify_one();
}

int GzipWriter::write_out(std::size_t keep_in_flight) {
  while (!jobs_.empty()) {
    Job* front = jobs_.front().get();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!front->done) {
        if (jobs_.size() <= keep_in_flight) return 0;
        work_done_.wait(lock, [front] { return front->done; });
      }
    }
    if (front->failed) {
      failure_ = 2;
      return -1;
    }
    if (!header_written_) {
      const unsigned char extra =
          level_ >= 9 ? kGzipExtraBest : (level_ <= 1 ? kGzipExtraFastest : 0);
      const unsigned char header[] = {
          kGzipMagic1, kGzipMagic2, kGzipMethodDeflate, kGzipNoFlags, 0, 0, 0,
          0,           extra,       kGzipSystemUnix};
      if (sink_(header, sizeof header) != 0) {
        failure_ = 1;
        return -1;
      }
      header_written_ = true;
    }
    crc_ = crc32_combine(crc_, front->crc, static_cast<z_off_t>(front->input.size()));
    if (sink_(front->output.data(), front->output.size()) != 0) {
      failure_ = 1;
      return -1;
    }
    std::unique_ptr<Job> done = std::move(jobs_.front());
    jobs_.pop_front();
    done->input.clear();
    spare_.push_back(std::move(done));
  }
  return 0;
}

int GzipWriter::finish() {
  if (failure_ != 0) return -1;
  if (filling_ == nullptr) {
    filling_ = std::make_unique<Job>();  // an empty input still makes a complete member
  }
  submit(true);
  if (write_out(0) != 0) return -1;
  unsigned char trailer[8];
  put_le32(trailer, crc_);
  put_le32(trailer + 4, static_cast<unsigned long>(input_size_ & 0xffffffffu));
  if (sink_(trailer, sizeof trailer) != 0) {
    failure_ = 1;
    return -1;
  }
  return 0;
}
