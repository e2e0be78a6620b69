// payload_reader.cc -- the payload's one reader: a blocked payload in parallel, anything else
// as zlib's gzread reads a file.
// SPDX-License-Identifier: MIT
//
// Implementation details: the gzip path follows gzread of zlib 1.2.13 (gz_look, gz_decomp), with
// inflate() itself doing every check inside a member. It does not call gzread, whose rules it
// keeps, because gzread does not tell what it did: how many bytes after the last member it
// ignored, and whether the payload ended inside a member. The launch and the checker need both,
// the one for nothing, the other to say so.
#include "untar/payload_reader.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fileio/file_io.h"
#include "launch_state/launch_state.h"
#include "untar/blocked_gunzip.h"
#include "untar/blocked_gzip_format.h"
#include "untar/inflate_stream.h"

namespace {

// A payload is gzip when it begins with the gzip magic, as every member does (RFC 1952).
constexpr std::size_t kMagicSize = blocked_gzip::kMagic.size;
constexpr int kGunzipWindowBits = 15 + 16;  // +16: require the gzip wrapper

// The payload is read in pieces of this size (zlib's own input buffer, gzbuffer, was as large).
constexpr std::size_t kReadSize = std::size_t{128} * 1024;
// inflate() writes into chunks of this size, which the sink takes on a thread of its own while the
// next one is inflated.
constexpr std::size_t kInflateChunk = std::size_t{256} * 1024;

// Reads the payload in order through a buffer, as gz_avail does, keeping what was not used.
class PayloadInput {
 public:
  PayloadInput(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), offset_(offset), size_(size) {}

  /// Makes at least `want` bytes available when the payload has them: what is left is moved to
  /// the front and the rest of the buffer filled. Returns 0; -1 with errno set on a read error.
  int Fill(std::size_t want) {
    if (avail_ >= want || read_ == size_) return 0;
    std::copy(next_, next_ + avail_, buffer_.get());
    next_ = buffer_.get();
    const auto room = static_cast<std::uint64_t>(kReadSize - avail_);
    const auto count = static_cast<std::size_t>(std::min(room, size_ - read_));
    if (pread_exact(fd_, buffer_.get() + avail_, count, offset_ + read_) != 0) {
      if (errno == 0) errno = EIO;  // the file is shorter than the payload should be
      return -1;
    }
    read_ += count;
    avail_ += count;
    // What a gzip payload decodes to is known only at its end: its compressed bytes tell how far
    // the decoding has come.
    note_unpack_progress(read_, size_);
    return 0;
  }

  const unsigned char* next() const { return next_; }
  std::size_t avail() const { return avail_; }
  void Use(std::size_t count) {
    next_ += count;
    avail_ -= count;
  }
  /// Bytes of the payload not yet used: in the buffer and not yet read.
  std::uint64_t left() const { return avail_ + (size_ - read_); }

 private:
  const int fd_;
  const std::uint64_t offset_;
  const std::uint64_t size_;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kReadSize]};  // not zeroed
  const unsigned char* next_ = buffer_.get();
  std::size_t avail_ = 0;
  std::uint64_t read_ = 0;  // bytes of the payload read into the buffer so far
};

// Hands chunks to the sink on a thread of its own, in order, so that the sink's work (writing
// the ".tar", reading the archive) overlaps the inflating of the next chunk. Two chunk buffers
// take turns: the inflating thread fills one while the sink takes the other. Without a thread
// (pthread_create failed) every chunk goes to the sink at once.
class ChunkPipe {
 public:
  explicit ChunkPipe(DecodedSink* sink) : sink_(sink) {
    threaded_ = pthread_create(&thread_, nullptr, &ChunkPipe::Main, this) == 0;
  }
  ChunkPipe(const ChunkPipe&) = delete;
  ChunkPipe& operator=(const ChunkPipe&) = delete;
  ~ChunkPipe() { Finish(); }

  /// A buffer of kInflateChunk bytes to fill, once the sink is done with it.
  unsigned char* NextBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_[next_] == 0; });
    return buffers_[next_].get();
  }

  /// Hands the buffer that NextBuffer gave, with its first `count` (> 0) bytes filled, to the
  /// sink. Returns false once the sink has refused a chunk (this one is then dropped).
  bool Submit(std::size_t count) {
    submitted_ += count;
    if (!threaded_) {
      Take(buffers_[next_].get(), count);
      return error_ == 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[next_] = count;
    next_ ^= 1;
    ready_.notify_one();
    return error_ == 0;
  }

  /// Waits until the sink has taken every chunk handed over and ends the thread. Returns 0, or
  /// the errno of the sink's refusal.
  int Finish() {
    if (threaded_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        ready_.notify_one();
      }
      pthread_join(thread_, nullptr);
      threaded_ = false;
    }
    return error_;
  }

  /// Archive bytes handed over so far.
  std::uint64_t submitted() const { return submitted_; }

 private:
  static void* Main(void* self) {
    static_cast<ChunkPipe*>(self)->Run();
    return nullptr;
  }

  // Gives one chunk to the sink at the next offset; after a refusal the rest is dropped. Only
  // the sink's thread (or, without one, the caller's) calls it.
  int Take(const unsigned char* data, std::size_t count) {
    int error = 0;
    if (refused_ == 0) error = refused_ = sink_->Put(put_offset_, data, count);
    put_offset_ += count;
    if (!threaded_) error_ = refused_;
    return error;
  }

  // Hands over the chunks in the order they were submitted, until Finish and none is left.
  void Run() {
    std::size_t slot = 0;
    for (;;) {
      std::size_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return pending_[slot] != 0 || ending_; });
        if (pending_[slot] == 0) return;  // ending, and nothing left
        count = pending_[slot];
      }
      const int error = Take(buffers_[slot].get(), count);
      std::lock_guard<std::mutex> lock(mutex_);
      if (error != 0) error_ = error;
      pending_[slot] = 0;
      done_.notify_one();
      slot ^= 1;
    }
  }

  DecodedSink* const sink_;
  std::unique_ptr<unsigned char[]> buffers_[2] = {
      std::unique_ptr<unsigned char[]>(new unsigned char[kInflateChunk]),
      std::unique_ptr<unsigned char[]>(new unsigned char[kInflateChunk])};  // not zeroed
  std::size_t pending_[2] = {0, 0};  // bytes waiting in each buffer; 0: free to fill
  std::size_t next_ = 0;             // the buffer the inflating thread fills next
  std::uint64_t submitted_ = 0;      // archive bytes submitted (the inflating thread's)
  std::uint64_t put_offset_ = 0;     // archive bytes handed to the sink (the sink's thread's)
  int refused_ = 0;                  // the sink's refusal, as the sink's thread knows it
  int error_ = 0;                    // the same for the inflating thread; under mutex_ if threaded
  bool ending_ = false;
  bool threaded_ = false;
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk was handed over, or the end
  std::condition_variable done_;   // the sink took a chunk, whose buffer is free again
};

bool starts_with_magic(const unsigned char* bytes, std::size_t size) {
  return size >= kMagicSize && bytes[0] == blocked_gzip::kMagic1 &&
         bytes[1] == blocked_gzip::kMagic2;
}

// The plain path: the payload as it is, as gzread copies a file without the gzip magic.
void copy_plain(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                PayloadDecoding* result) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  for (std::uint64_t done = 0; done < size;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kReadSize));
    if (pread_exact(fd, buffer.get(), count, offset + done) != 0) {
      result->error = "cannot read the payload: " + error_text(errno);
      return;
    }
    if (const int error = sink->Put(done, buffer.get(), count); error != 0) {
      result->sink_error = error;
      return;
    }
    done += count;
    result->size = done;
  }
  result->decoded = true;
}

// The gzip path: one member after another, each inflated with its checks, until the payload ends
// or the next two bytes are not the gzip magic.
void inflate_members(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                     PayloadDecoding* result) {
  InflateStream inflater(kGunzipWindowBits);
  if (!inflater.ok()) {
    result->error = "cannot decode the payload: zlib failed to start";
    return;
  }
  z_stream* stream = inflater.get();
  PayloadInput input(fd, offset, size);
  ChunkPipe pipe(sink);
  const auto read_failed = [&] { result->error = "cannot read the payload: " + error_text(errno); };

  bool stop = false;  // damaged, cut short, or refused by the sink
  while (!stop) {
    // Between members: the next one begins with the magic, or the data end here.
    if (input.Fill(kMagicSize) != 0) return read_failed();
    if (input.avail() == 0) break;
    if (!starts_with_magic(input.next(), input.avail())) {
      result->ignored = input.left();  // one byte, or bytes that are not gzip: ignored
      break;
    }
    inflateReset(stream);
    ++result->members;
    bool member_ended = false;
    while (!member_ended && !stop) {
      unsigned char* const chunk = pipe.NextBuffer();
      stream->next_out = chunk;
      stream->avail_out = static_cast<uInt>(kInflateChunk);
      while (stream->avail_out > 0 && !member_ended && !stop) {
        if (input.avail() == 0) {
          if (input.Fill(1) != 0) return read_failed();
          if (input.avail() == 0) {
            // The payload ends inside the member: what was decoded counts, as with gzread.
            result->cut_short = stop = true;
            break;
          }
        }
        stream->next_in = const_cast<unsigned char*>(input.next());
        stream->avail_in = static_cast<uInt>(input.avail());
        const int rc = inflate(stream, Z_NO_FLUSH);
        input.Use(input.avail() - stream->avail_in);
        if (rc == Z_STREAM_END) {
          member_ended = true;
        } else if (rc == Z_DATA_ERROR) {
          result->error = "the payload is damaged: gzip member " + std::to_string(result->members) +
                          ": " + (stream->msg != nullptr ? stream->msg : "bad data");
          stop = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          result->error = "cannot decode the payload: zlib failed";
          stop = true;
        }
      }
      const std::size_t count = kInflateChunk - stream->avail_out;
      if (count > 0 && !pipe.Submit(count)) stop = true;
    }
  }
  result->sink_error = pipe.Finish();
  result->size = pipe.submitted();
  result->decoded = result->error.empty() && result->sink_error == 0;
}

}  // namespace

PayloadForm payload_form(int fd, std::uint64_t offset, std::uint64_t size) {
  if (is_blocked_payload(fd, offset, size)) return PayloadForm::kBlocked;
  unsigned char start[kMagicSize];
  if (size >= kMagicSize && pread_exact(fd, start, sizeof start, offset) == 0 &&
      starts_with_magic(start, sizeof start)) {
    return PayloadForm::kGzip;
  }
  return PayloadForm::kPlain;
}

std::string payload_start(int fd, std::uint64_t offset, std::uint64_t size, std::size_t count) {
  std::string start(count, '\0');
  if (payload_form(fd, offset, size) == PayloadForm::kPlain) {
    const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(size, count));
    if (pread_exact(fd, start.data(), have, offset) != 0) return std::string();
    start.resize(have);
    return start;
  }
  // Every gzip payload, blocked or not, begins with a gzip member: its first bytes inflate alone.
  InflateStream inflater(kGunzipWindowBits);
  if (!inflater.ok()) return std::string();
  z_stream* stream = inflater.get();
  stream->next_out = reinterpret_cast<unsigned char*>(start.data());
  stream->avail_out = static_cast<uInt>(count);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  for (std::uint64_t read = 0; stream->avail_out > 0 && read < size;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - read, kReadSize));
    if (pread_exact(fd, buffer.get(), piece, offset + read) != 0) break;
    read += piece;
    stream->next_in = buffer.get();
    stream->avail_in = static_cast<uInt>(piece);
    const int rc = inflate(stream, Z_NO_FLUSH);
    if (rc != Z_OK) break;  // the member's end, damage: what came out so far is the start
  }
  start.resize(count - stream->avail_out);
  return start;
}

void decode_payload(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                    unsigned workers, PayloadDecoding* result) {
  *result = PayloadDecoding();
  result->form = payload_form(fd, offset, size);
  switch (result->form) {
    case PayloadForm::kBlocked:
      gunzip_blocked(fd, offset, size, sink, workers, result);
      return;
    case PayloadForm::kGzip:
      inflate_members(fd, offset, size, sink, result);
      return;
    case PayloadForm::kPlain:
      copy_plain(fd, offset, size, sink, result);
      return;
  }
}
