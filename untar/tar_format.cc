// tar_format.cc -- the field readers of the tar header: numbers, the checksum, end blocks.
// SPDX-License-Identifier: MIT
#include "untar/tar_format.h"

#include <algorithm>

namespace tar {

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
    bits = bits << 8 | byte;
  }
  if ((bits >> 63) != 0) return false;
  *value = invert != 0 ? ~static_cast<std::int64_t>(bits) : static_cast<std::int64_t>(bits);
  return true;
}

int verify_checksum(const unsigned char* header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.end();
    sum += in_field ? kChecksumFieldByte : header[i];  // bytes count as unsigned
  }
  const auto* field = reinterpret_cast<const char*>(header + kChecksum.offset);
  // Compared in 32 bits, as the launcher always has: a field whose digits wrap to the sum passes.
  return static_cast<std::uint32_t>(sum) ==
                 static_cast<std::uint32_t>(parse_octal(field, kChecksum.size))
             ? 1
             : 0;
}

bool is_zero_block(const unsigned char* block) {
  return std::all_of(block, block + kBlockSize, [](unsigned char b) { return b == 0; });
}

}  // namespace tar
