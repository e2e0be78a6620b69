// tar_reader.cc -- the tar format's one reader: headers merged with their extension members, and
// data, handed to a sink as they come.
// SPDX-License-Identifier: MIT
//
// Implementation details: the reader is a state machine over the archive's bytes, which may come
// in pieces of any size. Blocks that must be seen whole (headers, the extension blocks of an old
// GNU sparse header, the blocks of a format 1.0 sparse map) are gathered in a block buffer when a
// piece does not hold them; member data go to the sink straight from the caller's bytes. The data
// of an extension member are gathered whole (at most kMaxExtensionSize) and decoded when they end;
// what they say waits for the next member that is not an extension member. A sparse member is
// handed on only once its whole map is read and checked against its stored data and real size,
// so that a sink never sees a member whose data would not add up; the maps' four forms and the
// walk through a sparse file are tar_sparse.h's.
#include "untar/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "untar/tar_sparse.h"

namespace {

// An extension member's data are held in memory until the member they describe comes: more than
// this stops the archive rather than the machine.
constexpr std::uint64_t kMaxExtensionSize = std::uint64_t{1} << 20;

static_assert(tar::kMaxSparseMapBytes == kMaxExtensionSize,
              "a sparse map is bounded as an extension member is: the lines say 1 MiB for both");

// The mode bits a member keeps: permissions, set-ID and sticky bits.
constexpr unsigned kModeBits = 07777;

const char* field_text(const unsigned char* block, tar::Field field) {
  return reinterpret_cast<const char*>(block + field.offset);
}

// A text field up to its first NUL, all of it when it has none.
std::string_view field_view(const unsigned char* block, tar::Field field) {
  const char* text = field_text(block, field);
  return std::string_view(text, strnlen(text, field.size));
}

bool has_magic(const unsigned char* block, const char* magic, std::size_t size) {
  return std::memcmp(block + tar::kMagic.offset, magic, size) == 0;
}

// The records that path, size and time come from, in a global or a per-member pax header. An
// empty value is kept: it cancels a global record and leaves the header's own field in force.
struct PaxFields {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::string> size;
  std::optional<std::string> mtime;

  // The value that applies: this header's, else `global`'s; none when it is missing or empty.
  std::optional<std::string_view> Pick(std::optional<std::string> PaxFields::*field,
                                       const PaxFields& global) const {
    const std::optional<std::string>& own = this->*field;
    const std::optional<std::string>& chosen = own ? own : global.*field;
    if (!chosen || chosen->empty()) return std::nullopt;
    return std::string_view(*chosen);
  }
};

}  // namespace

struct TarReader::Impl {
  enum class Phase {
    kHeader,          // the next block is a header
    kExtension,       // an extension member's data: gathered into `extension`
    kOldSparseBlock,  // the next block is an extension block of an old GNU sparse header
    kSparseMapBlock,  // the next block holds more of a format 1.0 sparse map
    kData,            // a member's data: handed on (a file's) or skipped
    kFill,            // zero fill to the end of a block
  };

  explicit Impl(TarReader* owner) : reader(owner) {}

  TarReader* const reader;
  Phase phase = Phase::kHeader;
  unsigned char block[tar::kBlockSize] = {};  // a block that arrives in pieces
  std::size_t block_fill = 0;                 // bytes of `block` filled
  std::uint64_t offset = 0;                   // archive bytes read, but for those of `block`
  std::uint64_t left = 0;        // bytes of the current kExtension, kData or kFill phase
  std::uint64_t fill_after = 0;  // fill after the current kExtension or kData phase
  bool member_open = false;      // a member was handed on and its MemberEnd is due

  // What extension members said since the last member, and where the first of them began.
  bool pending = false;
  std::uint64_t first_offset = 0;
  char extension_type = 0;
  std::string extension;  // the current extension member's data
  PaxFields global;
  PaxFields local;
  tar::PaxSparseRecords sparse_records;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;

  // The member being read, once its header is.
  ArchiveMember member;
  std::string name;
  std::string link;
  std::uint64_t stored = 0;     // data bytes the archive stores for it (with a 1.0 map)
  tar::SparseMap map;           // a sparse file's segments, in file order
  std::uint64_t map_bytes = 0;  // archive bytes its map took so far
  tar::SparseMapText map_text;  // a format 1.0 map as it is read
  tar::SparseWalk walk;         // a sparse file's data as they are handed on

  void Fail(std::string error) {
    reader->state_ = State::kFailed;
    reader->error_ = std::move(error);
  }

  // "member <name>", or its number when the name is empty.
  std::string Named() const {
    return name.empty() ? "member " + std::to_string(reader->members_ + 1) + " of the tar archive"
                        : "member " + name;
  }

  void Block(const unsigned char* data);
  void Header(const unsigned char* header);
  void BeginExtension(const unsigned char* header, char type);
  void EndExtension();
  void TakePaxRecords(bool global_header);
  void BeginMember(const unsigned char* header, char type);
  bool ReadPaxSparse(const tar::PaxSparseRecords& records);
  bool ReadOldSparseEntries(const unsigned char* entries, std::size_t count);
  void OldSparseBlock(const unsigned char* data);
  void SparseMapBlock(const unsigned char* data);
  bool CheckMap(std::uint64_t data_size);
  void HandOn();
  void Deliver(const unsigned char* data, std::size_t size);
  void EndData();
  void EndMember();
  bool AtBoundary() const { return phase == Phase::kHeader && block_fill == 0 && !pending; }
};

void TarReader::Impl::Block(const unsigned char* data) {
  switch (phase) {
    case Phase::kOldSparseBlock:
      return OldSparseBlock(data);
    case Phase::kSparseMapBlock:
      return SparseMapBlock(data);
    default:
      return Header(data);
  }
}

void TarReader::Impl::Header(const unsigned char* header) {
  if (tar::is_zero_block(header)) {
    reader->state_ = State::kEnded;
    reader->end_ = offset + tar::kBlockSize;
    reader->end_block_read_ = true;
    return;
  }
  if (tar::verify_checksum(header) == 0) {
    return Fail("member " + std::to_string(reader->members_ + 1) +
                " of the tar archive has a bad header checksum");
  }
  if (!pending) first_offset = offset;
  const char type = static_cast<char>(header[tar::kTypeFlag.offset]);
  switch (type) {
    case tar::kTypeGnuLongName:
    case tar::kTypeGnuLongLink:
    case tar::kTypePaxHeader:
    case tar::kTypePaxSolaris:
    case tar::kTypePaxGlobal:
      return BeginExtension(header, type);
    default:
      return BeginMember(header, type);
  }
}

void TarReader::Impl::BeginExtension(const unsigned char* header, char type) {
  pending = true;
  std::int64_t size = 0;
  const bool read =
      tar::parse_numeric(header + tar::kSize.offset, tar::kSize.size, &size) && size >= 0;
  if (!read || static_cast<std::uint64_t>(size) > kMaxExtensionSize) {
    const char* what = type == tar::kTypeGnuLongName   ? "a GNU long name"
                       : type == tar::kTypeGnuLongLink ? "a GNU long link name"
                       : type == tar::kTypePaxGlobal   ? "a pax global header"
                                                       : "a pax header";
    return Fail("member " + std::to_string(reader->members_ + 1) + " of the tar archive has " +
                what + " of " + (read ? std::to_string(size) : std::string("unreadably many")) +
                " bytes; the launcher reads those of up to 1 MiB");
  }
  extension_type = type;
  extension.clear();
  extension.reserve(static_cast<std::size_t>(size));
  left = static_cast<std::uint64_t>(size);
  fill_after = tar::block_padding(left);
  phase = Phase::kExtension;
  if (left == 0) EndExtension();
}

void TarReader::Impl::EndExtension() {
  phase = fill_after > 0 ? Phase::kFill : Phase::kHeader;
  left = fill_after;
  fill_after = 0;
  switch (extension_type) {
    case tar::kTypeGnuLongName:
    case tar::kTypeGnuLongLink: {
      // The name ends at its first NUL; GNU tar writes one after it.
      std::string text = extension.substr(0, extension.find('\0'));
      (extension_type == tar::kTypeGnuLongName ? long_name : long_link) = std::move(text);
      break;
    }
    default:
      TakePaxRecords(extension_type == tar::kTypePaxGlobal);
      break;
  }
  extension.clear();
}

void TarReader::Impl::TakePaxRecords(bool global_header) {
  const std::string bad = "member " + std::to_string(reader->members_ + 1) +
                          " of the tar archive has a bad pax " +
                          (global_header ? "global header" : "header") + ": ";
  PaxFields& fields = global_header ? global : local;
  if (!global_header) {
    // Of pax headers one after another, the last describes the member, as in GNU tar, bsdtar and
    // Go's reader: what an earlier one said is dropped.
    local = PaxFields();
    sparse_records = tar::PaxSparseRecords();
    sparse_records.BeginHeader();
  }
  std::string_view data = extension;
  while (!data.empty()) {
    tar::PaxRecord record;
    if (std::string error = tar::parse_pax_record(&data, &record); !error.empty()) {
      return Fail(bad + error);
    }
    const std::string_view key = record.key;
    const std::string_view value = record.value;
    const auto shown = [&] { return "\"" + std::string(key) + "=" + std::string(value) + "\""; };
    std::optional<std::string>* field = nullptr;
    if (key == tar::kPaxPath) {
      field = &fields.path;
    } else if (key == tar::kPaxLinkPath) {
      field = &fields.linkpath;
    } else if (key == tar::kPaxSize) {
      if (!value.empty() && !tar::parse_pax_decimal(value))
        return Fail(bad + shown() + " is not a size");
      field = &fields.size;
    } else if (key == tar::kPaxMtime) {
      if (!value.empty() && !tar::parse_pax_time(value))
        return Fail(bad + shown() + " is not a time");
      field = &fields.mtime;
    }
    if (field != nullptr) {
      // A NUL would cut the name short in every call that takes it.
      if (value.find('\0') != std::string_view::npos) {
        return Fail(bad + "the record \"" + std::string(key) + "\" holds a NUL");
      }
      if (global_header && value.empty()) {
        field->reset();  // an empty global record cancels the earlier one
      } else {
        *field = std::string(value);
      }
      continue;
    }
    // A sparse map describes one file's data: global records of it mean nothing.
    if (global_header) continue;
    if (const std::string why = sparse_records.Take(key, value); !why.empty()) {
      std::string line = bad + shown();
      return Fail(line.append(" ").append(why));
    }
  }
}

void TarReader::Impl::BeginMember(const unsigned char* header, char type) {
  // The name and link as every extension before says; then those extensions are used up.
  const bool ustar = has_magic(header, tar::kMagicUstar, sizeof tar::kMagicUstar);
  const bool gnu = has_magic(header, tar::kMagicGnu, sizeof tar::kMagicGnu);
  if (const auto path = local.Pick(&PaxFields::path, global)) {
    name.assign(*path);
  } else if (long_name) {
    name = *long_name;
  } else {
    const std::string_view prefix = field_view(header, tar::kPrefix);
    name.clear();
    if (ustar && !prefix.empty()) name.append(prefix).append("/");
    name.append(field_view(header, tar::kName));
  }
  if (const auto path = local.Pick(&PaxFields::linkpath, global)) {
    link.assign(*path);
  } else if (long_link) {
    link = *long_link;
  } else {
    link.assign(field_view(header, tar::kLinkName));
  }
  const PaxFields fields = std::move(local);
  const tar::PaxSparseRecords sparse = std::move(sparse_records);
  local = PaxFields();
  sparse_records = tar::PaxSparseRecords();
  long_name.reset();
  long_link.reset();
  pending = false;

  member = ArchiveMember();
  member.type = type;
  member.number = reader->members_ + 1;
  member.offset = first_offset;
  member.mode =
      static_cast<unsigned>(tar::parse_octal(field_text(header, tar::kMode), tar::kMode.size)) &
      kModeBits;
  if (const auto mtime = fields.Pick(&PaxFields::mtime, global)) {
    const tar::PaxTime time = *tar::parse_pax_time(*mtime);  // checked when the record was read
    member.mtime = time.seconds;
    member.mtime_nsec = time.nanoseconds;
  } else if (!tar::parse_numeric(header + tar::kMtime.offset, tar::kMtime.size, &member.mtime)) {
    return Fail(Named() + ": its modification time does not fit 64 bits");
  }
  std::int64_t size = 0;
  if (const auto pax_size = fields.Pick(&PaxFields::size, global)) {
    size = static_cast<std::int64_t>(*tar::parse_pax_decimal(*pax_size));  // checked when read
  } else if (!tar::parse_numeric(header + tar::kSize.offset, tar::kSize.size, &size)) {
    return Fail(Named() + ": its size does not fit 64 bits");
  }
  if (size < 0) return Fail(Named() + ": its size is negative");
  // The size is judged whole, 64 bits of it: any file that a file system holds.
  stored = static_cast<std::uint64_t>(size);
  // Archives older than POSIX marked a folder by the "/" that ends its name.
  const bool old_folder = type == tar::kTypeRegularOld && !name.empty() && name.back() == '/';
  switch (old_folder ? tar::kTypeDirectory : type) {
    case tar::kTypeDirectory:
      member.kind = ArchiveMember::Kind::kFolder;
      stored = 0;  // no data blocks follow a folder, whatever its size field says
      break;
    case tar::kTypeGnuDumpDir:
      member.kind = ArchiveMember::Kind::kFolder;  // its data, the dump's listing, are skipped
      break;
    case tar::kTypeSymlink:
    case tar::kTypeHardLink:
    case tar::kTypeCharDevice:
    case tar::kTypeBlockDevice:
    case tar::kTypeFifo:
      // Header-only types: no data blocks follow, whatever the size field says (a writer that
      // put a hard link's file size there), as GNU tar, bsdtar and Go's reader read them.
      member.kind = type == tar::kTypeSymlink    ? ArchiveMember::Kind::kSymlink
                    : type == tar::kTypeHardLink ? ArchiveMember::Kind::kHardLink
                                                 : ArchiveMember::Kind::kOther;
      stored = 0;
      break;
    case tar::kTypeGnuVolumeLabel:
    case tar::kTypeGnuMultiVolume:
      // Nothing to make: the archive's name on its medium, or the rest of a file begun in
      // another volume. Its data are skipped.
      member.kind = ArchiveMember::Kind::kOther;
      break;
    default:
      // A regular file: "0", NUL, "7", GNU's old sparse type, and every type that no tool here
      // defines, as POSIX has readers take it and as GNU tar and bsdtar do.
      member.kind = ArchiveMember::Kind::kFile;
      break;
  }
  if (member.kind != ArchiveMember::Kind::kSymlink &&
      member.kind != ArchiveMember::Kind::kHardLink) {
    link.clear();
  }
  member.size = member.kind == ArchiveMember::Kind::kFile ? stored : 0;
  map.clear();
  map_bytes = 0;

  if (type == tar::kTypeGnuSparse) {
    // Those bytes are the POSIX prefix in any other header.
    if (!gnu) return Fail(Named() + ": an old GNU sparse file without GNU's header magic");
    member.sparse = true;
    std::int64_t real_size = 0;
    if (!tar::parse_numeric(header + tar::kGnuRealSize.offset, tar::kGnuRealSize.size,
                            &real_size) ||
        real_size < 0) {
      return Fail(Named() + ": its sparse file size is not readable");
    }
    member.size = static_cast<std::uint64_t>(real_size);
    if (!ReadOldSparseEntries(header + tar::kGnuSparse.offset, tar::kGnuSparseHeaderEntries)) {
      return;
    }
    if (header[tar::kGnuIsExtended.offset] != 0) {
      phase = Phase::kOldSparseBlock;
      return;
    }
    if (!CheckMap(stored)) return;
    return HandOn();
  }
  if (member.kind == ArchiveMember::Kind::kFile && sparse.Any()) {
    member.sparse = true;
    if (!ReadPaxSparse(sparse)) return;
    if (phase == Phase::kSparseMapBlock) return;  // format 1.0: the map comes with the data
    if (!CheckMap(stored)) return;
  }
  HandOn();
}

// Takes a pax-described sparse file's name, map and real size from `records`. Format 1.0 leaves
// its map to be read from the data (phase kSparseMapBlock).
bool TarReader::Impl::ReadPaxSparse(const tar::PaxSparseRecords& records) {
  tar::PaxSparseFile file;
  const std::string why = file.Read(records);
  if (file.name) name = *file.name;
  if (!why.empty()) {
    Fail(Named() + ": " + why);
    return false;
  }
  member.size = file.real_size;
  if (file.map_in_data) {
    if (stored < tar::kBlockSize) {
      Fail(Named() + ": its sparse map runs past its data");
      return false;
    }
    map_text = tar::SparseMapText();
    phase = Phase::kSparseMapBlock;
    return true;
  }
  map = std::move(file.map);
  return true;
}

bool TarReader::Impl::ReadOldSparseEntries(const unsigned char* entries, std::size_t count) {
  if (std::string why = tar::read_old_sparse_entries(entries, count, &map); !why.empty()) {
    Fail(Named() + ": " + why);
    return false;
  }
  return true;
}

void TarReader::Impl::OldSparseBlock(const unsigned char* data) {
  map_bytes += tar::kBlockSize;
  if (map_bytes > tar::kMaxSparseMapBytes) {
    return Fail(Named() + ": its sparse map is larger than the 1 MiB the launcher reads");
  }
  if (!ReadOldSparseEntries(data + tar::kSparseExtEntries.offset, tar::kSparseExtBlockEntries)) {
    return;
  }
  if (data[tar::kSparseExtIsExtended.offset] != 0) return;  // another block follows
  if (!CheckMap(stored)) return;
  HandOn();
}

void TarReader::Impl::SparseMapBlock(const unsigned char* data) {
  map_bytes += tar::kBlockSize;
  if (map_bytes > tar::kMaxSparseMapBytes) {
    return Fail(Named() + ": its sparse map is larger than the 1 MiB the launcher reads");
  }
  if (std::string why = map_text.Block(data); !why.empty()) return Fail(Named() + ": " + why);
  stored -= tar::kBlockSize;  // the map's blocks count in the stored size
  if (!map_text.Complete()) {
    if (stored < tar::kBlockSize) return Fail(Named() + ": its sparse map runs past its data");
    return;
  }
  map_text.TakeMap(&map);
  if (!CheckMap(stored)) return;
  HandOn();
}

bool TarReader::Impl::CheckMap(std::uint64_t data_size) {
  if (std::string why = tar::check_sparse_map(map, member.size, data_size); !why.empty()) {
    Fail(Named() + ": " + why);
    return false;
  }
  return true;
}

void TarReader::Impl::HandOn() {
  member.name = name;
  member.link = link;
  member.number = ++reader->members_;
  walk.Start(&map);
  member_open = true;
  reader->sink_->Member(member);
  // A format 1.0 map's blocks are behind: the fill that is left follows the file's data.
  left = stored;
  fill_after = tar::block_padding(stored);
  if (left > 0) {
    phase = Phase::kData;
  } else {
    EndData();
  }
}

void TarReader::Impl::Deliver(const unsigned char* data, std::size_t size) {
  if (member.kind != ArchiveMember::Kind::kFile) return;  // skipped
  if (!member.sparse) return reader->sink_->Data(data, size);
  ArchiveSink* sink = reader->sink_;
  walk.Take(
      data, size, [sink](std::uint64_t hole) { sink->Hole(hole); },
      [sink](const unsigned char* piece, std::size_t n) { sink->Data(piece, n); });
}

void TarReader::Impl::EndData() {
  left = fill_after;
  fill_after = 0;
  if (left > 0) {
    phase = Phase::kFill;
  } else {
    EndMember();
  }
}

void TarReader::Impl::EndMember() {
  phase = Phase::kHeader;
  if (!member_open) return;  // the fill of an extension member
  member_open = false;
  if (member.sparse && walk.position() < member.size) {
    reader->sink_->Hole(member.size - walk.position());
  }
  reader->sink_->MemberEnd();
}

TarReader::TarReader(ArchiveSink* sink) : sink_(sink), impl_(std::make_unique<Impl>(this)) {}

TarReader::~TarReader() = default;

bool TarReader::AtMemberBoundary() const {
  if (state_ == State::kEnded) return after_end_ == 0;
  return state_ == State::kReading && impl_->AtBoundary();
}

TarReader::State TarReader::Feed(const unsigned char* data, std::size_t size) {
  Impl& s = *impl_;
  while (size > 0 && state_ == State::kReading) {
    const auto take = [&](std::uint64_t most) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, most));
      s.offset += n;
      s.left -= n;
      data += n;
      size -= n;
      return n;
    };
    switch (s.phase) {
      case Impl::Phase::kData: {
        const unsigned char* piece = data;
        const std::size_t n = take(s.left);
        s.Deliver(piece, n);
        if (s.left == 0) s.EndData();
        continue;
      }
      case Impl::Phase::kExtension: {
        const char* piece = reinterpret_cast<const char*>(data);
        s.extension.append(piece, take(s.left));
        if (s.left == 0) s.EndExtension();
        continue;
      }
      case Impl::Phase::kFill:
        take(s.left);
        if (s.left == 0) s.EndMember();
        continue;
      default:
        break;
    }
    // A block: straight from the caller's bytes when they hold it whole, else gathered.
    if (s.block_fill == 0 && size >= tar::kBlockSize) {
      s.Block(data);
      s.offset += tar::kBlockSize;
      data += tar::kBlockSize;
      size -= tar::kBlockSize;
      continue;
    }
    const std::size_t n = std::min(size, tar::kBlockSize - s.block_fill);
    std::memcpy(s.block + s.block_fill, data, n);
    s.block_fill += n;
    data += n;
    size -= n;
    if (s.block_fill == tar::kBlockSize) {
      s.block_fill = 0;
      s.Block(s.block);  // it starts at s.offset: its pieces were not counted yet
      s.offset += tar::kBlockSize;
    }
  }
  if (state_ == State::kEnded) {
    after_end_ += size;
    nonzero_after_end_ += static_cast<std::uint64_t>(
        std::count_if(data, data + size, [](unsigned char byte) { return byte != 0; }));
  }
  return state_;
}

bool TarReader::InFileData(std::uint64_t* position, std::uint64_t* left) const {
  const Impl& s = *impl_;
  if (state_ != State::kReading || s.phase != Impl::Phase::kData ||
      s.member.kind != ArchiveMember::Kind::kFile || s.member.sparse) {
    return false;
  }
  *position = s.stored - s.left;
  *left = s.left;
  return true;
}

bool TarReader::Pass(std::uint64_t size) {
  std::uint64_t position = 0;
  std::uint64_t left = 0;
  if (size == 0 || !InFileData(&position, &left) || size > left) return false;
  Impl& s = *impl_;
  s.offset += size;
  s.left -= size;
  sink_->Passed(size);
  if (s.left == 0) s.EndData();
  return true;
}

TarReader::State TarReader::Finish() {
  if (state_ != State::kReading) return state_;
  Impl& s = *impl_;
  if (s.offset == 0) {
    s.Fail("the tar archive is empty");
  } else if (s.AtBoundary()) {
    // The archive ends cleanly after a member: complete, end blocks or not, as GNU tar, bsdtar
    // and Go's reader take it. (After extension members it is cut short inside the member that
    // they begin.)
    state_ = State::kEnded;
    end_ = s.offset;
  } else if (s.member_open || s.phase == Impl::Phase::kOldSparseBlock ||
             s.phase == Impl::Phase::kSparseMapBlock) {
    s.Fail("the tar archive is cut short inside member " +
           (s.name.empty() ? std::to_string(s.member.number) : s.name));
  } else {
    s.Fail("the tar archive is cut short inside the header of member " +
           std::to_string(members_ + 1));
  }
  return state_;
}
