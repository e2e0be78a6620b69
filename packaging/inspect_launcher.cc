// inspect_launcher.cc -- checks a launcher file without running it, and lists its members.
// SPDX-License-Identifier: MIT
#include "packaging/inspect_launcher.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "fileio/file_io.h"
#include "packaging/bundle.h"
#include "packaging/elf_image.h"
#include "packaging/tar_writer.h"
#include "untar/blocked_gzip_format.h"
#include "untar/tar_format.h"

namespace {

constexpr std::size_t kReadBufferSize = std::size_t{1024} * 1024;
constexpr int kGunzipWindowBits = 15 + 16;  // +16: a gzip wrapper, not zlib

// The octal number of a header field as the launcher's reader takes it: leading non-digits
// skipped, the first non-digit after a digit ends it. 64-bit, so that too large a value is seen
// as such rather than wrapped.
std::uint64_t field_number(const unsigned char* block, tar::Field field) {
  std::size_t i = field.offset;
  while (i < field.end() && (block[i] < '0' || block[i] > '7')) ++i;
  std::uint64_t value = 0;
  for (; i < field.end() && block[i] >= '0' && block[i] <= '7'; ++i) {
    value = value * 8 + static_cast<unsigned>(block[i] - '0');
  }
  return value;
}

bool all_zero(const unsigned char* data, std::size_t size) {
  return std::all_of(data, data + size, [](unsigned char byte) { return byte == 0; });
}

// Reads the decompressed tar stream block by block and finds what the launcher would trip on.
class ArchiveChecker {
 public:
  explicit ArchiveChecker(const std::function<void(const LauncherMember&)>& on_member)
      : on_member_(on_member) {}

  // Takes the next `size` bytes of the archive. Returns 0 or -1 with `error` set.
  int Feed(const unsigned char* data, std::size_t size, std::string* error) {
    tar_size_ += size;
    while (size > 0) {
      if (ended_) {
        if (!all_zero(data, size)) {
          *error =
              "the tar archive holds data after its end block, which the launcher never "
              "reads";
          return -1;
        }
        return 0;
      }
      if (fill_ == 0 && data_left_ > 0) {  // data of the current member, skipped in bulk
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_left_));
        Capture(data, n);
        data += n;
        size -= n;
        data_left_ -= n;
        continue;
      }
      const std::size_t n = std::min(size, tar::kBlockSize - fill_);
      std::memcpy(block_ + fill_, data, n);
      fill_ += n;
      data += n;
      size -= n;
      if (fill_ == tar::kBlockSize) {
        fill_ = 0;
        if (data_left_ > 0) {
          Capture(block_, tar::kBlockSize);
          data_left_ -= tar::kBlockSize;
        } else if (Header(error) != 0) {
          return -1;
        }
      }
    }
    return 0;
  }

  // Ends the archive. Returns 0 when it was complete and holds what the launcher needs; -1 with
  // `error` set otherwise.
  int Finish(std::string* error) {
    if (!ended_) {
      if (fill_ != 0 || data_left_ > 0) {
        *error = "the tar archive is cut short inside " +
                 (current_.empty() ? std::string("its first block") : current_);
      } else {
        *error = "the tar archive has no end block";
      }
      return -1;
    }
    for (const char* required : kRequiredFiles) {
      if (files_.count(std::string(kBundleMemberPrefix) + required) == 0) {
        *error = std::string("the bundle has no ") + required + ", which the launcher needs";
        return -1;
      }
    }
    const std::string problem = template_problem(template_);
    if (!problem.empty()) {
      *error = std::string(kTemplateMember) + ": " + problem;
      return -1;
    }
    return 0;
  }

  std::uint64_t tar_size() const { return tar_size_; }
  std::uint64_t members() const { return members_; }

 private:
  void Capture(const unsigned char* data, std::size_t size) {
    if (template_left_ == 0) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, template_left_));
    template_.append(reinterpret_cast<const char*>(data), n);
    template_left_ -= n;
  }

  int Header(std::string* error) {
    if (all_zero(block_, tar::kBlockSize)) {
      ended_ = true;
      return 0;
    }
    const std::string where = "member " + std::to_string(members_ + 1) + " of the tar archive";
    if (field_number(block_, tar::kChecksum) != tar_header_checksum(block_)) {
      *error = where + " has a bad header checksum";
      return -1;
    }
    const auto* name_bytes = reinterpret_cast<const char*>(block_ + tar::kName.offset);
    const std::string name(name_bytes, strnlen(name_bytes, tar::kMaxNameLength));
    current_ = name;
    const std::string member = "member " + name;
    if (block_[tar::kName.offset + tar::kMaxNameLength] != 0) {
      *error = member + ": its name has more than the " + std::to_string(tar::kMaxNameLength) +
               " bytes that the launcher reads";
      return -1;
    }
    if (block_[tar::kPrefix.offset] != 0) {
      *error = member + ": it uses the name prefix field, which the launcher ignores";
      return -1;
    }
    const char type = static_cast<char>(block_[tar::kTypeFlag.offset]);
    const bool directory = type == tar::kTypeDirectory;
    if (!directory && type != tar::kTypeRegular && type != tar::kTypeRegularOld) {
      *error = member + ": of type '" + std::string(1, type) +
               "'; the launcher unpacks only folders and regular files";
      return -1;
    }
    if ((block_[tar::kSize.offset] & 0x80) != 0) {
      *error = member + ": its size is in base-256, which the launcher does not read";
      return -1;
    }
    const std::uint64_t size = field_number(block_, tar::kSize);
    if (size > kMaxMemberSize) {
      *error = member + ": " + std::to_string(size) +
               " bytes; the launcher unpacks members of less than 2 GiB";
      return -1;
    }
    const unsigned mode = static_cast<unsigned>(field_number(block_, tar::kMode) & 07777);
    if (int rc = CheckName(name, directory, member, error); rc != 0) return rc;
    if (directory && (mode & 0700) != 0700) {
      *error = member + ": folder mode 0" + ToOctal(mode) +
               " does not let the launcher create its contents";
      return -1;
    }

    ++members_;
    (directory ? folders_ : files_).insert(name);
    // The launcher skips no data for a folder entry, whatever its size field says.
    data_left_ = directory ? 0 : size + tar::block_padding(size);
    if (!directory && name == std::string(kBundleMemberPrefix) + kTemplateMember) {
      template_left_ = std::min<std::uint64_t>(size, kMaxTemplateSize + 1);
    }
    if (on_member_) on_member_(LauncherMember{name, directory, directory ? 0 : size, mode});
    return 0;
  }

  int CheckName(const std::string& name, bool directory, const std::string& member,
                std::string* error) {
    const std::string prefix = kBundleMemberPrefix;
    if (members_ == 0 && !(directory && name == prefix)) {
      *error = member + ": the archive must begin with the folder " + prefix;
      return -1;
    }
    if (name.compare(0, prefix.size(), prefix) != 0) {
      *error = member + ": outside the folder " + prefix;
      return -1;
    }
    if (directory != (name.back() == '/')) {
      *error = member + (directory ? ": a folder whose name does not end in /"
                                   : ": a file whose name ends in /");
      return -1;
    }
    std::string::size_type start = 0;
    while (start < name.size()) {
      std::string::size_type slash = name.find('/', start);
      if (slash == std::string::npos) slash = name.size();
      if (name.compare(start, slash - start, "..") == 0) {
        *error = member + ": a \"..\" in its name would put it outside the bundle folder";
        return -1;
      }
      start = slash + 1;
    }
    if (folders_.count(name) != 0 || files_.count(name) != 0) {
      *error = member + ": it appears twice";
      return -1;
    }
    if (name != prefix) {
      const std::string parent =
          name.substr(0, name.rfind('/', name.size() - (directory ? 2 : 1)) + 1);
      if (folders_.count(parent) == 0) {
        *error = member + ": its folder " + parent + " has no entry before it";
        return -1;
      }
    }
    return 0;
  }

  static std::string ToOctal(unsigned value) {
    std::string text;
    do {
      text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
      value >>= 3;
    } while (value != 0);
    return text;
  }

  const std::function<void(const LauncherMember&)>& on_member_;
  unsigned char block_[tar::kBlockSize] = {};
  std::size_t fill_ = 0;
  std::uint64_t data_left_ = 0;  // data and padding bytes of the current member still to come
  std::uint64_t tar_size_ = 0;
  std::uint64_t members_ = 0;
  bool ended_ = false;
  std::string current_;
  std::set<std::string> folders_;
  std::set<std::string> files_;
  std::string template_;
  std::uint64_t template_left_ = 0;
};

// Owns an inflate stream.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, kGunzipWindowBits) == Z_OK; }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  bool ok() const { return ok_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// Decompresses the payload of one gzip member, `size` bytes at `offset` of `fd`, into `checker`.
// Returns 0 or -1 with `error` set.
int check_single_member(int fd, std::uint64_t offset, std::uint64_t size, ArchiveChecker* checker,
                        std::string* error) {
  Inflater inflater;
  if (!inflater.ok()) {
    *error = "cannot decompress the payload: zlib failed to start";
    return -1;
  }
  z_stream* stream = inflater.get();
  std::vector<unsigned char> in(kReadBufferSize);
  std::vector<unsigned char> out(kReadBufferSize);
  std::uint64_t read = 0;
  // A damaged stream decompresses to garbage before zlib notices: when the archive looks wrong,
  // the rest is still decompressed, so that damage to the gzip member is reported as such.
  std::string archive_error;
  for (;;) {
    if (stream->avail_in == 0 && read < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - read, in.size()));
      if (pread_exact(fd, in.data(), want, offset + read) != 0) {
        *error = "cannot read the payload: " + error_text(errno);
        return -1;
      }
      read += want;
      stream->next_in = in.data();
      stream->avail_in = static_cast<uInt>(want);
    }
    stream->next_out = out.data();
    stream->avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(stream, Z_NO_FLUSH);
    const std::size_t produced = out.size() - stream->avail_out;
    if (produced > 0 && archive_error.empty()) checker->Feed(out.data(), produced, &archive_error);
    if (rc == Z_STREAM_END) {
      const std::uint64_t after = size - read + stream->avail_in;
      if (after > 0) {
        *error = std::to_string(after) + " bytes follow the payload's gzip member";
        return -1;
      }
      if (!archive_error.empty()) {
        *error = archive_error;
        return -1;
      }
      return 0;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      *error = std::string("the payload is damaged: ") +
               (stream->msg != nullptr ? stream->msg : "bad gzip data");
      return -1;
    }
    if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      *error = "cannot decompress the payload: zlib failed";
      return -1;
    }
    if (rc == Z_BUF_ERROR && stream->avail_in == 0 && read == size) {
      *error = "the payload is cut short: its gzip member does not end";
      return -1;
    }
  }
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Walks the blocked payload, `size` bytes at `offset` of `fd`, member by member as the launcher
// does, and decompresses each into `checker`. Returns 0 or -1 with `error` set to the first thing
// that the launcher would refuse.
int check_blocked_payload(int fd, std::uint64_t offset, std::uint64_t size, ArchiveChecker* checker,
                          std::string* error) {
  namespace bg = blocked_gzip;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) {
    *error = "cannot decompress the payload: out of memory";
    return -1;
  }
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
  std::uint32_t piece = 0;
  std::uint64_t max_length = 0;
  std::uint64_t at = 0;
  std::string archive_error;  // kept while the gzip layer is checked to the end, as above
  for (std::uint64_t number = 1;; ++number) {
    const std::string member = "member " + std::to_string(number) + " of the payload";
    if (at == size) {
      *error = "the payload is cut short: member " + std::to_string(number - 1) +
               " holds a whole piece, so another member must follow";
      return -1;
    }
    unsigned char header[bg::kHeaderSize];
    if (size - at < bg::kHeaderSize) {
      *error = "the payload is cut short inside the header of " + member;
      return -1;
    }
    if (pread_exact(fd, header, sizeof header, offset + at) != 0) {
      *error = "cannot read the payload: " + error_text(errno);
      return -1;
    }
    if (!bg::is_member_header(header, sizeof header)) {
      *error = std::to_string(size - at) + " bytes after member " + std::to_string(number - 1) +
               " of the payload are not a member of it";
      return -1;
    }
    const std::uint32_t length = bg::get_le32(header + bg::kMemberLength.offset);
    const std::uint32_t stated_piece = bg::get_le32(header + bg::kPieceSize.offset);
    if (number == 1) {
      if (stated_piece == 0 || stated_piece > bg::kMaxPieceSize) {
        *error = member + " states a piece size of " + std::to_string(stated_piece) +
                 " bytes; the launcher takes 1 to " + std::to_string(bg::kMaxPieceSize);
        return -1;
      }
      piece = stated_piece;
      max_length = bg::max_member_length(piece);
      in.reset(new (std::nothrow) unsigned char[max_length]);
      out.reset(new (std::nothrow) unsigned char[piece]);
      if (!in || !out) {
        *error = "cannot decompress the payload: out of memory";
        return -1;
      }
    }
    if (stated_piece != piece) {
      *error = member + " states a piece size of " + std::to_string(stated_piece) +
               " bytes, member 1 of " + std::to_string(piece);
      return -1;
    }
    if (length < bg::kMinMemberLength || length > max_length) {
      *error = member + " states a length of " + std::to_string(length) +
               " bytes, which no member of pieces of " + std::to_string(piece) + " bytes has";
      return -1;
    }
    if (length > size - at) {
      *error = "the payload is cut short inside " + member + ": it states " +
               std::to_string(length) + " bytes, " + std::to_string(size - at) + " are left";
      return -1;
    }
    if (pread_exact(fd, in.get(), length, offset + at) != 0) {
      *error = "cannot read the payload: " + error_text(errno);
      return -1;
    }
    const unsigned char* trailer = in.get() + length - bg::kTrailerSize;
    const std::uint32_t stated_size = bg::get_le32(trailer + bg::kTrailerIsize.offset);
    if (stated_size > piece) {
      *error = member + ": its trailer says " + std::to_string(stated_size) +
               " bytes, more than its piece size of " + std::to_string(piece);
      return -1;
    }
    std::size_t used = 0;
    std::size_t got = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(
        decompressor.get(), in.get() + bg::kHeaderSize, length - bg::kHeaderSize - bg::kTrailerSize,
        out.get(), piece, &used, &got);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      *error = member + " decompresses to more than its piece size of " + std::to_string(piece) +
               " bytes";
      return -1;
    }
    if (rc != LIBDEFLATE_SUCCESS) {
      *error = "the payload is damaged: " + member + " holds bad deflate data";
      return -1;
    }
    if (used != length - bg::kHeaderSize - bg::kTrailerSize) {
      *error = "the payload is damaged: the deflate data of " + member + " end " +
               std::to_string(length - bg::kHeaderSize - bg::kTrailerSize - used) +
               " bytes before its trailer";
      return -1;
    }
    if (libdeflate_crc32(0, out.get(), got) != bg::get_le32(trailer + bg::kTrailerCrc.offset)) {
      *error = "the payload is damaged: " + member + " fails its CRC check";
      return -1;
    }
    if (got != stated_size) {
      *error = "the payload is damaged: " + member + " decompresses to " + std::to_string(got) +
               " bytes, its trailer says " + std::to_string(stated_size);
      return -1;
    }
    if (got > 0 && archive_error.empty()) checker->Feed(out.get(), got, &archive_error);
    at += length;
    if (got < piece) {
      if (at != size) {
        *error = std::to_string(size - at) + " bytes follow the payload's last member (member " +
                 std::to_string(number) + ", the first that holds less than a whole piece)";
        return -1;
      }
      if (!archive_error.empty()) {
        *error = archive_error;
        return -1;
      }
      return 0;
    }
  }
}

// Decompresses the payload, `size` bytes at `offset` of `fd`, into `checker`, by the path the
// launcher takes for it. Returns 0 or -1 with `error` set.
int check_payload(int fd, std::uint64_t offset, std::uint64_t size, ArchiveChecker* checker,
                  std::string* error) {
  unsigned char start[blocked_gzip::kIdentifyingSize];
  if (size >= sizeof start && pread_exact(fd, start, sizeof start, offset) == 0 &&
      blocked_gzip::is_member_header(start, sizeof start)) {
    return check_blocked_payload(fd, offset, size, checker, error);
  }
  return check_single_member(fd, offset, size, checker, error);
}

}  // namespace

int inspect_launcher(const std::string& path,
                     const std::function<void(const LauncherMember&)>& on_member,
                     LauncherSummary* summary, std::string* error) {
  *summary = LauncherSummary();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    *error = "cannot open it: " + error_text(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return -1;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  ElfImageLayout layout;
  std::string reason;
  if (read_elf_image_layout(fd.get(), file_size, &layout, &reason) != 0) {
    *error = "not a launcher file: " + reason;
    return -1;
  }
  std::uint64_t record = 0;
  if (read_record(fd.get(), layout.record_offset, &record, error) != 0) return -1;
  summary->image_size = layout.image_size;
  summary->payload_size = file_size - layout.image_size;
  if (record == 0) {
    *error = "the record is 0: a bare image, not a launcher file";
    return -1;
  }
  if (record != summary->payload_size) {
    *error = "the record says " + std::to_string(record) + " payload bytes, but " +
             std::to_string(summary->payload_size) + " bytes follow the image";
    return -1;
  }
  ArchiveChecker checker(on_member);
  const int rc = check_payload(fd.get(), layout.image_size, record, &checker, error) == 0 &&
                         checker.Finish(error) == 0
                     ? 0
                     : -1;
  summary->tar_size = checker.tar_size();
  summary->members = checker.members();
  return rc;
}
