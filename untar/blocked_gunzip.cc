// blocked_gunzip.cc -- decodes a blocked payload on several cores at once; the payload reader's
// path for the payloads of our packer.
// SPDX-License-Identifier: MIT
//
// Implementation details: one cursor, under a mutex, walks the member headers in file order:
// it reads a member's header and trailer (two small preads), checks every number in them against
// the payload's size and the layout, and hands out the member's place in the file and the offset
// of its piece in the archive (the sum of the sizes in the trailers before it). The walk is
// cheap; the workers spend their time outside the mutex. A member that shrank well is read whole
// into a buffer and decoded by libdeflate, which wants the whole member and the whole piece at
// once; one that hardly shrank (stored, or already compressed data) would make that two pieces'
// worth of memory, so zlib's inflate decodes it in small chunks instead, at much the same speed
// (it copies stored blocks as they are). Every member's deflate data must end exactly at its
// trailer, whose CRC and size are checked. The buffers are allocated when a worker first needs
// them, so that a small payload touches only what it needs.
#include "untar/blocked_gunzip.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "fileio/file_io.h"
#include "install_record/content_hash.h"
#include "untar/blocked_gzip_format.h"
#include "untar/inflate_stream.h"

namespace {

namespace bg = blocked_gzip;

// Stream members are read and decoded in chunks of this size.
constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;
constexpr int kRawDeflateWindowBits = -15;  // negative: deflate data without a wrapper

// The longest member, as a share of its piece, that is decoded whole: libdeflate wants the whole
// member and the whole piece in memory at once. A longer one, which its piece hardly shrank to
// (stored blocks, data compressed already), would make that nearly two pieces' worth; zlib
// decodes it in chunks instead, in little more time (it copies stored blocks as they are). With
// two workers and the default piece this keeps the launch's peak memory below 4 MiB.
constexpr std::uint32_t kWholeShareNumerator = 3;
constexpr std::uint32_t kWholeShareDenominator = 5;

// What the buffers of all workers may take together, whatever the number of cores: the launch's
// own memory (its image, the tar reader, the writer, the copy-out) is about 1.5 MiB, and the whole
// launch stays within 4 MiB. A worker that decodes members whole needs a member's and a piece's
// buffer; the payload's piece size says how many such workers fit (two for the packer's default
// piece of 768 KiB, four for pieces of 384 KiB or less).
constexpr std::uint64_t kDecodeMemory = std::uint64_t{2560} * 1024;

// The longest member decoded whole for pieces of `piece` bytes.
std::uint32_t max_whole_member(std::uint32_t piece) {
  return static_cast<std::uint32_t>(std::uint64_t{piece} * kWholeShareNumerator /
                                    kWholeShareDenominator);
}

// The buffers of one worker that decodes members of pieces of `piece` bytes whole.
std::uint64_t whole_buffers(std::uint32_t piece) {
  return std::uint64_t{max_whole_member(piece)} + piece;
}

// One member to decode: where it lies in the file and where its piece goes.
struct Member {
  std::uint64_t number = 0;      // 1 for the first
  std::uint64_t offset = 0;      // of its header in the file
  std::uint32_t length = 0;      // header through trailer
  std::uint64_t out_offset = 0;  // of its piece in the archive
  std::uint32_t size = 0;        // of its piece, from its trailer
};

std::string member_name(std::uint64_t number) {
  return "member " + std::to_string(number) + " of the payload";
}

// The walk over the member headers, shared by the workers, and the turn of each piece for a sink
// that takes them in order.
class MemberCursor {
 public:
  MemberCursor(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), base_(offset), size_(size) {}

  /// Takes the next member. Returns 1 with `member` filled; 0 after the last member; -1 when
  /// the payload is broken or a read failed (and on every call after that).
  int Next(Member* member) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load(std::memory_order_relaxed)) return -1;
    if (ended_) return 0;
    std::string error;
    if (Walk(member, &error) != 0) {
      FailLocked(error, 0);
      return -1;
    }
    return 1;
  }

  /// Stops the walk with `error` (what is wrong with the payload) or `sink_error` (the errno of
  /// a sink that refused a piece): every later Next() returns -1. The first failure is kept.
  void Fail(const std::string& error, int sink_error = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    FailLocked(error, sink_error);
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  /// Whether the member handed out last was the payload's last.
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  /// The piece size that the first member states; 0 before it was read.
  std::uint32_t piece_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return piece_size_;
  }

  /// Members handed out, and the archive bytes their trailers state.
  std::uint64_t members() {
    std::lock_guard<std::mutex> lock(mutex_);
    return number_;
  }
  std::uint64_t archive_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_next_;
  }

  /// Waits until every piece before `out_offset` has been handed to the sink. False when the
  /// decoding failed meanwhile.
  bool WaitTurn(std::uint64_t out_offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return delivered_ == out_offset || failed(); });
    return !failed();
  }

  /// The pieces up to `out_end` have been handed to the sink.
  void Delivered(std::uint64_t out_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_ = out_end;
    turn_.notify_all();
  }

  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  int sink_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_error_;
  }

 private:
  void FailLocked(const std::string& error, int sink_error) {
    if (!failed_.load(std::memory_order_relaxed)) {
      error_ = error;
      sink_error_ = sink_error;
      failed_.store(true, std::memory_order_relaxed);
    }
    turn_.notify_all();
  }

  // Reads and checks the member at next_; returns 0 with `member` filled, or -1 with `error`.
  int Walk(Member* member, std::string* error) {
    const std::uint64_t number = number_ + 1;
    const std::string name = member_name(number);
    if (next_ >= size_) {
      // The member before ended with a full piece, so another must follow.
      *error = "the payload is cut short: member " + std::to_string(number_) +
               " holds a whole piece, so another member must follow";
      return -1;
    }
    unsigned char header[bg::kHeaderSize];
    if (size_ - next_ < bg::kHeaderSize) {
      *error = "the payload is cut short inside the header of " + name;
      return -1;
    }
    if (pread_exact(fd_, header, sizeof header, base_ + next_) != 0) {
      *error = "cannot read the payload: " + error_text(errno);
      return -1;
    }
    if (!bg::is_member_header(header, sizeof header)) {
      *error = std::to_string(size_ - next_) + " bytes after member " + std::to_string(number_) +
               " of the payload are not a member of it";
      return -1;
    }
    const std::uint32_t length = bg::get_le32(header + bg::kMemberLength.offset);
    const std::uint32_t piece = bg::get_le32(header + bg::kPieceSize.offset);
    if (piece_size_ == 0) {
      if (piece == 0 || piece > bg::kMaxPieceSize) {
        *error = name + " states a piece size of " + std::to_string(piece) +
                 " bytes; the launcher takes 1 to " + std::to_string(bg::kMaxPieceSize);
        return -1;
      }
      piece_size_ = piece;
      max_length_ = bg::max_member_length(piece);
    }
    if (piece != piece_size_) {
      *error = name + " states a piece size of " + std::to_string(piece) + " bytes, member 1 of " +
               std::to_string(piece_size_);
      return -1;
    }
    if (length < bg::kMinMemberLength || length > max_length_) {
      *error = name + " states a length of " + std::to_string(length) +
               " bytes, which no member of pieces of " + std::to_string(piece_size_) + " bytes has";
      return -1;
    }
    if (length > size_ - next_) {
      *error = "the payload is cut short inside " + name + ": it states " + std::to_string(length) +
               " bytes, " + std::to_string(size_ - next_) + " are left";
      return -1;
    }
    unsigned char trailer[bg::kTrailerSize];
    if (pread_exact(fd_, trailer, sizeof trailer, base_ + next_ + length - bg::kTrailerSize) != 0) {
      *error = "cannot read the payload: " + error_text(errno);
      return -1;
    }
    const std::uint32_t size = bg::get_le32(trailer + bg::kTrailerIsize.offset);
    if (size > piece_size_) {
      *error = name + ": its trailer says " + std::to_string(size) +
               " bytes, more than its piece size of " + std::to_string(piece_size_);
      return -1;
    }

    member->number = number;
    member->offset = base_ + next_;
    member->length = length;
    member->out_offset = out_next_;
    member->size = size;
    number_ = number;
    next_ += length;
    out_next_ += size;
    if (size < piece_size_) {
      // The last member: the payload must end with it.
      if (next_ != size_) {
        *error = std::to_string(size_ - next_) + " bytes follow the payload's last member (" +
                 name + ", the first that holds less than a whole piece)";
        return -1;
      }
      ended_ = true;
    }
    return 0;
  }

  const int fd_;
  const std::uint64_t base_;  // where the payload begins in the file
  const std::uint64_t size_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::atomic<bool> failed_{false};  // read without the mutex by workers between members
  std::string error_;
  int sink_error_ = 0;
  bool ended_ = false;
  std::uint64_t number_ = 0;     // members handed out
  std::uint64_t next_ = 0;       // offset of the next member's header in the payload
  std::uint64_t out_next_ = 0;   // offset of the next member's piece in the archive
  std::uint64_t delivered_ = 0;  // the archive bytes handed to an in-order sink so far
  std::uint32_t piece_size_ = 0;
  std::uint64_t max_length_ = 0;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What one worker needs: the shared cursor and sink, and its own decoders and buffers.
class Worker {
 public:
  Worker(MemberCursor* cursor, DecodedSink* sink, int fd)
      : cursor_(cursor), sink_(sink), fd_(fd), ordered_(!sink->TakesAnyOrder()) {
    if (ordered_ && sink->member_key() != nullptr) {
      hasher_.reset(new (std::nothrow) KeyedHasher(*sink->member_key()));
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Decodes members from the cursor, starting with `first` when given, until there are none or
  /// something failed.
  void Run(const Member* first) {
    Member taken;
    const Member* member = first;
    for (;;) {
      if (member == nullptr) {
        if (cursor_->Next(&taken) != 1) return;
        member = &taken;
      }
      if (cursor_->failed()) return;
      const bool whole = member->length <= max_whole_member(cursor_->piece_size());
      if (!Allocate(whole)) return;
      const bool done = whole ? DecodeWhole(*member) : Stream(*member);
      if (!done) return;
      member = nullptr;
    }
  }

 private:
  bool Fail(const std::string& error) {
    cursor_->Fail(error);
    return false;
  }

  // Hands `size` bytes at `out_offset` to the sink. False (and the decoding stopped) when it
  // refused them.
  bool Put(std::uint64_t out_offset, const unsigned char* data, std::size_t size) {
    if (size == 0) return true;
    const int error = sink_->Put(out_offset, data, size);
    if (error == 0) return true;
    cursor_->Fail("", error);
    return false;
  }

  // The checks of a member's end that both ways of decoding make: the deflate data end exactly at
  // the trailer, the piece has the trailer's size and CRC.
  bool CheckEnd(const Member& m, std::uint64_t unused, std::uint64_t produced, std::uint32_t crc,
                const unsigned char* trailer) {
    const std::string name = member_name(m.number);
    if (unused != 0) {
      return Fail("the payload is damaged: the deflate data of " + name + " end " +
                  std::to_string(unused) + " bytes before its trailer");
    }
    if (crc != bg::get_le32(trailer + bg::kTrailerCrc.offset)) {
      return Fail("the payload is damaged: " + name + " fails its CRC check");
    }
    if (produced != m.size) {
      return Fail("the payload is damaged: " + name + " decompresses to " +
                  std::to_string(produced) + " bytes, its trailer says " + std::to_string(m.size));
    }
    return true;
  }

  // The buffers, allocated when the worker first needs them and used for every later member of
  // the payload (they all state the same piece size). A member that is streamed needs an input
  // and an output chunk; one decoded whole, a buffer for the member and one for its piece, which
  // replace the chunks (a payload of stored data never takes them).
  bool Allocate(bool whole) {
    if (in_ && (!whole || whole_)) return true;
    const std::uint32_t piece = cursor_->piece_size();
    if (!inflater_) inflater_.reset(new (std::nothrow) InflateStream(kRawDeflateWindowBits));
    if (whole && !decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
    const std::size_t in_size =
        whole ? std::max<std::size_t>(max_whole_member(piece), kStreamChunk) : kStreamChunk;
    const std::size_t out_size = whole ? std::max<std::size_t>(piece, kStreamChunk) : kStreamChunk;
    in_.reset();
    out_.reset();
    in_.reset(new (std::nothrow) unsigned char[in_size]);
    out_.reset(new (std::nothrow) unsigned char[out_size]);
    whole_ = whole;
    if (inflater_ && inflater_->ok() && (!whole || decompressor_) && in_ && out_) return true;
    in_.reset();
    return Fail("cannot decode the payload: out of memory");
  }

  // Offers the member of hash `hash` to the sink undecoded, in its turn, when the sink may know
  // it. Returns 1 when the sink took it, 0 when it is to be decoded after all, -1 when the
  // decoding stopped.
  int OfferKnown(const Member& m, const ContentHash& hash) {
    if (m.size == 0 || !sink_->MayKnow(hash)) return 0;
    if (!cursor_->WaitTurn(m.out_offset)) return -1;
    bool taken = false;
    if (const int error = sink_->PutKnown(m.out_offset, m.size, hash, &taken); error != 0) {
      cursor_->Fail("", error);
      return -1;
    }
    if (!taken) return 0;
    cursor_->Delivered(m.out_offset + m.size);
    return 1;
  }

  // Reads the member whole and decodes it with libdeflate into the piece buffer, unless the sink
  // knows it already.
  bool DecodeWhole(const Member& m) {
    const std::uint32_t piece = cursor_->piece_size();
    if (pread_exact(fd_, in_.get(), m.length, m.offset) != 0) {
      return Fail("cannot read the payload: " + error_text(errno));
    }
    ContentHash hash;
    if (hasher_) {
      hash = hasher_->Of(in_.get(), m.length);
      const int known = OfferKnown(m, hash);
      if (known != 0) return known > 0;
    }
    const std::size_t deflate_size = m.length - bg::kHeaderSize - bg::kTrailerSize;
    std::size_t used = 0;
    std::size_t produced = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress_ex(decompressor_.get(), in_.get() + bg::kHeaderSize,
                                         deflate_size, out_.get(), piece, &used, &produced);
    const std::string name = member_name(m.number);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      return Fail("the payload is damaged: " + name +
                  " decompresses to more than its piece size of " + std::to_string(piece) +
                  " bytes");
    }
    if (rc != LIBDEFLATE_SUCCESS) {
      return Fail("the payload is damaged: " + name + " holds bad deflate data");
    }
    const unsigned char* trailer = in_.get() + m.length - bg::kTrailerSize;
    if (!CheckEnd(m, deflate_size - used, produced, libdeflate_crc32(0, out_.get(), produced),
                  trailer)) {
      return false;
    }
    if (ordered_ && !cursor_->WaitTurn(m.out_offset)) return false;
    if (hasher_ && produced > 0) sink_->MemberHash(m.out_offset, m.size, hash);
    if (!Put(m.out_offset, out_.get(), produced)) return false;
    if (ordered_) cursor_->Delivered(m.out_offset + produced);
    return true;
  }

  // The member's hash, its compressed bytes read in chunks. False when a read failed.
  bool HashInChunks(const Member& m, ContentHash* hash) {
    hasher_->Reset();
    for (std::uint64_t done = 0; done < m.length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(m.length - done, kStreamChunk));
      if (pread_exact(fd_, in_.get(), want, m.offset + done) != 0) {
        return Fail("cannot read the payload: " + error_text(errno));
      }
      hasher_->Update(in_.get(), want);
      done += want;
    }
    *hash = hasher_->Digest();
    return true;
  }

  // Decodes the member with zlib in chunks, handing each to the sink as it comes.
  bool Stream(const Member& m) {
    const std::uint32_t piece = cursor_->piece_size();
    z_stream* stream = inflater_->get();
    inflateReset(stream);
    stream->avail_in = 0;
    ContentHash hash;
    if (hasher_) {
      // Read twice, once for its hash and once to decode it, unless the sink knows it.
      if (!HashInChunks(m, &hash)) return false;
      const int known = OfferKnown(m, hash);
      if (known != 0) return known > 0;
    }
    // An in-order sink takes the chunks as they come, so the member waits for its turn first.
    if (ordered_ && !cursor_->WaitTurn(m.out_offset)) return false;
    if (hasher_ && m.size > 0) sink_->MemberHash(m.out_offset, m.size, hash);

    const std::string name = member_name(m.number);
    std::uint64_t next_in = m.offset + bg::kHeaderSize;
    std::uint64_t left_in = m.length - bg::kHeaderSize - bg::kTrailerSize;
    std::uint64_t produced = 0;
    std::uint32_t crc = libdeflate_crc32(0, nullptr, 0);
    for (;;) {
      if (stream->avail_in == 0 && left_in > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_in, kStreamChunk));
        if (pread_exact(fd_, in_.get(), want, next_in) != 0) {
          return Fail("cannot read the payload: " + error_text(errno));
        }
        next_in += want;
        left_in -= want;
        stream->next_in = in_.get();
        stream->avail_in = static_cast<uInt>(want);
      }
      stream->next_out = out_.get();
      stream->avail_out = static_cast<uInt>(kStreamChunk);
      const int rc = inflate(stream, Z_NO_FLUSH);
      const std::size_t got = kStreamChunk - stream->avail_out;
      if (produced + got > piece) {
        return Fail("the payload is damaged: " + name +
                    " decompresses to more than its piece size of " + std::to_string(piece) +
                    " bytes");
      }
      crc = libdeflate_crc32(crc, out_.get(), got);
      if (!Put(m.out_offset + produced, out_.get(), got)) return false;
      produced += got;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR with all of the member's deflate data given: the data end before the stream
      // does.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail("the payload is damaged: " + name + " holds bad deflate data");
      }
      if (rc == Z_BUF_ERROR && stream->avail_in == 0 && left_in == 0) {
        return Fail("the payload is damaged: " + name + " holds bad deflate data");
      }
    }
    unsigned char trailer[bg::kTrailerSize];
    if (pread_exact(fd_, trailer, sizeof trailer, m.offset + m.length - bg::kTrailerSize) != 0) {
      return Fail("cannot read the payload: " + error_text(errno));
    }
    if (!CheckEnd(m, stream->avail_in + left_in, produced, crc, trailer)) return false;
    if (ordered_) cursor_->Delivered(m.out_offset + produced);
    return true;
  }

  MemberCursor* const cursor_;
  DecodedSink* const sink_;
  const int fd_;
  const bool ordered_;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
  std::unique_ptr<InflateStream> inflater_;
  std::unique_ptr<KeyedHasher> hasher_;   // for a sink that wants the members' hashes
  std::unique_ptr<unsigned char[]> in_;   // a member decoded whole, or an input chunk
  std::unique_ptr<unsigned char[]> out_;  // its piece, or an output chunk
  bool whole_ = false;                    // the buffers are those of a member decoded whole
};

// A thread of its own that runs a worker.
struct Helper {
  MemberCursor* cursor;
  DecodedSink* sink;
  int fd;
};

void* helper_main(void* arg) {
  const Helper& helper = *static_cast<const Helper*>(arg);
  Worker(helper.cursor, helper.sink, helper.fd).Run(nullptr);
  return nullptr;
}

}  // namespace

bool is_blocked_payload(int fd, std::uint64_t offset, std::uint64_t size) {
  unsigned char start[blocked_gzip::kIdentifyingSize];
  return size >= sizeof start && pread_exact(fd, start, sizeof start, offset) == 0 &&
         blocked_gzip::is_member_header(start, sizeof start);
}

unsigned blocked_gunzip_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cpus = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(cpus, 1, static_cast<int>(kMaxBlockedGunzipWorkers)));
}

int blocked_payload_size(int fd, std::uint64_t offset, std::uint64_t size, std::uint64_t* total,
                         std::string* error) {
  MemberCursor cursor(fd, offset, size);
  Member member;
  int rc = 0;
  while ((rc = cursor.Next(&member)) == 1) {
  }
  if (rc != 0) {
    *error = cursor.error();
    return -1;
  }
  *total = cursor.archive_size();
  return 0;
}

void gunzip_blocked(int fd, std::uint64_t offset, std::uint64_t size, DecodedSink* sink,
                    unsigned workers, PayloadDecoding* result) {
  *result = PayloadDecoding();
  result->form = PayloadForm::kBlocked;
  MemberCursor cursor(fd, offset, size);

  // The first member tells the piece size, and whether there is more than one member: a payload
  // of one member (a small bundle) starts no thread.
  Member first;
  if (cursor.Next(&first) == 1) {
    Helper helper{&cursor, sink, fd};
    pthread_t threads[kMaxBlockedGunzipWorkers];
    unsigned started = 0;
    // As many as the decoding memory holds with each one's buffers for a whole member.
    const auto fit = static_cast<unsigned>(std::clamp<std::uint64_t>(
        kDecodeMemory / whole_buffers(cursor.piece_size()), 1, kMaxBlockedGunzipWorkers));
    const unsigned wanted = std::clamp(workers, 1u, fit);
    while (!cursor.ended() && started + 1 < wanted &&
           pthread_create(&threads[started], nullptr, &helper_main, &helper) == 0) {
      ++started;  // a thread that can't be started leaves its share to the others
    }
    Worker(&cursor, sink, fd).Run(&first);
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  }
  result->piece = cursor.piece_size();
  result->members = cursor.members();
  // A clean end: no failure, and the walk reached the last member.
  result->decoded = !cursor.failed() && cursor.ended();
  if (result->decoded) result->size = cursor.archive_size();
  result->error = cursor.error();
  result->sink_error = cursor.sink_error();
}
