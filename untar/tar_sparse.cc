// tar_sparse.cc -- GNU's sparse files in tar: the four forms of their maps, read and checked.
// SPDX-License-Identifier: MIT
#include "untar/tar_sparse.h"

#include <limits>

#include "untar/tar_format.h"

namespace tar {

namespace {

// Turns the GNU encodings of a sparse file's map into one SparseMap, with an empty string meaning
// success and other text the reason for failure. Pax records are gathered by
// PaxSparseRecords::Take and interpreted together by PaxSparseFile::Read. For format 1.0, Read
// only sets map_in_data; the map then comes from SparseMapText, fed through Block until Complete
// and emptied by TakeMap. These parsers do not compare segments with each other or with the file's
// size: check_sparse_map does, and SparseWalk depends on it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bounds each number of a format 1.0 map at 2^63 - 1, so that adding an offset and a size cannot
// wrap 64 bits.
constexpr std::uint64_t kLargestNumber = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::string read_old_sparse_entries(const unsigned char* entries, std::size_t count,
                                    SparseMap* map) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = entries + i * kSparseEntrySize;
    if (entry[kSparseEntryOffset.offset] == 0) break;  // the map ends here, as in GNU tar
    std::int64_t offset = 0;
    std::int64_t size = 0;
    // Both fields are parsed as signed, so a negative value must be refused before the casts below
    // turn it into a huge unsigned one. Entries appended before a bad one stay in the map.
    if (!parse_numeric(entry + kSparseEntryOffset.offset, kSparseEntryOffset.size, &offset) ||
        !parse_numeric(entry + kSparseEntryNumBytes.offset, kSparseEntryNumBytes.size, &size) ||
        offset < 0 || size < 0) {
      return "its sparse map is not readable";
    }
    map->push_back(
        SparseSegment{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size)});
  }
  return std::string();
}

std::string PaxSparseRecords::Take(std::string_view key, std::string_view value) {
  if (key == kPaxGnuSparseOffset || key == kPaxGnuSparseNumBytes) {
    const bool is_offset = key == kPaxGnuSparseOffset;
    const std::optional<std::uint64_t> number = parse_pax_decimal(value);
    if (!number) return "is not a number";
    // Offsets and sizes must alternate: this refuses an offset while a pair is open and a size
    // while none is. It also guarantees that pairs_ has a last element when a size is stored.
    if (is_offset == pair_open_) return "is out of order";
    if (is_offset) {
      // Clearing waits for the header's first offset, so a header without offset records leaves
      // the earlier pairs in place.
      if (!pairs_begun_) pairs_.clear();
      pairs_begun_ = true;
      pairs_.push_back(SparseSegment{*number, 0});
    } else {
      pairs_.back().size = *number;
    }
    pair_open_ = is_offset;
    return std::string();
  }
  std::optional<std::string>* field = key == kPaxGnuSparseMajor       ? &major_
                                      : key == kPaxGnuSparseMinor     ? &minor_
                                      : key == kPaxGnuSparseName      ? &name_
                                      : key == kPaxGnuSparseSize      ? &size_
                                      : key == kPaxGnuSparseRealSize  ? &realsize_
                                      : key == kPaxGnuSparseNumBlocks ? &numblocks_
                                      : key == kPaxGnuSparseMap       ? &map_
                                                                      : nullptr;
  // A repeated key overwrites the earlier value. The text is kept unparsed until Read, which knows
  // the format.
  if (field != nullptr) *field = std::string(value);
  return std::string();
}

std::string PaxSparseFile::Read(const PaxSparseRecords& records) {
  const std::string major = records.major_.value_or("");
  const std::string minor = records.minor_.value_or("");
  // An absent version record reads as empty, so formats without one pass the check below; a lone
  // major or minor does not.
  map_in_data = major == "1" && minor == "0";
  if (!map_in_data && (!major.empty() || !minor.empty()) &&
      !(major == "0" && (minor == "0" || minor == "1"))) {
    return "GNU sparse format " + major + "." + minor + ", which the launcher does not read";
  }
  // The real name replaces the placeholder ("GNUSparseFile.<pid>/<name>") in the header.
  if (records.name_ && !records.name_->empty()) name = *records.name_;
  // Either size record can serve when the other is absent; the format decides only which one wins
  // when both are present.
  const std::optional<std::string>& size_text =
      map_in_data ? (records.realsize_ ? records.realsize_ : records.size_)
                  : (records.size_ ? records.size_ : records.realsize_);
  const std::optional<std::uint64_t> size =
      size_text ? parse_pax_decimal(*size_text) : std::nullopt;
  if (!size) return "a sparse file without a readable size";
  real_size = *size;
  if (map_in_data) return std::string();  // the map comes with the data
  if (records.pair_open_) return "its sparse map has an offset without a size";
  // Offset and size pairs take precedence over a map record. With neither, the map stays empty.
  if (!records.pairs_.empty()) {
    map = records.pairs_;
  } else if (records.map_) {
    // "offset,size,offset,size...": an even count of numbers.
    std::string_view text = *records.map_;
    std::vector<std::uint64_t> numbers;
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      const std::optional<std::uint64_t> value = parse_pax_decimal(text.substr(0, comma));
      // The second test catches a trailing comma, which would otherwise vanish when the prefix is
      // removed: "0,512," is refused, while "0,512,4096,100" gives two segments.
      if (!value || (comma != std::string_view::npos && comma + 1 == text.size())) {
        return "its sparse map is not a list of numbers";
      }
      numbers.push_back(*value);
      text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    if (numbers.size() % 2 != 0) return "its sparse map has an offset without a size";
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
      map.push_back(SparseSegment{numbers[i], numbers[i + 1]});
    }
  }
  if (records.numblocks_) {
    const std::optional<std::uint64_t> count = parse_pax_decimal(*records.numblocks_);
    if (!count || *count != map.size()) {
      return "its sparse map has " + std::to_string(map.size()) + " entries, not the " +
             *records.numblocks_ + " its record says";
    }
  }
  return std::string();
}

std::string SparseMapText::Block(const unsigned char* block) {
  // The number in progress lives in members because a block may end in the middle of its digits.
  // The loop stops as soon as the map is complete, so the fill is not parsed.
  for (std::size_t i = 0; i < kBlockSize && !Complete(); ++i) {
    const char c = static_cast<char>(block[i]);
    if (is_digit(c)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Testing before multiplying avoids overflow: after 922337203685477580 a digit 7 gives
      // exactly the limit, while an 8 is refused.
      if (number_ > (kLargestNumber - digit) / 10) return "its sparse map holds a number too large";
      number_ = number_ * 10 + digit;
      in_number_ = true;
    } else if (c == '\n' && in_number_) {
      // A count that could not fit the map's room is refused before it is used.
      if (numbers_.empty() && number_ > kMaxSparseMapBytes) {
        return "its sparse map is larger than the 1 MiB the launcher reads";
      }
      numbers_.push_back(number_);
      number_ = 0;
      in_number_ = false;
    } else {
      return "its sparse map is not a list of numbers";
    }
  }
  return std::string();
}

void SparseMapText::TakeMap(SparseMap* map) {
  // Index 0 holds the count of pairs, so segments start at 1: the numbers 2, 0, 512, 4096, 100
  // become {0, 512} and {4096, 100}.
  for (std::size_t i = 1; i + 1 < numbers_.size(); i += 2) {
    map->push_back(SparseSegment{numbers_[i], numbers_[i + 1]});
  }
  numbers_.clear();
  number_ = 0;
  in_number_ = false;
}

std::string format_sparse_map(const SparseMap& map) {
  std::string text = std::to_string(map.size()) + "\n";
  for (const SparseSegment& segment : map) {
    text += std::to_string(segment.offset) + "\n" + std::to_string(segment.size) + "\n";
  }
  // The fill is part of the stored data: the 17 characters of "2\n0\n512\n4096\n100\n" get 495
  // NULs to make a 512-byte block.
  text.append(block_padding(text.size()), '\0');
  return text;
}

std::string check_sparse_map(const SparseMap& map, std::uint64_t real_size, std::uint64_t stored) {
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  for (const SparseSegment& segment : map) {
    if (segment.offset < end) return "its sparse map is out of order";
    // The size is compared first so that the subtraction cannot wrap below zero.
    if (segment.size > real_size || segment.offset > real_size - segment.size) {
      return "its sparse map runs past the file's size of " + std::to_string(real_size) + " bytes";
    }
    end = segment.offset + segment.size;
    total += segment.size;  // each below the real size, which is below 2^63: no overflow
  }
  // With a real size of 5000, segments {0, 512} and {4096, 100} need exactly 612 stored bytes; the
  // hole at the file's end needs no entry.
  if (total != stored) {
    return "its sparse map holds " + std::to_string(total) +
           " bytes of data, but the archive stores " + std::to_string(stored);
  }
  return std::string();
}

}  // namespace tar
