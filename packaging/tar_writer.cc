// tar_writer.cc -- header blocks of the bundle tar archive: plain ustar headers, and pax extended
// headers for the names and link targets that do not fit them.
// SPDX-License-Identifier: MIT
#include "packaging/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The pax header's own mode, as GNU tar gives it.
constexpr unsigned kPaxHeaderMode = 0644;

// Sizes in the header's size field as octal digits; larger ones need a pax "size" record.
constexpr std::uint64_t kMaxOctalSize = tar::max_octal(tar::kSize.size);

// The largest size that readers take: the size field's base-256 form and the "size" record are
// read as signed 64-bit numbers.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// The name of a pax global header, as GNU tar forms its own ("GlobalHead.%p.%n", pid and count).
constexpr char kGlobalHeaderName[] = "GlobalHead.0.1";

// GNU tar's sparse format 1.0, as it writes it (the pid in the placeholder name is ours: 0).
constexpr char kSparseMajor[] = "1";
constexpr char kSparseMinor[] = "0";
constexpr char kSparsePlaceholder[] = "GNUSparseFile.0";

// What one header block says, whatever it describes.
struct HeaderFields {
  std::string_view name;
  char type = tar::kTypeRegular;
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::string_view link;
};

// Writes `value` into `field` in octal, as every tar reads it (tar_format.h). The header's own
// fields always fit.
void put_octal(unsigned char* block, tar::Field field, std::uint64_t value) {
  static_cast<void>(tar::format_octal(block + field.offset, field.size, value));
}

// Writes a size or time into `field` as tar_format.h's numbers: octal for every value that fits()
// lets through.
void put_number(unsigned char* block, tar::Field field, std::uint64_t value) {
  static_cast<void>(
      tar::format_numeric(block + field.offset, field.size, static_cast<std::int64_t>(value)));
}

// Writes as much of `text` as `field` holds; a text that fills it has no NUL.
void put_text(unsigned char* block, tar::Field field, std::string_view text) {
  if (text.empty()) return;  // an empty view may have no data at all
  std::memcpy(block + field.offset, text.data(), std::min(text.size(), field.size));
}

void write_header(const HeaderFields& fields, unsigned char* block) {
  std::memset(block, 0, tar::kBlockSize);
  put_text(block, tar::kName, fields.name);
  put_octal(block, tar::kMode, fields.mode & 07777);
  put_octal(block, tar::kUid, 0);
  put_octal(block, tar::kGid, 0);
  put_number(block, tar::kSize, fields.size);
  put_number(block, tar::kMtime, fields.mtime);
  block[tar::kTypeFlag.offset] = static_cast<unsigned char>(fields.type);
  put_text(block, tar::kLinkName, fields.link);
  put_text(block, tar::kMagic, std::string_view(tar::kMagicUstar, sizeof tar::kMagicUstar));
  put_text(block, tar::kVersion, tar::kVersionUstar);
  put_octal(block, tar::kDevMajor, 0);
  put_octal(block, tar::kDevMinor, 0);
  tar::format_checksum(block);
}

char type_of(TarKind kind) {
  switch (kind) {
    case TarKind::kFolder:
      return tar::kTypeDirectory;
    case TarKind::kSymlink:
      return tar::kTypeSymlink;
    case TarKind::kHardLink:
      return tar::kTypeHardLink;
    case TarKind::kFile:
      break;
  }
  return tar::kTypeRegular;
}

// The map's bytes in the data (whole blocks), for a sparse file; 0 for any other member.
std::string sparse_map_text(const TarMember& member) {
  return member.kind == TarKind::kFile && !member.sparse.empty()
             ? tar::format_sparse_map(member.sparse)
             : std::string();
}

// A sparse map that the readers take: in order, inside the file, of a size they hold, and with
// whole blocks in every segment but the last that holds data (GNU tar reads each segment from a
// block of its own, as its writer pads them).
bool sparse_map_fits(const TarMember& member, const std::string& map_text) {
  if (member.sparse.empty()) return true;
  if (map_text.size() > tar::kMaxSparseMapBytes) return false;
  std::uint64_t data = 0;
  std::uint64_t partial = 0;  // segments with part of a block, before the one being looked at
  for (const tar::SparseSegment& segment : member.sparse) {
    if (segment.size > 0 && partial > 0) return false;
    if (segment.size % tar::kBlockSize != 0) ++partial;
    data += segment.size;
  }
  return tar::check_sparse_map(member.sparse, member.size, data).empty();
}

bool fits(const TarMember& member) {
  return !member.name.empty() && member.size <= kMaxSize && member.mtime <= kMaxMtime;
}

// The name that GNU tar gives the header of the sparse file `name`: its folder, the placeholder
// folder, then its last component.
std::string sparse_header_name(std::string_view name) {
  const std::string_view::size_type slash = name.rfind('/');
  std::string header_name(slash == std::string_view::npos ? "." : name.substr(0, slash));
  header_name += "/";
  header_name += kSparsePlaceholder;
  header_name += "/";
  header_name += slash == std::string_view::npos ? name : name.substr(slash + 1);
  return header_name;
}

// The name that GNU tar gives the pax header of the member `name`: its folder, "PaxHeaders",
// then its last component (a folder's without its "/"), cut to the name field. Readers that know
// pax never use it; one that does not unpacks the records as a file of that name, beside the
// member's folder rather than in place of anything.
std::string pax_header_name(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::string_view::size_type slash = name.rfind('/');
  std::string header_name(slash == std::string_view::npos ? "." : name.substr(0, slash));
  header_name += "/PaxHeaders/";
  header_name += slash == std::string_view::npos ? name : name.substr(slash + 1);
  header_name.resize(std::min(header_name.size(), tar::kMaxNameLength));
  return header_name;
}

}  // namespace

std::uint64_t tar_data_size(const TarMember& member) {
  if (member.kind != TarKind::kFile) return 0;
  if (member.sparse.empty()) return member.size;
  std::uint64_t data = 0;
  for (const tar::SparseSegment& segment : member.sparse) data += segment.size;
  return data;
}

int make_tar_header(const TarMember& member, unsigned char* block) {
  if (!fits(member)) return -1;
  const std::string map_text = sparse_map_text(member);
  if (!sparse_map_fits(member, map_text)) return -1;
  const std::string sparse_name = map_text.empty() ? "" : sparse_header_name(member.name);
  HeaderFields fields;
  fields.name = map_text.empty() ? std::string_view(member.name) : std::string_view(sparse_name);
  fields.type = type_of(member.kind);
  fields.mode = member.mode;
  fields.size = map_text.size() + tar_data_size(member);
  fields.mtime = member.mtime;
  fields.link = member.link;
  write_header(fields, block);
  return 0;
}

int append_global_header(const std::string& records, std::string* out) {
  if (records.size() > kMaxOctalSize) return -1;
  HeaderFields fields;
  fields.name = kGlobalHeaderName;
  fields.type = tar::kTypePaxGlobal;
  fields.mode = kPaxHeaderMode;
  fields.size = records.size();
  unsigned char block[tar::kBlockSize];
  write_header(fields, block);
  out->append(reinterpret_cast<const char*>(block), sizeof block);
  out->append(records);
  out->append(tar::block_padding(records.size()), '\0');
  return 0;
}

int append_tar_headers(const TarMember& member, std::string* out) {
  unsigned char block[tar::kBlockSize];
  if (make_tar_header(member, block) != 0) return -1;
  const std::string map_text = sparse_map_text(member);
  const std::uint64_t stored = map_text.size() + tar_data_size(member);

  std::string records;
  // The name the header holds: a sparse file's placeholder, whose real name is a record of its own.
  const std::string header_name = map_text.empty() ? member.name : sparse_header_name(member.name);
  if (header_name.size() > tar::kMaxNameLength) {
    records += tar::format_pax_record(tar::kPaxPath, header_name);
  }
  if (member.link.size() > tar::kMaxNameLength) {
    records += tar::format_pax_record(tar::kPaxLinkPath, member.link);
  }
  if (stored > kMaxOctalSize) {
    records += tar::format_pax_record(tar::kPaxSize, std::to_string(stored));
  }
  if (!map_text.empty()) {
    records += tar::format_pax_record(tar::kPaxGnuSparseMajor, kSparseMajor);
    records += tar::format_pax_record(tar::kPaxGnuSparseMinor, kSparseMinor);
    records += tar::format_pax_record(tar::kPaxGnuSparseName, member.name);
    records += tar::format_pax_record(tar::kPaxGnuSparseRealSize, std::to_string(member.size));
  }
  if (!records.empty()) {
    const std::string name = pax_header_name(member.name);
    HeaderFields fields;
    fields.name = name;
    fields.type = tar::kTypePaxHeader;
    fields.mode = kPaxHeaderMode;
    fields.size = records.size();
    fields.mtime = member.mtime;
    unsigned char pax_block[tar::kBlockSize];
    write_header(fields, pax_block);
    out->append(reinterpret_cast<const char*>(pax_block), sizeof pax_block);
    out->append(records);
    out->append(tar::block_padding(records.size()), '\0');
  }
  out->append(reinterpret_cast<const char*>(block), sizeof block);
  out->append(map_text);
  return 0;
}
