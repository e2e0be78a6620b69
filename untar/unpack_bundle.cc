// unpack_bundle.cc -- the gzip stage and the launch step that runs both stages.
// SPDX-License-Identifier: MIT
#include "untar/tar_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fileio/file_io.h"
#include "untar/blocked_gunzip.h"

namespace {

// zlib's own buffers (gzbuffer): its input buffer is this size and its output buffer twice
// that, so that inflate runs in large pieces while the stages still ask for one block a call.
constexpr unsigned kGzipBufferSize = 128 * 1024;
constexpr unsigned kGzipReadSize = 512;  // one tar block a gzread call

// The ".tar" file is written through a buffer of this size: one write() per 256 blocks.
constexpr std::size_t kTarBufferSize = std::size_t{128} * 1024;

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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A new file written through a large buffer of its own; Close() says whether all of it arrived.
class TarOutput {
 public:
  // "x": created as a new file only; an existing file, folder or link of the name (a dangling
  // one too) makes the open fail and stays untouched.
  explicit TarOutput(const std::string& path) : file_(std::fopen(path.c_str(), "wbx")) {
    if (file_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kTarBufferSize);
  }

  bool IsOpen() const { return file_ != nullptr; }

  /// Appends `count` bytes; false when they could not all be written (a full disk, a quota).
  bool Write(const unsigned char* data, std::size_t count) {
    return std::fwrite(data, 1, count, file_.get()) == count;
  }

  /// Flushes and closes. Returns 0, or -1 when the last bytes could not be written.
  int Close() { return std::fclose(file_.release()) == 0 ? 0 : -1; }

 private:
  std::unique_ptr<char[]> buffer_{new char[kTarBufferSize]};  // outlives file_; not zeroed
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// `path` as the user knows it, in one line of text: without the "./" that the archive's member
// names put after the destination folder, and with a control character (a newline in a folder
// name) shown as "?", so that every line the launcher prints begins with "[ERROR]".
std::string printable(const std::string& path) {
  std::string text;
  text.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, "/./") == 0) {
      ++i;  // "/." goes, the "/" after it stays
      continue;
    }
    const char c = path[i];
    text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return text;
}

// The blocked payload's path: `input` decoded by libdeflate on every core into the new file
// `tar_path`. Returns 1 or 0, as gunzip_to_tar.
int gunzip_blocked_to_tar(const UniqueFd& input, const std::string& tar_path) {
  // O_EXCL, as "x" for the zlib path: an existing file, folder or link (a dangling one too)
  // makes the creation fail and stays untouched.
  UniqueFd output(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!output.valid()) return 0;
  const int result = gunzip_blocked(input.get(), output.get(), blocked_gunzip_workers());
  // close() is where a delayed write error (quota, network file system) shows up last.
  return output.Close() == 0 ? result : 0;
}

}  // namespace

int TarExtractor::gunzip_to_tar(const std::string& gz_path) {
  UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  // A payload of our packer takes the parallel path; anything else (a single gzip member from
  // tar czf, a file that is not gzip at all) is read by zlib as it always was.
  if (is_blocked_payload(fd.get())) {
    tar_path = tar_name_for(gz_path);
    return gunzip_blocked_to_tar(fd, tar_path);
  }
  const GzInput input = open_gzip(std::move(fd));
  if (!input) return 0;
  tar_path = tar_name_for(gz_path);
  TarOutput output(tar_path);
  if (!output.IsOpen()) return 0;

  unsigned char buffer[kGzipReadSize];
  for (;;) {
    // A stream cut short gives what could be decompressed and then 0, like a complete one: the
    // tar stage then meets the short ".tar". A damaged stream gives a negative count.
    const int count = gzread(input.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) return 0;
    if (!output.Write(buffer, static_cast<std::size_t>(count))) return 0;
  }
  return output.Close() == 0 ? 1 : 0;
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
  if (result == 1) result = extractor->untar_file();
  // The reader goes on past an entry it could not write; the user learns which one stopped the
  // launch (a full disk gives "No space left on device") and why.
  const TarExtractor::EntryFailure& failure = extractor->first_failure_;
  if (!failure.path.empty()) {
    note_launch_failure(failure.path, failure.error);  // for the notice on the desktop
    const std::string line =
        "[ERROR] cannot write " + printable(failure.path) + ": " + std::strerror(failure.error);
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
