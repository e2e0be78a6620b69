// tar_format.cc -- the tar format's primitives: each field's parser beside its formatter.
// SPDX-License-Identifier: MIT
#include "untar/tar_format.h"

#include <algorithm>
#include <limits>

namespace tar {

namespace {

constexpr std::uint32_t kNanosecondsPerSecond = 1000000000;
constexpr std::size_t kNanosecondDigits = 9;
constexpr unsigned kOctalDigitBits = 3;
constexpr unsigned kByteBits = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_zero_block(const unsigned char* block) {
  return std::all_of(block, block + kBlockSize, [](unsigned char b) { return b == 0; });
}

std::uint64_t parse_octal(const char* text, std::size_t width) {
  const auto is_octal_digit = [](char c) { return c >= '0' && c <= '7'; };
  std::size_t i = 0;
  while (i < width && !is_octal_digit(text[i])) ++i;
  std::uint64_t value = 0;
  for (; i < width && is_octal_digit(text[i]); ++i) {
    value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

bool format_octal(unsigned char* field, std::size_t width, std::uint64_t value) {
  if (width == 0) return false;
  const std::size_t digits = width - 1;
  field[digits] = '\0';
  for (std::size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<unsigned char>('0' + (value & 7));
    value >>= kOctalDigitBits;
  }
  return value == 0;
}

bool parse_numeric(const unsigned char* field, std::size_t width, std::int64_t* value) {
  if (width == 0 || (field[0] & kBase256Flag) == 0) {
    *value = static_cast<std::int64_t>(parse_octal(reinterpret_cast<const char*>(field), width));
    return true;
  }
  // Two's complement over the field's bits after the flag: a negative number's bytes are read
  // inverted, then the result inverted back.
  const unsigned char invert = (field[0] & kBase256Negative) != 0 ? 0xff : 0;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < width; ++i) {
    unsigned char byte = field[i] ^ invert;
    if (i == 0) byte &= 0x7f;  // the flag itself is no digit
    if ((bits >> 56) != 0) return false;
    bits = bits << kByteBits | byte;
  }
  if ((bits >> 63) != 0) return false;
  *value = invert != 0 ? ~static_cast<std::int64_t>(bits) : static_cast<std::int64_t>(bits);
  return true;
}

bool format_numeric(unsigned char* field, std::size_t width, std::int64_t value) {
  if (width == 0) return false;
  // Octal where the digits fit, as every tar reads it.
  const std::size_t octal_bits = (width - 1) * kOctalDigitBits;
  if (value >= 0 && (octal_bits >= 64 || static_cast<std::uint64_t>(value) >> octal_bits == 0)) {
    return format_octal(field, width, static_cast<std::uint64_t>(value));
  }
  // Base-256, as Go's archive/tar writes it: the bytes after the first hold the number in two's
  // complement, the first its sign and the flag. Nine bytes or more hold any 64-bit number.
  if (width < 9) {
    const std::int64_t limit = std::int64_t{1} << ((width - 1) * kByteBits);
    if (value < -limit || value >= limit) return false;
  }
  const bool negative = value < 0;
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i > 0; --i) {
    field[i - 1] = static_cast<unsigned char>(bits & 0xff);
    bits >>= kByteBits;
    if (negative) bits |= std::uint64_t{0xff} << 56;  // the sign extends past 64 bits
  }
  field[0] |= kBase256Flag;
  return true;
}

unsigned header_checksum(const unsigned char* header) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.end();
    sum += in_field ? kChecksumFieldByte : header[i];  // bytes count as unsigned
  }
  return sum;
}

void format_checksum(unsigned char* header) {
  // Six digits and a NUL, then the space that the summing counted.
  static_cast<void>(format_octal(header + kChecksum.offset, kChecksum.size - 1,
                                 header_checksum(header)));  // at most 512 * 255: six digits
  header[kChecksum.end() - 1] = ' ';
}

int verify_checksum(const unsigned char* header) {
  const auto* field = reinterpret_cast<const char*>(header + kChecksum.offset);
  // Compared in 32 bits, as the launcher always has: a field whose digits wrap to the sum passes.
  return header_checksum(header) == static_cast<std::uint32_t>(parse_octal(field, kChecksum.size))
             ? 1
             : 0;
}

std::string parse_pax_record(std::string_view* data, PaxRecord* record) {
  const std::size_t space = data->find(' ');
  const std::optional<std::uint64_t> length =
      space == std::string_view::npos ? std::nullopt : parse_pax_decimal(data->substr(0, space));
  if (!length) return "a record does not begin with its length";
  // The length counts the whole record, its own digits and the final "\n" included.
  if (*length <= space + 1 || *length > data->size() || (*data)[*length - 1] != '\n') {
    return "a record's length, " + std::to_string(*length) + ", does not end it";
  }
  const std::string_view text = data->substr(space + 1, *length - space - 2);
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return "a record has no \"key=\"";
  record->key = text.substr(0, equals);
  record->value = text.substr(equals + 1);
  data->remove_prefix(*length);
  return std::string();
}

std::string format_pax_record(std::string_view key, std::string_view value) {
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length counts its own digits: grow it until it does (at most twice, at a power of ten).
  std::size_t length = rest;
  for (;;) {
    const std::size_t with_digits = rest + std::to_string(length).size();
    if (with_digits == length) break;
    length = with_digits;
  }
  std::string record = std::to_string(length);
  record += ' ';
  record += key;
  record += '=';
  record += value;
  record += '\n';
  return record;
}

std::optional<std::uint64_t> parse_pax_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<PaxTime> parse_pax_time(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::optional<std::uint64_t> seconds = parse_pax_decimal(text.substr(0, dot));
  if (!seconds) return std::nullopt;
  std::uint32_t nanoseconds = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), is_digit)) return std::nullopt;
    for (std::size_t i = 0; i < kNanosecondDigits; ++i) {
      nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
  }
  PaxTime time;
  time.seconds = static_cast<std::int64_t>(*seconds);
  if (negative) {
    time.seconds = -time.seconds;
    if (nanoseconds > 0) {
      time.seconds -= 1;
      nanoseconds = kNanosecondsPerSecond - nanoseconds;
    }
  }
  time.nanoseconds = nanoseconds;
  return time;
}

}  // namespace tar
