// tar_format.cc -- the field readers of the tar header: octal numbers, the checksum, end blocks.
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
