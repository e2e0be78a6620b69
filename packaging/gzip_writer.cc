// gzip_writer.cc -- compresses a byte stream into a blocked gzip payload, on several threads.
// SPDX-License-Identifier: MIT
//
// Implementation: write() fills a job with up to one piece of input; a full job is handed on as
// soon as the next byte arrives, so that finish() knows whether the input ended on a piece
// boundary. Workers compress jobs in any order; the calling thread writes finished jobs out
// strictly in input order and keeps at most a few jobs in flight, so memory stays bounded
// however large the input.
#include "packaging/gzip_writer.h"

#include <libdeflate.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "untar/blocked_gzip_format.h"

namespace {

namespace bg = blocked_gzip;

// XFL as gzip and libdeflate write it: 4 for the fastest level, 2 for the slowest ones.
constexpr unsigned char kExtraFlagsFastest = 4;
constexpr unsigned char kExtraFlagsBest = 2;
constexpr int kSlowLevels = 8;  // libdeflate's levels from here on search hardest

unsigned char extra_flags_for(int level) {
  if (level < 2) return kExtraFlagsFastest;
  return level >= kSlowLevels ? kExtraFlagsBest : 0;
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

struct GzipWriter::Job {
  std::vector<unsigned char> input;
  std::vector<unsigned char> member;  // the whole gzip member once compressed
  bool done = false;                  // guarded by the writer's mutex while workers run
  bool failed = false;                // set by the compressor before done
};

// One libdeflate compressor, reused for every job of its thread.
class GzipWriter::Compressor {
 public:
  Compressor(int level, std::uint32_t piece_size)
      : compressor_(libdeflate_alloc_compressor(level)),
        extra_flags_(extra_flags_for(level)),
        max_length_(bg::max_member_length(piece_size)),
        piece_size_(piece_size) {}

  // Compresses `job` into its member; sets job->failed when that fails.
  void run(Job* job) const { job->failed = !compress(job); }

 private:
  bool compress(Job* job) const {
    if (!compressor_ || job->input.size() > piece_size_ ||
        max_length_ > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    job->member.resize(static_cast<std::size_t>(max_length_));
    unsigned char* body = job->member.data() + bg::kHeaderSize;
    const std::size_t room = job->member.size() - bg::kHeaderSize - bg::kTrailerSize;
    // libdeflate's bound holds for any input up to the piece size, so 0 (did not fit) never
    // comes from a sound compressor.
    const std::size_t body_size = libdeflate_deflate_compress(compressor_.get(), job->input.data(),
                                                              job->input.size(), body, room);
    if (body_size == 0) return false;
    const std::size_t length = bg::kHeaderSize + body_size + bg::kTrailerSize;
    job->member.resize(length);
    bg::write_header(job->member.data(), static_cast<std::uint32_t>(length), piece_size_,
                     extra_flags_);
    unsigned char* trailer = job->member.data() + length - bg::kTrailerSize;
    bg::put_le32(trailer + bg::kTrailerCrc.offset,
                 libdeflate_crc32(0, job->input.data(), job->input.size()));
    bg::put_le32(trailer + bg::kTrailerIsize.offset, static_cast<std::uint32_t>(job->input.size()));
    return true;
  }

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
  unsigned char extra_flags_;
  std::uint64_t max_length_;
  std::uint32_t piece_size_;
};

GzipWriter::GzipWriter(int level, unsigned threads, std::uint32_t piece_size, Sink sink)
    : level_(level), piece_size_(piece_size), sink_(std::move(sink)) {
  if (piece_size_ == 0 || piece_size_ > bg::kMaxPieceSize) {
    failure_ = 2;
    return;
  }
  for (unsigned i = 0; threads > 1 && i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &GzipWriter::worker_main, this) != 0)
      break;  // use those started
    workers_.push_back(thread);
  }
  if (workers_.empty()) {
    inline_compressor_ = std::make_unique<Compressor>(level_, piece_size_);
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
  const Compressor compressor(writer->level_, writer->piece_size_);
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
    compressor.run(job);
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
    if (filling_ != nullptr && filling_->input.size() == piece_size_) {
      submit();
      if (write_out(max_in_flight_) != 0) return -1;
    }
    if (filling_ == nullptr) {
      if (spare_.empty()) {
        filling_ = std::make_unique<Job>();
        filling_->input.reserve(piece_size_);
      } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    const std::size_t n = std::min(size, piece_size_ - filling_->input.size());
    filling_->input.insert(filling_->input.end(), in, in + n);
    in += n;
    size -= n;
    input_size_ += n;
  }
  return failure_ != 0 ? -1 : 0;
}

void GzipWriter::submit() {
  Job* job = filling_.get();
  job->done = false;
  job->failed = false;
  jobs_.push_back(std::move(filling_));
  if (inline_compressor_ != nullptr) {
    inline_compressor_->run(job);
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
    if (sink_(front->member.data(), front->member.size()) != 0) {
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
  // The last member holds less than a piece, so that a reader tells a whole payload from one
  // cut at a member boundary: a full last piece is followed by an empty member.
  if (filling_ != nullptr && filling_->input.size() == piece_size_) submit();
  if (filling_ == nullptr) filling_ = std::make_unique<Job>();
  submit();
  return write_out(0);
}
