// blocked_gunzip.cc -- decodes a blocked payload with libdeflate on every core the process may
// use; the gzip stage's fast path.
// SPDX-License-Identifier: MIT
//
// Implementation details: one cursor, under a mutex, walks the member headers in file order:
// it reads a member's header and trailer (two small preads), checks every number in them against
// the file's size and the layout, and hands out the member's place in the file and the offset
// of its piece in the output (the sum of the sizes in the trailers before it). The walk is
// cheap; the workers spend their time outside the mutex, each reading its member whole into a
// buffer of its own, decoding it with libdeflate (which checks the CRC and the size) and
// writing the piece with pwrite at its offset. Memory stays at one member and one piece per
// worker, whatever the payload's size; the buffers are allocated when a worker takes its first
// member, so that a small payload touches only what it needs.
#include "untar/blocked_gunzip.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "fileio/file_io.h"
#include "untar/blocked_gzip_format.h"

namespace {

namespace bg = blocked_gzip;

// One member to decode: where it lies in the payload and where its piece goes.
struct Member {
  std::uint64_t offset = 0;      // of its header in the payload
  std::uint32_t length = 0;      // header through trailer
  std::uint64_t out_offset = 0;  // of its piece in the output
  std::uint32_t size = 0;        // of its piece, from its trailer
};

// The walk over the member headers, shared by the workers.
class MemberCursor {
 public:
  MemberCursor(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  /// Takes the next member. Returns 1 with `member` filled; 0 after the last member; -1 when
  /// the payload is broken or a read failed (and on every call after that).
  int Next(Member* member) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load(std::memory_order_relaxed)) return -1;
    if (ended_) return 0;
    if (Walk(member) != 0) {
      failed_.store(true, std::memory_order_relaxed);
      return -1;
    }
    return 1;
  }

  /// Stops the walk: every later Next() returns -1.
  void Fail() { failed_.store(true, std::memory_order_relaxed); }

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

 private:
  // Reads and checks the member at next_; returns 0 with `member` filled, or -1.
  int Walk(Member* member) {
    // The member before ended with a full piece, so another must follow: the payload is cut
    // short at a member boundary.
    if (next_ >= file_size_) return -1;
    unsigned char header[bg::kHeaderSize];
    if (file_size_ - next_ < bg::kHeaderSize ||
        pread_exact(fd_, header, sizeof header, next_) != 0 ||
        !bg::is_member_header(header, sizeof header)) {
      return -1;  // cut inside a header, or something else than a member follows a member
    }
    const std::uint32_t length = bg::get_le32(header + bg::kMemberLength.offset);
    const std::uint32_t piece = bg::get_le32(header + bg::kPieceSize.offset);
    if (piece_size_ == 0) {
      if (piece == 0 || piece > bg::kMaxPieceSize) return -1;
      piece_size_ = piece;
      max_length_ = bg::max_member_length(piece);
    }
    if (piece != piece_size_ || length < bg::kMinMemberLength || length > max_length_ ||
        length > file_size_ - next_) {
      return -1;
    }
    unsigned char trailer[bg::kTrailerSize];
    if (pread_exact(fd_, trailer, sizeof trailer, next_ + length - bg::kTrailerSize) != 0) {
      return -1;
    }
    const std::uint32_t size = bg::get_le32(trailer + bg::kTrailerIsize.offset);
    if (size > piece_size_) return -1;

    member->offset = next_;
    member->length = length;
    member->out_offset = out_next_;
    member->size = size;
    next_ += length;
    out_next_ += size;
    if (size < piece_size_) {
      // The last member: the payload must end with it.
      if (next_ != file_size_) return -1;
      ended_ = true;
    }
    return 0;
  }

  const int fd_;
  const std::uint64_t file_size_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};  // read without the mutex by workers between members
  bool ended_ = false;
  std::uint64_t next_ = 0;      // offset of the next member's header
  std::uint64_t out_next_ = 0;  // offset of the next member's piece in the output
  std::uint32_t piece_size_ = 0;
  std::uint64_t max_length_ = 0;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What a worker thread needs; the calling thread runs the same loop.
struct Worker {
  MemberCursor* cursor = nullptr;
  int out_fd = -1;
  int in_fd = -1;
  // A member the calling thread took before it started the others (see gunzip_blocked).
  const Member* first = nullptr;
};

// Decodes `member` with `d` through the buffers; false when anything fails.
bool decode(const Worker& w, const Member& member, libdeflate_decompressor* d, unsigned char* in,
            unsigned char* out) {
  if (pread_exact(w.in_fd, in, member.length, member.offset) != 0) return false;
  // The size from the trailer as the exact output: libdeflate refuses a stream that decodes to
  // more or fewer bytes, checks the CRC and the size again, and says where the member ended.
  std::size_t used = 0;
  const libdeflate_result rc =
      libdeflate_gzip_decompress_ex(d, in, member.length, out, member.size, &used, nullptr);
  if (rc != LIBDEFLATE_SUCCESS || used != member.length) return false;
  return member.size == 0 || pwrite_all(w.out_fd, out, member.size, member.out_offset) == 0;
}

// Takes members from the cursor until there are none or something failed.
void run_worker(const Worker& w) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
  Member taken;
  const Member* member = w.first;
  for (;;) {
    if (member == nullptr) {
      if (w.cursor->Next(&taken) != 1) return;
      member = &taken;
    }
    if (!d) {
      // Sized for any member of the payload: every member states the same piece size.
      const std::uint32_t piece = w.cursor->piece_size();
      d.reset(libdeflate_alloc_decompressor());
      in.reset(new (std::nothrow) unsigned char[bg::max_member_length(piece)]);
      out.reset(new (std::nothrow) unsigned char[piece]);
      if (!d || !in || !out) {
        w.cursor->Fail();
        return;
      }
    }
    if (w.cursor->failed() || !decode(w, *member, d.get(), in.get(), out.get())) {
      w.cursor->Fail();
      return;
    }
    member = nullptr;
  }
}

void* worker_main(void* arg) {
  run_worker(*static_cast<const Worker*>(arg));
  return nullptr;
}

}  // namespace

bool is_blocked_payload(int fd) {
  unsigned char start[blocked_gzip::kIdentifyingSize];
  return pread_exact(fd, start, sizeof start, 0) == 0 &&
         blocked_gzip::is_member_header(start, sizeof start);
}

unsigned blocked_gunzip_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cpus = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(cpus, 1, static_cast<int>(kMaxBlockedGunzipWorkers)));
}

int gunzip_blocked(int in_fd, int out_fd, unsigned workers) {
  struct stat info;
  if (fstat(in_fd, &info) != 0 || info.st_size < 0) return 0;
  MemberCursor cursor(in_fd, static_cast<std::uint64_t>(info.st_size));

  // The first member tells the piece size, and whether there is more than one member: a payload
  // of one member (a small bundle) starts no thread.
  Member first;
  if (cursor.Next(&first) != 1) return 0;
  Worker main_worker{&cursor, out_fd, in_fd, &first};
  Worker helper{&cursor, out_fd, in_fd, nullptr};
  pthread_t threads[kMaxBlockedGunzipWorkers];
  unsigned started = 0;
  const unsigned wanted = std::clamp(workers, 1u, kMaxBlockedGunzipWorkers);
  while (!cursor.ended() && started + 1 < wanted &&
         pthread_create(&threads[started], nullptr, &worker_main, &helper) == 0) {
    ++started;  // a thread that can't be started leaves its share to the others
  }
  run_worker(main_worker);
  for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  // A clean end: no failure, and the walk reached the last member.
  return !cursor.failed() && cursor.ended() ? 1 : 0;
}
