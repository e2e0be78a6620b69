// pack_launcher.cc -- packs a bundle folder behind the bare launcher image into a launcher file.
// SPDX-License-Identifier: MIT
#include "packaging/pack_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fileio/file_io.h"
#include "packaging/bundle.h"
#include "packaging/elf_image.h"
#include "packaging/gzip_writer.h"
#include "packaging/launcher_images.h"
#include "packaging/tar_writer.h"
#include "untar/blocked_gzip_format.h"
#include "untar/tar_format.h"
#include "untar/tree_room.h"

namespace {

constexpr mode_t kLauncherFileMode = 0755;
constexpr std::size_t kReadBufferSize = std::size_t{1024} * 1024;
constexpr std::uint64_t kMaxImageSize = 256ull * 1024 * 1024;  // the image is held in memory
constexpr std::size_t kEndBlocks = 2;  // what tar writers put at the end; the launcher needs one

// The launcher file under construction: a temporary file beside the output, removed unless
// Commit() renamed it into place.
class TempOutput {
 public:
  TempOutput() = default;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() {
    if (!temp_path_.empty()) {
      fd_.Close();
      ::unlink(temp_path_.c_str());
    }
  }

  // Creates the temporary file for `final_path` in the same folder, so that the rename never
  // crosses file systems. Returns 0 or -1 with `error` set.
  int Create(const std::string& final_path, std::string* error) {
    final_path_ = final_path;
    const std::string::size_type slash = final_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    std::string pattern = folder + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot create a file beside " + final_path + ": " + error_text(errno);
      return -1;
    }
    fd_ = UniqueFd(fd);
    temp_path_ = pattern;
    return 0;
  }

  int fd() const { return fd_.get(); }

  // Gives the file its mode, closes it and renames it to the final path. Returns 0 or -1 with
  // `error` set; the temporary file is removed either way.
  int Commit(std::string* error) {
    if (::fchmod(fd_.get(), kLauncherFileMode) != 0 || fd_.Close() != 0 ||
        ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      *error = "cannot write " + final_path_ + ": " + error_text(errno);
      return -1;
    }
    temp_path_.clear();
    return 0;
  }

 private:
  UniqueFd fd_;
  std::string final_path_;
  std::string temp_path_;
};

// Reads the bare image whole and finds its record. Returns 0 or -1 with `error` set.
int load_image(const std::string& image_path, std::vector<unsigned char>* image,
               ElfImageLayout* layout, std::string* error) {
  UniqueFd fd(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    *error = "cannot open image " + image_path + ": " + error_text(errno);
    return -1;
  }
  const std::string refusal = "cannot use image " + image_path + ": ";
  if (!S_ISREG(info.st_mode)) {
    *error = refusal + "not a regular file";
    return -1;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::string reason;
  if (read_elf_image_layout(fd.get(), size, layout, &reason) != 0) {
    *error = refusal + reason;
    return -1;
  }
  std::uint64_t record = 0;
  if (read_record(fd.get(), layout->record_offset, &record, &reason) != 0) {
    *error = refusal + reason;
    return -1;
  }
  if (record != 0) {
    *error = refusal + "its record is set already (" + std::to_string(record) +
             "): it is a launcher file, not the bare image";
    return -1;
  }
  if (layout->image_size != size) {
    *error =
        refusal + std::to_string(size - layout->image_size) + " bytes follow the end of the image";
    return -1;
  }
  if (size > kMaxImageSize) {
    *error = refusal + "larger than " + std::to_string(kMaxImageSize) + " bytes";
    return -1;
  }
  image->resize(static_cast<std::size_t>(size));
  if (pread_exact(fd.get(), image->data(), image->size(), 0) != 0) {
    *error = "cannot read image " + image_path + ": " + error_text(errno);
    return -1;
  }
  return 0;
}

// The header of `entry` as the archive gives it.
TarMember member_of(const BundleEntry& entry, const PackOptions& options) {
  TarMember member;
  member.name = entry.member_name;
  member.kind = entry.kind;
  member.mode = entry.mode;
  member.size = entry.size;
  member.mtime = options.clamp_mtime ? std::min(entry.mtime, *options.clamp_mtime) : entry.mtime;
  member.link = entry.link;
  member.sparse = entry.sparse;
  return member;
}

// Symbolic links whose targets are longer than this take a block of their own: ext4 keeps
// shorter ones in the inode, tmpfs up to 127 bytes beside it.
constexpr std::size_t kInodeLinkTarget = 59;

// The bytes of whole blocks of `block_size` that `data` bytes take.
std::uint64_t whole_blocks(std::uint64_t data, std::uint64_t block_size) {
  return (data + block_size - 1) / block_size * block_size;
}

// What the tree of `entries` takes on a file system, for the launch's room check. A second name
// of a file (a hard link) takes nothing where it is made, and a copy of that file where it cannot
// be: those are counted apart.
TreeRoom tree_room_of(const std::vector<BundleEntry>& entries) {
  TreeRoom room;
  std::map<std::string, const BundleEntry*> files;  // member name -> the file
  std::map<std::string, std::uint64_t> names_of;    // a file's member name -> its names
  for (const BundleEntry& entry : entries) {
    if (entry.kind == TarKind::kFile) files[entry.member_name] = &entry;
    if (entry.kind != TarKind::kHardLink) continue;
    const auto file = files.find(entry.link);
    if (file == files.end()) continue;  // names no earlier file: no copy is made of it
    ++room.copy_names;
    room.largest_group = std::max(room.largest_group, ++names_of[entry.link] + 1);
    for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) {
      const std::uint64_t block = std::uint64_t{1} << (TreeRoom::kSmallestBlockShift + i);
      const BundleEntry& data = *file->second;
      if (data.sparse.empty()) {
        room.copies[i] += whole_blocks(data.size, block);
      } else {
        for (const tar::SparseSegment& segment : data.sparse) {
          room.copies[i] += whole_blocks(segment.size, block);
        }
      }
    }
  }
  for (const BundleEntry& entry : entries) {
    if (entry.kind == TarKind::kHardLink) continue;  // a name of a file that is counted
    ++room.names;
    for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) {
      const std::uint64_t block = std::uint64_t{1} << (TreeRoom::kSmallestBlockShift + i);
      switch (entry.kind) {
        case TarKind::kFolder:
          room.blocks[i] += block;
          break;
        case TarKind::kSymlink:
          if (entry.link.size() > kInodeLinkTarget) room.blocks[i] += block;
          break;
        case TarKind::kFile:
          if (entry.sparse.empty()) {
            room.blocks[i] += whole_blocks(entry.size, block);
          } else {
            for (const tar::SparseSegment& segment : entry.sparse) {
              room.blocks[i] += whole_blocks(segment.size, block);
            }
          }
          break;
        case TarKind::kHardLink:
          break;
      }
    }
  }
  return room;
}

// The pax global header that begins the archive: what its tree takes (untar/tree_room.h).
std::string room_header(const std::vector<BundleEntry>& entries) {
  std::string header;
  static_cast<void>(append_global_header(format_tree_room(tree_room_of(entries)), &header));
  return header;
}

// The tar archive's size for `entries`: the room header, headers, data padded to whole blocks,
// end blocks.
std::uint64_t archive_size(const std::vector<BundleEntry>& entries, const PackOptions& options) {
  std::uint64_t total = room_header(entries).size() + kEndBlocks * tar::kBlockSize;
  std::string headers;
  for (const BundleEntry& entry : entries) {
    headers.clear();
    const TarMember member = member_of(entry, options);
    if (append_tar_headers(member, &headers) != 0) continue;  // fails later
    const std::uint64_t data = tar_data_size(member);
    total += headers.size() + data + tar::block_padding(data);
  }
  return total;
}

// The real path of the folder of `path`, followed by its last component: where `path` is,
// whether it exists or not. Empty when its folder can't be resolved.
std::string resolved_path(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    char* real = ::realpath(path.c_str(), nullptr);  // a folder named as one
    std::string resolved = real == nullptr ? "" : real;
    std::free(real);
    return resolved;
  }
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string resolved = real;
  std::free(real);
  if (resolved.back() != '/') resolved += '/';
  return resolved + base;
}

// Refuses an output that would change what is being packed: one inside the bundle folder (the
// next run would pack it, and this one sees its folder change), or the image, compared by path
// after resolving the folders and, when the output exists, by device and inode. The output
// itself is never followed: a link there is replaced, not written through. Returns 0 or -1 with
// `error` set.
int check_output_path(const std::string& output_path, const std::string& bundle_dir,
                      const std::string& image_path, std::string* error) {
  const std::string refusal = "cannot write " + output_path + ": ";
  const std::string output = resolved_path(output_path);
  char* real_bundle = ::realpath(bundle_dir.c_str(), nullptr);
  const std::string bundle = real_bundle == nullptr ? "" : real_bundle;
  std::free(real_bundle);
  if (!output.empty() && !bundle.empty()) {
    if (output == bundle) {
      *error = refusal + "it is the bundle folder";
      return -1;
    }
    if (output.compare(0, bundle.size() + 1, bundle + "/") == 0 || bundle == "/") {
      *error = refusal + "it lies inside the bundle folder " + bundle_dir;
      return -1;
    }
  }
  struct stat out_info;
  struct stat image_info;
  const bool same_inode = ::lstat(output_path.c_str(), &out_info) == 0 &&
                          ::stat(image_path.c_str(), &image_info) == 0 &&
                          out_info.st_dev == image_info.st_dev &&
                          out_info.st_ino == image_info.st_ino;
  if (same_inode || (!output.empty() && output == resolved_path(image_path))) {
    *error = refusal + "it is the image " + image_path;
    return -1;
  }
  return 0;
}

// Refuses an output that is one of the files of `entries` under another name (a hard link), or
// lies in one of its folders reached another way (a folder that --dereference follows, a bind
// mount). Returns 0 or -1 with `error` set.
int check_output_file(const std::string& output_path, const std::vector<BundleEntry>& entries,
                      std::string* error) {
  const std::string::size_type slash = output_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : output_path.substr(0, slash + 1);
  struct stat file_info;
  struct stat folder_info;
  const bool file_exists = ::lstat(output_path.c_str(), &file_info) == 0;
  const bool folder_exists = ::stat(folder.c_str(), &folder_info) == 0;
  for (const BundleEntry& entry : entries) {
    if (file_exists && entry.device == file_info.st_dev && entry.inode == file_info.st_ino) {
      *error = "cannot write " + output_path + ": it is the same file as " + entry.path +
               ", which is packed";
      return -1;
    }
    if (folder_exists && entry.kind == TarKind::kFolder && entry.device == folder_info.st_dev &&
        entry.inode == folder_info.st_ino) {
      *error =
          "cannot write " + output_path + ": its folder is " + entry.path + ", which is packed";
      return -1;
    }
  }
  return 0;
}

// Streams the archive of `entries` into `gzip`. Returns 0 or -1 with `error` set; a failure of
// the gzip writer is left for the caller to report.
class ArchiveWriter {
 public:
  ArchiveWriter(GzipWriter* gzip, const PackOptions& options, std::uint64_t total)
      : gzip_(gzip), options_(options), total_(total), buffer_(kReadBufferSize) {}

  int Write(const std::vector<BundleEntry>& entries, std::string* error) {
    const std::string room = room_header(entries);
    if (Put(reinterpret_cast<const unsigned char*>(room.data()), room.size(), error) != 0) {
      return -1;
    }
    for (const BundleEntry& entry : entries) {
      if (WriteEntry(entry, error) != 0) return -1;
    }
    static const unsigned char kZeros[kEndBlocks * tar::kBlockSize] = {};
    return Put(kZeros, sizeof kZeros, error);
  }

 private:
  int WriteEntry(const BundleEntry& entry, std::string* error) {
    headers_.clear();
    if (append_tar_headers(member_of(entry, options_), &headers_) != 0) {
      *error = "cannot pack " + entry.path + ": it does not fit a tar header";  // scan refused
      return -1;
    }
    if (Put(reinterpret_cast<const unsigned char*>(headers_.data()), headers_.size(), error) != 0) {
      return -1;
    }
    if (entry.kind != TarKind::kFile) return 0;

    const int no_follow = entry.follow ? 0 : O_NOFOLLOW;
    UniqueFd fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | no_follow));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
      *error = "cannot open " + entry.path + ": " + error_text(errno);
      return -1;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::string changed = "cannot pack " + entry.path + ": it changed while being packed";
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size) {
      *error = changed;
      return -1;
    }
    // The data: the whole file, or a sparse file's segments alone.
    const tar::SparseMap whole{tar::SparseSegment{0, entry.size}};
    std::uint64_t data = 0;
    for (const tar::SparseSegment& segment : entry.sparse.empty() ? whole : entry.sparse) {
      if (PutSegment(fd.get(), entry, segment, changed, error) != 0) return -1;
      data += segment.size;
    }
    // A file that grew since it was measured would be packed cut short.
    unsigned char probe = 0;
    if (::pread(fd.get(), &probe, 1, static_cast<off_t>(entry.size)) != 0) {
      *error = changed;
      return -1;
    }
    static const unsigned char kPadding[tar::kBlockSize] = {};
    return Put(kPadding, tar::block_padding(data), error);
  }

  // Puts the `segment` of the file `fd` (the entry's) into the archive. Returns 0 or -1 with
  // `error` set: the read's failure, or `changed` when the file is shorter than it was.
  int PutSegment(int fd, const BundleEntry& entry, const tar::SparseSegment& segment,
                 const std::string& changed, std::string* error) {
    std::uint64_t done = 0;
    while (done < segment.size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(segment.size - done, buffer_.size()));
      if (pread_exact(fd, buffer_.data(), want, segment.offset + done) != 0) {
        *error = errno == 0 ? changed : "cannot read " + entry.path + ": " + error_text(errno);
        return -1;
      }
      if (Put(buffer_.data(), want, error) != 0) return -1;
      done += want;
    }
    return 0;
  }

  int Put(const unsigned char* data, std::size_t size, std::string* error) {
    if (options_.cancel != nullptr && *options_.cancel != 0) {
      *error = "cannot finish packing: interrupted";
      return -1;
    }
    if (gzip_->write(data, size) != 0) return -1;  // the caller reports the writer's failure
    done_ += size;
    if (options_.progress) options_.progress(done_, total_);
    return 0;
  }

  GzipWriter* gzip_;
  const PackOptions& options_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::vector<unsigned char> buffer_;
  std::string headers_;
};

}  // namespace

int pack_launcher(const std::string& image_path, const std::string& bundle_dir,
                  const std::string& output_path, const PackOptions& options, std::string* error) {
  if (options.level < 1 || options.level > 9) {
    *error = "cannot pack with compression level " + std::to_string(options.level) +
             ": the levels are 1 to 9";
    return -1;
  }
  if (options.piece_size == 0 || options.piece_size > blocked_gzip::kMaxPieceSize) {
    *error = "cannot pack in pieces of " + std::to_string(options.piece_size) +
             " bytes: the launcher takes 1 to " + std::to_string(blocked_gzip::kMaxPieceSize);
    return -1;
  }
  if (check_output_path(output_path, bundle_dir, image_path, error) != 0) return -1;
  std::vector<unsigned char> image;
  ElfImageLayout layout;
  if (load_image(image_path, &image, &layout, error) != 0) return -1;
  std::vector<BundleEntry> entries;
  if (scan_bundle(bundle_dir, options.dereference, &entries, error) != 0) return -1;
  if (check_bundle(bundle_dir, entries, error) != 0) return -1;
  if (check_output_file(output_path, entries, error) != 0) return -1;
  if (check_image_machine(image_path, layout.machine, bundle_dir, error) != 0) return -1;

  TempOutput output;
  if (output.Create(output_path, error) != 0) return -1;
  const std::string write_failure = "cannot write " + output_path + ": ";
  if (write_all(output.fd(), image.data(), image.size()) != 0) {
    *error = write_failure + error_text(errno);
    return -1;
  }

  std::uint64_t payload_size = 0;
  int sink_errno = 0;
  GzipWriter gzip(options.level, std::max(1u, options.threads), options.piece_size,
                  [&](const unsigned char* data, std::size_t size) {
                    if (write_all(output.fd(), data, size) != 0) {
                      sink_errno = errno;
                      return -1;
                    }
                    payload_size += size;
                    return 0;
                  });
  ArchiveWriter archive(&gzip, options, archive_size(entries, options));
  const int written = archive.Write(entries, error);
  if (written == 0 && gzip.finish() == 0) {
    unsigned char record[kRecordSize];
    encode_record(payload_size, record);
    if (pwrite_all(output.fd(), record, sizeof record, layout.record_offset) != 0) {
      *error = write_failure + error_text(errno);
      return -1;
    }
    return output.Commit(error);
  }
  if (gzip.failed() == 1) {
    *error = write_failure + error_text(sink_errno);
  } else if (gzip.failed() == 2) {
    *error = "cannot compress the bundle " + bundle_dir + ": libdeflate failed (out of memory)";
  }
  return -1;
}
