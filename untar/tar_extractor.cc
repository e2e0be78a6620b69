// tar_extractor.cc -- reads the payload tar stream into a directory.
// SPDX-License-Identifier: MIT
//
// Implementation details: both readers take an entry's name, size, mode and type flag from its
// header and nothing else. Folders are created below `dest_dir` by make_dirs; regular files are
// written whole beside their target and then put in its place (FileReplacement), so that a
// program that runs from the earlier file keeps it and a failed write leaves the earlier file as
// it was. Every other type only has its data skipped. An entry that is refused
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
#include <limits>
#include <memory>
#include <string_view>

#include "untar/file_replacement.h"
#include "untar/tar_format.h"

namespace {

// Target paths are built in a buffer of this size, so they hold at most 511 bytes.
constexpr std::size_t kTargetBufferSize = 512;

// Sizes are held as signed 32-bit counts.
constexpr std::uint64_t kMaxEntrySize = std::numeric_limits<std::int32_t>::max();

// untar_file reads the archive through a buffer of this size: one read() per 256 blocks. Its
// files are written through a buffer of the same size, so they are written in large pieces too.
constexpr std::size_t kStreamBufferSize = std::size_t{128} * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A scratch ".tar" gives back what has been read in steps of this size (see BlockInput).
constexpr std::uint64_t kReleaseStep = std::uint64_t{8} << 20;

// Reads a file in 512-byte blocks, strictly in sequence, through a large buffer of its own: one
// read() per kStreamBufferSize bytes, and no stdio call per block (fread's own bookkeeping cost
// more than the copy of the block).
//
// With `release_read`, the file is a scratch copy that goes when the reader is done, and the
// part already read is punched out of it as the reading goes on: its pages leave the page cache
// without being written to disk first, and a "/tmp" in memory holds the bundle once, not twice.
class BlockInput {
 public:
  BlockInput(const std::string& path, bool release_read) : release_(release_read) {
    if (release_) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A umask without the owner's write bit makes the scratch file read-only even to us: it is
    // then read without giving anything back.
    if (fd_ < 0) {
      release_ = false;
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  BlockInput(const BlockInput&) = delete;
  BlockInput& operator=(const BlockInput&) = delete;
  ~BlockInput() {
    if (fd_ >= 0) ::close(fd_);  // read only: nothing to learn from the result
  }

  bool IsOpen() const { return fd_ >= 0; }

  /// Reads the next block into `block`. Returns false when fewer than 512 bytes came (end of
  /// file or a read error).
  bool Read(unsigned char* block) {
    if (end_ - next_ < tar::kBlockSize && !Fill()) return false;
    std::memcpy(block, buffer_.get() + next_, tar::kBlockSize);
    next_ += tar::kBlockSize;
    return true;
  }

 private:
  // Moves what is left to the front and reads until a whole block is there; false when the file
  // ends or a read fails first.
  bool Fill() {
    if (release_) Release(offset_);  // all of it is in the buffer or handed out already
    const std::size_t left = end_ - next_;
    std::memmove(buffer_.get(), buffer_.get() + next_, left);
    next_ = 0;
    end_ = left;
    while (end_ < tar::kBlockSize) {
      const ssize_t n = ::read(fd_, buffer_.get() + end_, kStreamBufferSize - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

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
  std::size_t next_ = 0;  // first byte not handed out yet
  std::size_t end_ = 0;   // end of the bytes read
  bool release_ = false;
  std::uint64_t offset_ = 0;    // bytes read from the file so far
  std::uint64_t released_ = 0;  // bytes at its start punched out so far
};

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// parse_octal without the 32-bit wrap, for judging a size by its digits. (Past 2^64 it wraps
// too, which leaves the low 32 bits that parse_octal returns right.)
std::uint64_t parse_octal_wide(const char* text, std::size_t width) {
  std::size_t i = 0;
  while (i < width && !is_octal_digit(text[i])) ++i;
  std::uint64_t value = 0;
  for (; i < width && is_octal_digit(text[i]); ++i) {
    value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

const char* field_text(const unsigned char* header, tar::Field field) {
  return reinterpret_cast<const char*>(header + field.offset);
}

bool is_folder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `name` may be unpacked below `dest_dir`: a ".." component would climb out of the
// destination, and an absolute name with no destination in front of it could write anywhere.
// ("./x" and "/x" below a destination stay inside it.)
bool stays_inside(std::string_view name, const std::string& dest_dir) {
  if (dest_dir.empty() && !name.empty() && name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

enum class EntryKind { kFile, kDirectory, kOther };

// What the readers take from one header.
struct Entry {
  EntryKind kind = EntryKind::kOther;
  std::int32_t size = 0;
  int mode = 0;          // folders only
  bool refused = false;  // a file or folder that must not be created; target is not set
};

// Fills `entry` from `header` and, for a file or folder that may be created, builds its target
// path in `target`. Returns false when the size does not fit a signed 32-bit count: GNU's
// base-256 form (used only from 8 GiB on) or octal digits worth 2^31 or more. The size is judged
// by its digits, since parse_octal's 32-bit wrap would turn 4 GiB into 0 and read the rest of
// the archive out of step.
bool read_entry(const unsigned char* header, const std::string& dest_dir,
                char (&target)[kTargetBufferSize], Entry& entry) {
  const unsigned char* size_field = header + tar::kSize.offset;
  if ((size_field[0] & tar::kBase256Flag) != 0) return false;
  const std::uint64_t size = parse_octal_wide(field_text(header, tar::kSize), tar::kSize.size);
  if (size > kMaxEntrySize) return false;
  entry.size = static_cast<std::int32_t>(size);

  const char type = static_cast<char>(header[tar::kTypeFlag.offset]);
  if (type == tar::kTypeRegular || type == tar::kTypeRegularOld) {
    entry.kind = EntryKind::kFile;
  } else if (type == tar::kTypeDirectory) {
    entry.kind = EntryKind::kDirectory;
    entry.mode = static_cast<int>(
        TarExtractor::parse_octal(field_text(header, tar::kMode), tar::kMode.size));
  } else {
    return true;
  }

  // The name ends at the first NUL among the first 99 bytes; the 100th byte is never part of it.
  const char* name = field_text(header, tar::kName);
  const std::string_view name_view(name, strnlen(name, tar::kMaxNameLength));
  // A target that does not fit the buffer is refused rather than cut: a cut name could be
  // another entry's, or a folder's where a file is meant.
  if (!stays_inside(name_view, dest_dir) ||
      dest_dir.size() + name_view.size() >= kTargetBufferSize) {
    entry.refused = true;
    return true;
  }
  std::memset(target, 0, kTargetBufferSize);
  std::memcpy(target, dest_dir.data(), dest_dir.size());
  std::memcpy(target + dest_dir.size(), name_view.data(), name_view.size());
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

std::uint32_t TarExtractor::parse_octal(const char* text, std::size_t width) {
  return static_cast<std::uint32_t>(parse_octal_wide(text, width));
}

int TarExtractor::verify_checksum(const unsigned char* header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < tar::kBlockSize; ++i) {
    const bool in_field = i >= tar::kChecksum.offset && i < tar::kChecksum.end();
    sum += in_field ? tar::kChecksumFieldByte : header[i];  // bytes count as unsigned
  }
  return sum == parse_octal(field_text(header, tar::kChecksum), tar::kChecksum.size) ? 1 : 0;
}

bool TarExtractor::is_zero_block(const unsigned char* block) {
  return std::all_of(block, block + tar::kBlockSize, [](unsigned char b) { return b == 0; });
}

void TarExtractor::note_failure(const char* path, int error) {
  if (!first_failure_.path.empty()) return;
  first_failure_.path = path;
  first_failure_.error = error;
}

int TarExtractor::untar_file() {
  BlockInput input(tar_path, release_read_tar_);
  if (!input.IsOpen()) return 0;
  FileReplacement out(kStreamBufferSize);  // one for all entries: its buffer and swept folders
  unsigned char block[tar::kBlockSize];
  char target[kTargetBufferSize];
  bool all_done = true;  // no entry refused, none left missing or short

  for (;;) {
    if (!input.Read(block)) return 0;  // also an archive that stops without its end block
    if (is_zero_block(block)) return all_done ? 1 : 0;
    if (verify_checksum(block) == 0) return 0;
    Entry entry;
    if (!read_entry(block, dest_dir, target, entry)) return 0;

    if (entry.kind == EntryKind::kDirectory) {
      // No data blocks follow a directory entry, whatever its size field says.
      if (entry.refused) {
        all_done = false;
      } else if (const int error = create_folder(target, entry.mode); error != 0) {
        all_done = false;
        note_failure(target, error);
      }
      continue;
    }

    bool writing = false;
    if (entry.kind == EntryKind::kFile) {
      if (!entry.refused) {
        const int error = out.Begin(target);
        writing = error == 0;
        if (!writing) note_failure(target, error);  // a folder in the way, a read-only folder
      }
      if (!writing) all_done = false;
    }
    // Data blocks are read even when nothing is written, so the next header is read from the
    // right place. Only the entry's bytes are written, not the fill of its last block. After a
    // failed write nothing more is written; the earlier file stays as it was.
    for (std::int32_t remaining = entry.size; remaining > 0;) {
      if (!input.Read(block)) return 0;  // the entry's new file is dropped, the earlier one stays
      const auto count = static_cast<std::int32_t>(
          std::min<std::size_t>(tar::kBlockSize, static_cast<std::size_t>(remaining)));
      if (writing) (void)out.Write(block, static_cast<std::size_t>(count));
      remaining -= count;
    }
    if (writing) {
      if (const int error = out.Commit(); error != 0) {  // a full disk shows here at the latest
        all_done = false;
        note_failure(target, error);
      }
    }
  }
}

int TarExtractor::untar_buffer(const std::vector<unsigned char>& archive) {
  // The last two blocks are the end marker and are never examined; every entry must end exactly
  // where they begin. A shorter buffer has no room for them.
  if (archive.size() < 2 * tar::kBlockSize) return 0;
  const std::size_t end = archive.size() - 2 * tar::kBlockSize;
  char target[kTargetBufferSize];
  FileReplacement out(0);
  bool all_done = true;

  // The first header is examined even when the end marker starts at 0: such an archive holds no
  // entry, and its zero block below the end counts as broken.
  std::size_t offset = 0;
  do {
    const unsigned char* header = archive.data() + offset;  // offset < end: in the buffer
    if (is_zero_block(header)) return 0;  // a zero block before the end position: broken
    if (verify_checksum(header) == 0) return 0;
    Entry entry;
    if (!read_entry(header, dest_dir, target, entry)) return 0;
    const std::size_t data_size = static_cast<std::size_t>(entry.size);
    const std::size_t extent = tar::kBlockSize + data_size + tar::block_padding(data_size);
    // An entry that runs into the end marker or past the buffer: the archive is broken, and its
    // data would lie outside what may be read.
    if (extent > end - offset) return 0;

    if (entry.kind == EntryKind::kFile) {
      // The entry's data lies whole in the buffer: one write, no buffer of the writer's own.
      if (entry.refused || out.Begin(target) != 0) {
        all_done = false;
      } else {
        (void)out.Write(header + tar::kBlockSize, data_size);
        if (out.Commit() != 0) all_done = false;  // the write, close or rename failed
      }
    } else if (entry.kind == EntryKind::kDirectory) {
      if (entry.refused || create_folder(target, entry.mode) != 0) all_done = false;
    }
    offset += extent;
  } while (offset < end);
  return all_done ? 1 : 0;  // offset == end: the checks above never let it pass the end
}
