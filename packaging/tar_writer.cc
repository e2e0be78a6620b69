// tar_writer.cc -- header blocks of the bundle tar archive: plain ustar headers, and pax extended
// headers for the names and link targets that do not fit them.
// SPDX-License-Identifier: MIT
#include "packaging/tar_writer.h"

#include <algorithm>
#include <cstring>

namespace {

// The pax header's own mode, as GNU tar gives it.
constexpr unsigned kPaxHeaderMode = 0644;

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

bool fits(const TarMember& member) {
  return !member.name.empty() && member.size <= tar::kMaxMemberSize && member.mtime <= kMaxMtime;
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

int make_tar_header(const TarMember& member, unsigned char* block) {
  if (!fits(member)) return -1;
  HeaderFields fields;
  fields.name = member.name;
  fields.type = type_of(member.kind);
  fields.mode = member.mode;
  fields.size = member.kind == TarKind::kFile ? member.size : 0;
  fields.mtime = member.mtime;
  fields.link = member.link;
  write_header(fields, block);
  return 0;
}

int append_tar_headers(const TarMember& member, std::string* out) {
  unsigned char block[tar::kBlockSize];
  if (make_tar_header(member, block) != 0) return -1;

  std::string records;
  if (member.name.size() > tar::kMaxNameLength) {
    records += tar::format_pax_record(tar::kPaxPath, member.name);
  }
  if (member.link.size() > tar::kMaxNameLength) {
    records += tar::format_pax_record(tar::kPaxLinkPath, member.link);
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
  return 0;
}
