// tar_extractor.cc -- reads the payload tar stream into a directory.
// SPDX-License-Identifier: MIT
//
// Implementation details: untar_file and untar_buffer read the archive through the tar format's
// one reader (TarReader, which the checker behind `mklauncher verify` reads it through too) and
// create what it hands over; untar_buffer feeds it all but the two end blocks that it requires.
// Folders are created below `dest_dir` by make_dirs; regular files (a sparse file's holes written
// as zeros) are written whole beside their target and then put in its place (FileReplacement), so
// that a program that runs from the earlier file keeps it and a failed write leaves the earlier
// file as it was. Links and every other type are skipped. An entry that is refused
// (its name would leave the destination, or its target does not fit the path buffer) or that
// could not be created or written completely does not stop the reader: the rest of the archive
// is still unpacked and the result is 0 at the end, as GNU tar does. What makes the position in
// the archive uncertain -- a bad checksum, a short read, a size that does not fit -- stops it at
// once.
#include "untar/tar_extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "untar/file_replacement.h"
#include "untar/tar_format.h"
#include "untar/tar_reader.h"

namespace {

// Target paths are built in a buffer of this size, so they hold at most 511 bytes.
constexpr std::size_t kTargetBufferSize = 512;

// untar_file reads the archive through a buffer of this size: one read() per 256 blocks. Its
// files are written through a buffer of the same size, so they are written in large pieces too.
constexpr std::size_t kStreamBufferSize = std::size_t{128} * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A scratch ".tar" gives back what has been read in steps of this size (see ChunkInput).
constexpr std::uint64_t kReleaseStep = std::uint64_t{8} << 20;

// Reads a file strictly in sequence, in chunks of kStreamBufferSize bytes through a buffer of its
// own: one read() per chunk, and the tar reader takes each chunk whole.
//
// With `release_read`, the file is a scratch copy that goes when the reader is done, and the
// part already read is punched out of it as the reading goes on: its pages leave the page cache
// without being written to disk first, and a "/tmp" in memory holds the bundle once, not twice.
class ChunkInput {
 public:
  ChunkInput(const std::string& path, bool release_read) : release_(release_read) {
    if (release_) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A umask without the owner's write bit makes the scratch file read-only even to us: it is
    // then read without giving anything back.
    if (fd_ < 0) {
      release_ = false;
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  ChunkInput(const ChunkInput&) = delete;
  ChunkInput& operator=(const ChunkInput&) = delete;
  ~ChunkInput() {
    if (fd_ >= 0) ::close(fd_);  // read only: nothing to learn from the result
  }

  bool IsOpen() const { return fd_ >= 0; }

  /// Reads the next chunk; sets `size` to its bytes and returns them. Returns null at the end of
  /// the file or on a read error. The chunk is valid until the next call.
  const unsigned char* Next(std::size_t* size) {
    if (release_) Release(offset_);  // every byte before offset_ has been handed out
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.get(), kStreamBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      offset_ += static_cast<std::uint64_t>(n);
      *size = static_cast<std::size_t>(n);
      return buffer_.get();
    }
  }

 private:
  // Punches the whole steps of the file below `read` out of it, keeping its size. A file system
  // that can't (EOPNOTSUPP) is not asked again; the reading is the same either way.
  void Release(std::uint64_t read) {
    const std::uint64_t upto = read / kReleaseStep * kReleaseStep;
    if (upto <= released_) return;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(released_),
                    static_cast<off_t>(upto - released_)) != 0) {
      release_ = false;
      return;
    }
    released_ = upto;
  }

  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kStreamBufferSize]};  // not zeroed
  bool release_ = false;
  std::uint64_t offset_ = 0;    // bytes read from the file so far
  std::uint64_t released_ = 0;  // bytes at its start punched out so far
};

// A hole of a sparse file is written as zeros from this buffer.
constexpr std::size_t kZeroChunk = std::size_t{64} * 1024;
const unsigned char kZeros[kZeroChunk] = {};

// True when `name` stays below the destination folder: no ".." component, and, when there is no
// destination in front of it (`has_destination` false), not absolute.
bool stays_inside(std::string_view name, bool has_destination) {
  // "./x" and "/x" below a destination stay inside it; with none in front, "/x" is anywhere.
  if (!has_destination && !name.empty() && name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_folder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds the target of `name` below `dest_dir` in `target`. Returns false when the member must
// not be created: its name would leave the destination (stays_inside), or its target does not fit
// the path buffer. A target that does not fit is refused rather than cut: a cut name could be
// another entry's, or a folder's where a file is meant.
bool make_target(std::string_view name, const std::string& dest_dir,
                 char (&target)[kTargetBufferSize]) {
  if (!stays_inside(name, !dest_dir.empty()) ||
      dest_dir.size() + name.size() >= kTargetBufferSize) {
    return false;
  }
  std::memset(target, 0, kTargetBufferSize);
  std::memcpy(target, dest_dir.data(), dest_dir.size());
  std::memcpy(target + dest_dir.size(), name.data(), name.size());
  return true;
}

// Creates the folder of a directory entry. Returns 0 when it exists afterwards, else the errno
// of make_dirs' last mkdir, which is the one that failed (EROFS, EEXIST for a file in the way).
int create_folder(char* target, int mode) {
  errno = 0;
  make_dirs(target, mode);
  const int error = errno != 0 ? errno : ENOENT;  // saved before the test below changes it
  return is_folder(target) ? 0 : error;
}

}  // namespace

void TarExtractor::set_destination(const std::string& path) {
  // A path with a NUL inside would open as its first part only.
  if (path.empty() || path.find('\0') != std::string::npos) return;
  const std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return;
  dest_dir = path;
}

// The format's own readers (tar_format.cc), under the names the extractor has always offered.
std::uint32_t TarExtractor::parse_octal(const char* text, std::size_t width) {
  return static_cast<std::uint32_t>(tar::parse_octal(text, width));
}

int TarExtractor::verify_checksum(const unsigned char* header) {
  return tar::verify_checksum(header);
}

bool TarExtractor::is_zero_block(const unsigned char* block) { return tar::is_zero_block(block); }

void TarExtractor::note_failure(const char* path, int error) {
  if (!first_failure_.path.empty()) return;
  first_failure_.path = path;
  first_failure_.error = error;
}

// The tar stage's sink: creates each folder and file that the reader hands it below `dest_dir`.
class TarExtractor::Extraction : public ArchiveSink {
 public:
  Extraction(TarExtractor* extractor, FileReplacement* out) : extractor_(extractor), out_(out) {}

  void Member(const ArchiveMember& member) override {
    writing_ = false;
    if (member.kind != ArchiveMember::Kind::kFile && member.kind != ArchiveMember::Kind::kFolder) {
      return;  // skipped, with its data
    }
    if (!make_target(member.name, extractor_->dest_dir, target_)) {
      all_done_ = false;
      return;
    }
    if (member.kind == ArchiveMember::Kind::kFolder) {
      if (const int error = create_folder(target_, static_cast<int>(member.mode)); error != 0) {
        all_done_ = false;
        extractor_->note_failure(target_, error);
      }
      return;
    }
    const int error = out_->Begin(target_);
    writing_ = error == 0;
    if (!writing_) {
      all_done_ = false;
      extractor_->note_failure(target_, error);  // a folder in the way, a read-only folder
    }
  }

  // After a failed write nothing more is written; the earlier file stays as it was.
  void Data(const unsigned char* data, std::size_t size) override {
    if (writing_) (void)out_->Write(data, size);
  }

  void Hole(std::uint64_t size) override {
    for (std::uint64_t left = size; writing_ && left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroChunk));
      if (out_->Write(kZeros, n) != 0) break;
      left -= n;
    }
  }

  void MemberEnd() override {
    if (!writing_) return;
    writing_ = false;
    if (const int error = out_->Commit(); error != 0) {  // a full disk shows here at the latest
      all_done_ = false;
      extractor_->note_failure(target_, error);
    }
  }

  /// No entry refused, none left missing or short.
  bool all_done() const { return all_done_; }

 private:
  TarExtractor* extractor_;
  FileReplacement* out_;
  char target_[kTargetBufferSize] = {};
  bool writing_ = false;
  bool all_done_ = true;
};

int TarExtractor::untar_file() {
  ChunkInput input(tar_path, release_read_tar_);
  if (!input.IsOpen()) return 0;
  FileReplacement out(kStreamBufferSize);  // one for all entries: its buffer and swept folders
  Extraction extraction(this, &out);
  TarReader reader(&extraction);
  // Only what comes before the end block is read: the reading stops there.
  while (reader.state() == TarReader::State::kReading) {
    std::size_t size = 0;
    const unsigned char* chunk = input.Next(&size);
    if (chunk == nullptr) {
      reader.Finish();  // an archive that stops without its end block, or a read error
      break;
    }
    reader.Feed(chunk, size);
  }
  // A member cut short is never committed: its new file is dropped, the earlier one stays.
  out.Discard();
  return reader.state() == TarReader::State::kEnded && extraction.all_done() ? 1 : 0;
}

int TarExtractor::untar_buffer(const std::vector<unsigned char>& archive) {
  // The last two blocks are the end marker and are never examined; every entry must end exactly
  // where they begin. A shorter buffer has no room for them.
  if (archive.size() < 2 * tar::kBlockSize) return 0;
  FileReplacement out(0);  // the entries' data lie whole in the buffer: no buffer of the writer's
  Extraction extraction(this, &out);
  TarReader reader(&extraction);
  reader.Feed(archive.data(), archive.size() - 2 * tar::kBlockSize);
  out.Discard();  // an entry that runs into the end marker is never put in place
  // An archive of no entry, or with an end block of its own before the marker, counts as broken.
  return reader.state() == TarReader::State::kReading && reader.AtMemberBoundary() &&
                 reader.members() > 0 && extraction.all_done()
             ? 1
             : 0;
}
