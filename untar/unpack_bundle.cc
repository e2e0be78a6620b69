// unpack_bundle.cc -- the gzip stage and the launch step that runs both stages.
// SPDX-License-Identifier: MIT
#include "untar/tar_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fileio/file_io.h"
#include "untar/blocked_gunzip.h"
#include "untar/payload_reader.h"

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file

// Room left beside the ".tar" beyond the archive's own bytes: file-system blocks and their
// bookkeeping, so that a check that passes leaves the writing some slack.
constexpr std::uint64_t kRoomMargin = std::uint64_t{1} << 20;

// The gzip path cut before its last ".", wherever that stands: /tmp/x_7.tar.gz gives
// /tmp/x_7.tar, /tmp/a.b/archive gives /tmp/a; a path without "." is its own output name.
std::string tar_name_for(const std::string& gz_path) {
  return gz_path.substr(0, gz_path.rfind('.'));
}

// The folder that holds `path`: "/tmp" for /tmp/x.tar, "/" for /x.tar, "." for x.tar.
std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when something (a file, folder or link, even a dangling one) has this name, or when
// that can't be ruled out.
bool name_taken(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Bytes as whole megabytes (10^6 bytes, as file managers count), rounded up or down.
std::uint64_t megabytes(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t kMegabyte = std::uint64_t{1000} * 1000;
  return round_up ? (bytes + kMegabyte - 1) / kMegabyte : bytes / kMegabyte;
}

// The archive in memory, for gunzip_to_memory.
class VectorSink : public DecodedSink {
 public:
  explicit VectorSink(std::vector<unsigned char>* data) : data_(data) {}
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t /*offset*/, const unsigned char* data, std::size_t size) override {
    data_->insert(data_->end(), data, data + size);
    return 0;
  }

 private:
  std::vector<unsigned char>* data_;
};

// Passes the decoded parts on to `inner` and tells the progress display how many archive bytes
// of `total` have been written. Parts come from several threads at once, in any order.
class ProgressSink : public DecodedSink {
 public:
  ProgressSink(DecodedSink* inner, std::uint64_t total) : inner_(inner), total_(total) {}
  bool TakesAnyOrder() const override { return inner_->TakesAnyOrder(); }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override {
    const int error = inner_->Put(offset, data, size);
    if (error == 0) {
      note_unpack_progress(written_.fetch_add(size, std::memory_order_relaxed) + size, total_);
    }
    return error;
  }

 private:
  DecodedSink* const inner_;
  const std::uint64_t total_;
  std::atomic<std::uint64_t> written_{0};
};

// Empties the regular file `path` (a link is not followed); nothing happens to anything else.
void discard_content(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    static_cast<void>(::ftruncate(fd.get(), 0));  // only space: the file goes anyway
  }
}

}  // namespace

int TarExtractor::check_room(std::uint64_t archive_size) {
  const std::string folder = folder_of(tar_path);
  struct statvfs fs {};
  // A file system that can't say how full it is is not judged: the writing will tell.
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;
  // f_bavail: the blocks an ordinary user may fill (the root reserve left out).
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  const std::uint64_t needed = archive_size + kRoomMargin;
  if (available >= needed) return 0;
  room_shortage_ = RoomShortage{folder, needed, available};
  return -1;
}

int TarExtractor::gunzip_to_tar(const std::string& gz_path) {
  const UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  tar_path = tar_name_for(gz_path);

  // A blocked payload (our packer's) states the size of its archive in its members: the room for
  // it is checked before anything is decoded, so that a full file system fails the stage before
  // the ".tar" takes any of it (on a "/tmp" in memory, that is memory). A payload whose members
  // do not follow one another is refused by the decoding as well, before anything is written.
  // The archive's size is also what the progress display counts towards: known for a blocked
  // payload and for a plain one (the payload is the archive). A gzip payload tells it only at its
  // end, so there the payload's reader counts the compressed bytes it has read instead.
  const PayloadForm form = payload_form(fd.get(), 0, size);
  std::uint64_t archive_size = form == PayloadForm::kPlain ? size : 0;
  if (form == PayloadForm::kBlocked) {
    std::string broken;
    if (blocked_payload_size(fd.get(), 0, size, &archive_size, &broken) != 0) return 0;
    if (check_room(archive_size) != 0) return 0;
  }

  // O_EXCL: created as a new file only; an existing file, folder or link of the name (a dangling
  // one too) makes the creation fail and stays untouched.
  UniqueFd output(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!output.valid()) {
    note_failure(tar_path.c_str(), errno);
    return 0;
  }
  FileSink file_sink(output.get());
  ProgressSink counted_sink(&file_sink, archive_size);
  DecodedSink* const sink =
      form == PayloadForm::kGzip ? static_cast<DecodedSink*>(&file_sink) : &counted_sink;
  PayloadDecoding decoding;
  decode_payload(fd.get(), 0, size, sink, blocked_gunzip_workers(), &decoding);
  // A full disk, a quota, a file too large: the ".tar" is named with the reason, as the tar
  // stage names the files it could not write.
  if (decoding.sink_error != 0) note_failure(tar_path.c_str(), decoding.sink_error);
  // close() is where a delayed write error (quota, network file system) shows up last.
  if (output.Close() != 0) {
    if (decoding.decoded) note_failure(tar_path.c_str(), errno);
    return 0;
  }
  return decoding.decoded ? 1 : 0;
}

int TarExtractor::gunzip_to_memory(const std::string& gz_path, std::vector<unsigned char>& data) {
  data.clear();
  const UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size < 0) return 0;
  VectorSink sink(&data);
  PayloadDecoding decoding;
  decode_payload(fd.get(), 0, static_cast<std::uint64_t>(info.st_size), &sink,
                 blocked_gunzip_workers(), &decoding);
  return decoding.decoded ? 1 : 0;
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
  // Room checked and found short: the ".tar" was never made. The user learns how much room the
  // bundle needs and how much there is.
  const TarExtractor::RoomShortage& shortage = extractor->room_shortage_;
  if (!shortage.folder.empty()) {
    note_launch_room_failure(shortage.folder, shortage.needed, shortage.available);
    const std::string line = "[ERROR] not enough room in " + printable_path(shortage.folder) +
                             ": " + std::to_string(megabytes(shortage.needed, true)) +
                             " MB needed, " + std::to_string(megabytes(shortage.available, false)) +
                             " MB free";
    std::puts(line.c_str());
  }
  // The reader goes on past an entry it could not write; the user learns which one stopped the
  // launch (a full disk gives "No space left on device") and why. The gzip stage names the
  // ".tar" in the same way.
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
