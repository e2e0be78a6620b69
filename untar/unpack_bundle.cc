// unpack_bundle.cc -- the gzip stage and the launch step that runs both stages.
// SPDX-License-Identifier: MIT
#include "untar/tar_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "fileio/file_io.h"
#include "untar/blocked_gunzip.h"

namespace {

// zlib's own buffers (gzbuffer): its input buffer is this size and its output buffer twice
// that. gunzip_to_memory asks for one block a call and is served from the output buffer.
constexpr unsigned kGzipBufferSize = 128 * 1024;
constexpr unsigned kGzipReadSize = 512;  // one tar block a gzread call

// gunzip_to_tar asks for this much a call: no less than zlib's own buffer, so that zlib inflates
// straight into the request instead of copying out of its buffer, and the ".tar" gets one
// write() per request.
constexpr std::size_t kInflateChunk = std::size_t{256} * 1024;
static_assert(kInflateChunk >= kGzipBufferSize, "zlib inflates into the request only from here");

struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }  // nothing to learn from its result
};
using GzInput = std::unique_ptr<gzFile_s, GzCloser>;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

// Opens `path` for decompression with a large internal buffer; null when it can't be opened.
// A file that is not gzip-compressed reads through unchanged.
GzInput open_gzip(const std::string& path) {
  GzInput input(gzopen(path.c_str(), "rb"));
  if (input) gzbuffer(input.get(), kGzipBufferSize);  // before the first read, as zlib requires
  return input;
}

// The same for the file open on `fd`, which the result then owns; null (and `fd` closed) when
// zlib can't take it.
GzInput open_gzip(UniqueFd fd) {
  GzInput input(gzdopen(fd.get(), "rb"));
  if (!input) return input;
  static_cast<void>(fd.Release());  // gzclose closes it now
  gzbuffer(input.get(), kGzipBufferSize);
  return input;
}

// The gzip path cut before its last ".", wherever that stands: /tmp/x_7.tar.gz gives
// /tmp/x_7.tar, /tmp/a.b/archive gives /tmp/a; a path without "." is its own output name.
std::string tar_name_for(const std::string& gz_path) {
  return gz_path.substr(0, gz_path.rfind('.'));
}

// True when something (a file, folder or link, even a dangling one) has this name, or when
// that can't be ruled out.
bool name_taken(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The writes of the ".tar" on a thread of their own, so that the copy of each chunk into the
// page cache overlaps the inflate of the next one. Two chunk buffers take turns: the inflating
// thread fills one while the writer writes the other. Without a thread (pthread_create failed)
// every chunk is written at once by the caller.
class TarWriter {
 public:
  explicit TarWriter(int fd) : fd_(fd) {
    threaded_ = pthread_create(&thread_, nullptr, &TarWriter::Main, this) == 0;
  }
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;
  ~TarWriter() { Finish(); }

  /// A buffer of kInflateChunk bytes to fill, once the writer is done with it.
  unsigned char* NextBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_[next_] == 0; });
    return buffers_[next_].get();
  }

  /// Hands the buffer that NextBuffer gave, with its first `count` bytes filled, to the writer.
  /// Returns false once a write has failed (the chunk is then dropped).
  bool Submit(std::size_t count) {
    if (!threaded_) {
      if (error_ == 0 && write_all(fd_, buffers_[next_].get(), count) != 0) error_ = errno;
      return error_ == 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[next_] = count;
    next_ ^= 1;
    ready_.notify_one();
    return error_ == 0;
  }

  /// Waits until every chunk handed over is written and ends the thread. Returns 0, or the errno
  /// of the first write that failed.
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

 private:
  static void* Main(void* self) {
    static_cast<TarWriter*>(self)->Run();
    return nullptr;
  }

  // Writes the chunks in the order they were handed over, until Finish and none is left.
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
      // After a failed write the rest is dropped: the stage fails either way.
      int error = 0;
      if (error_ == 0 && write_all(fd_, buffers_[slot].get(), count) != 0) error = errno;
      std::lock_guard<std::mutex> lock(mutex_);
      if (error != 0) error_ = error;
      pending_[slot] = 0;
      done_.notify_one();
      slot ^= 1;
    }
  }

  const int fd_;
  std::unique_ptr<unsigned char[]> buffers_[2] = {
      std::unique_ptr<unsigned char[]>(new unsigned char[kInflateChunk]),
      std::unique_ptr<unsigned char[]>(new unsigned char[kInflateChunk])};  // not zeroed
  std::size_t pending_[2] = {0, 0};  // bytes waiting in each buffer; 0: free to fill
  std::size_t next_ = 0;             // the buffer the inflating thread fills next
  int error_ = 0;                    // errno of the first failed write; under mutex_ when threaded
  bool ending_ = false;
  bool threaded_ = false;
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk was handed over, or the end
  std::condition_variable done_;   // a buffer was written and is free again
};

// The zlib path: `input` inflated into the file open as `output` in large chunks, written on a
// second thread. Returns 1 or 0, as gunzip_to_tar.
int inflate_to(gzFile input, int output) {
  TarWriter writer(output);
  for (;;) {
    // A stream cut short gives what could be decompressed and then 0, like a complete one: the
    // tar stage then meets the short ".tar". A damaged stream gives a negative count.
    unsigned char* const buffer = writer.NextBuffer();
    const int count = gzread(input, buffer, static_cast<unsigned>(kInflateChunk));
    if (count == 0) break;
    if (count < 0 || !writer.Submit(static_cast<std::size_t>(count)))
      return 0;  // ~TarWriter waits for its thread
  }
  return writer.Finish() == 0 ? 1 : 0;  // a full disk, a quota
}

// Empties the regular file `path` (a link is not followed); nothing happens to anything else.
void discard_content(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    static_cast<void>(::ftruncate(fd.get(), 0));  // only space: the file goes anyway
  }
}

}  // namespace

int TarExtractor::gunzip_to_tar(const std::string& gz_path) {
  UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  // A payload of our packer takes the parallel path; anything else (a single gzip member from
  // tar czf, a file that is not gzip at all) is read by zlib as it always was.
  const int input_fd = fd.get();  // read by libdeflate below, or handed over to zlib here
  const bool blocked = is_blocked_payload(input_fd);
  GzInput input;
  if (!blocked) {
    input = open_gzip(std::move(fd));
    if (!input) return 0;
  }
  tar_path = tar_name_for(gz_path);
  // O_EXCL: created as a new file only; an existing file, folder or link of the name (a dangling
  // one too) makes the creation fail and stays untouched.
  UniqueFd output(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!output.valid()) return 0;
  const int result = blocked ? gunzip_blocked(input_fd, output.get(), blocked_gunzip_workers())
                             : inflate_to(input.get(), output.get());
  // close() is where a delayed write error (quota, network file system) shows up last.
  return output.Close() == 0 ? result : 0;
}

int TarExtractor::gunzip_to_memory(const std::string& gz_path, std::vector<unsigned char>& data) {
  data.clear();
  const GzInput input = open_gzip(gz_path);
  if (!input) return 0;
  unsigned char buffer[kGzipReadSize];
  for (;;) {
    const int count = gzread(input.get(), buffer, sizeof buffer);
    if (count == 0) return 1;
    if (count < 0) return 0;
    data.insert(data.end(), buffer, buffer + count);
  }
}

int unpack_bundle(const std::string& tgz_path, const std::string& dest_dir) {
  auto extractor = std::make_unique<TarExtractor>();
  extractor->set_destination(dest_dir);
  // A destination that is not a folder (a launcher named "x\y" where there is no "x") would
  // leave `dest_dir` empty and put the bundle into whatever the working folder happens to be.
  if (extractor->dest_dir != dest_dir) {
    unlink(tgz_path.c_str());
    return -1;
  }

  // A ".tar" that is there before the gzip stage is not this launch's (the stage refuses it) and
  // stays. Nothing else takes the name in between: the temporary archive, created as a new
  // file, keeps every other launcher that drew the same name away from both names.
  const bool tar_was_there = name_taken(tar_name_for(tgz_path));
  int result = extractor->gunzip_to_tar(tgz_path);
  if (result == 1) {
    // Both scratch files go at the end, in their order, whatever happens. Their content is
    // spent before that: the temporary archive once it is decoded, the ".tar" as the reader goes
    // (this launch made it). So a large bundle is not in the page cache, or in a "/tmp" held in
    // memory, three times over, and none of it is written to disk only to be removed.
    discard_content(tgz_path);
    extractor->release_read_tar_ = !tar_was_there;
    result = extractor->untar_file();
  }
  // The reader goes on past an entry it could not write; the user learns which one stopped the
  // launch (a full disk gives "No space left on device") and why.
  const TarExtractor::EntryFailure& failure = extractor->first_failure_;
  if (!failure.path.empty()) {
    note_launch_failure(failure.path, failure.error);  // for the notice on the desktop
    const std::string line = "[ERROR] cannot write " + printable_path(failure.path) + ": " +
                             std::strerror(failure.error);
    std::puts(line.c_str());
  }

  // Whatever the result: the ".tar" holds the whole bundle uncompressed, and left in "/tmp" it
  // would fail a later launch that draws the same name. It goes first and the temporary archive
  // last, so that the guard outlives it.
  if (!tar_was_there && !extractor->tar_path.empty()) unlink(extractor->tar_path.c_str());
  unlink(tgz_path.c_str());
  extractor.reset();
  return result == 1 ? 0 : -1;
}
