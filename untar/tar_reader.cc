// tar_reader.cc -- the tar format's one reader: headers and data handed to a sink as they come.
// SPDX-License-Identifier: MIT
#include "untar/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Sizes are held as signed 32-bit counts.
constexpr std::uint64_t kMaxEntrySize = std::numeric_limits<std::int32_t>::max();

const char* field_text(const unsigned char* header, tar::Field field) {
  return reinterpret_cast<const char*>(header + field.offset);
}

std::string_view field_view(const unsigned char* header, tar::Field field, std::size_t max) {
  const char* text = field_text(header, field);
  return std::string_view(text, strnlen(text, max));
}

}  // namespace

std::uint64_t parse_octal_wide(const char* text, std::size_t width) {
  return tar::parse_octal(text, width);
}

HeaderFault read_header(const unsigned char* block, ArchiveMember* member) {
  // The name ends at the first NUL among the first 99 bytes; the 100th byte is never part of it.
  member->name = field_view(block, tar::kName, tar::kMaxNameLength);
  member->name_cut = member->name.size() == tar::kMaxNameLength &&
                     block[tar::kName.offset + tar::kMaxNameLength] != 0;
  member->prefix = field_view(block, tar::kPrefix, tar::kPrefix.size);
  member->type = static_cast<char>(block[tar::kTypeFlag.offset]);
  if (tar::verify_checksum(block) == 0) return HeaderFault::kChecksum;
  // The size is judged by its digits, since a 32-bit wrap would turn 4 GiB into 0 and read the
  // rest of the archive out of step.
  if ((block[tar::kSize.offset] & tar::kBase256Flag) != 0) return HeaderFault::kBase256;
  const std::uint64_t size = parse_octal_wide(field_text(block, tar::kSize), tar::kSize.size);
  if (size > kMaxEntrySize) return HeaderFault::kTooLarge;
  member->size = static_cast<std::uint32_t>(size);
  member->mode = static_cast<int>(
      static_cast<std::uint32_t>(tar::parse_octal(field_text(block, tar::kMode), tar::kMode.size)));
  if (member->type == tar::kTypeRegular || member->type == tar::kTypeRegularOld) {
    member->kind = ArchiveMember::Kind::kFile;
    member->data = size;
  } else if (member->type == tar::kTypeDirectory) {
    member->kind = ArchiveMember::Kind::kFolder;
    member->data = 0;  // no data blocks follow a folder, whatever its size field says
  } else {
    member->kind = ArchiveMember::Kind::kOther;
    member->data = size;
  }
  return HeaderFault::kNone;
}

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

void TarReader::Fail(std::string error) {
  state_ = State::kFailed;
  error_ = std::move(error);
}

void TarReader::Header(const unsigned char* block) {
  const std::uint64_t offset = offset_;
  if (tar::is_zero_block(block)) {
    state_ = State::kEnded;
    end_ = offset + tar::kBlockSize;
    return;
  }
  ArchiveMember member;
  const HeaderFault fault = read_header(block, &member);
  const std::string number = std::to_string(members_ + 1);
  const std::string named = "member " + std::string(member.name);
  switch (fault) {
    case HeaderFault::kNone:
      break;
    case HeaderFault::kChecksum:
      return Fail("member " + number + " of the tar archive has a bad header checksum");
    case HeaderFault::kBase256:
      return Fail(named + ": its size is in base-256, which the launcher does not read");
    case HeaderFault::kTooLarge:
      return Fail(named + ": " +
                  std::to_string(parse_octal_wide(
                      reinterpret_cast<const char*>(block + tar::kSize.offset), tar::kSize.size)) +
                  " bytes; the launcher unpacks members of less than 2 GiB");
  }
  member.number = ++members_;
  member.offset = offset;
  current_ = member.name;
  data_left_ = member.data;
  fill_left_ = tar::block_padding(member.data);
  sink_->Member(member);
  if (data_left_ == 0) sink_->MemberEnd();
}

TarReader::State TarReader::Feed(const unsigned char* data, std::size_t size) {
  while (size > 0 && state_ == State::kReading) {
    if (data_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_left_));
      sink_->Data(data, n);
      data_left_ -= n;
      offset_ += n;
      data += n;
      size -= n;
      if (data_left_ == 0 && fill_left_ == 0) sink_->MemberEnd();
      continue;
    }
    if (fill_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, fill_left_));
      fill_left_ -= n;
      offset_ += n;
      data += n;
      size -= n;
      if (fill_left_ == 0) sink_->MemberEnd();
      continue;
    }
    // A header: straight from the caller's bytes when they hold it whole, else gathered.
    if (fill_ == 0 && size >= tar::kBlockSize) {
      Header(data);
      offset_ += tar::kBlockSize;
      data += tar::kBlockSize;
      size -= tar::kBlockSize;
      continue;
    }
    const std::size_t n = std::min(size, tar::kBlockSize - fill_);
    std::memcpy(block_ + fill_, data, n);
    fill_ += n;
    data += n;
    size -= n;
    if (fill_ == tar::kBlockSize) {
      Header(block_);  // it starts at offset_: its pieces were not counted yet
      offset_ += tar::kBlockSize;
      fill_ = 0;
    }
  }
  if (state_ == State::kEnded) {
    after_end_ += size;
    nonzero_after_end_ += static_cast<std::uint64_t>(
        std::count_if(data, data + size, [](unsigned char byte) { return byte != 0; }));
  }
  return state_;
}

TarReader::State TarReader::Finish() {
  if (state_ != State::kReading) return state_;
  if (fill_ == 0 && data_left_ == 0 && fill_left_ == 0) {
    Fail(members_ == 0 && offset_ == 0 ? "the tar archive is empty"
                                       : "the tar archive has no end block");
  } else if (fill_ > 0) {
    Fail("the tar archive is cut short inside the header of member " +
         std::to_string(members_ + 1));
  } else {
    Fail("the tar archive is cut short inside member " + current_);
  }
  return state_;
}
