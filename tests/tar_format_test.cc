// tar_format_test.cc -- the tar format's primitives: every formatter's output read back by its
// parser, and the bytes that the other tools write.
// SPDX-License-Identifier: MIT
#include "untar/tar_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Numbers: octal while the digits fit (with a NUL after them), GNU's base-256 beyond, read back.
TEST(TarFormat, NumbersReadBackAsWritten) {
  constexpr std::int64_t kLargestOctal12 = (std::int64_t{1} << 33) - 1;  // 11 octal digits
  constexpr std::int64_t kLargestOctal8 = (std::int64_t{1} << 21) - 1;   // 7 octal digits
  struct Case {
    const char* name;
    std::size_t width;
    std::int64_t value;
    bool want_fits;
    const char* want_bytes;  // nullptr: not compared
  } cases[] = {
      {"zero", 12, 0, true, "00000000000\0"},
      {"a mode", 8, 0755, true, "0000755\0"},
      {"the largest octal size", 12, kLargestOctal12, true, "77777777777\0"},
      {"8 GiB, in base-256", 12, kLargestOctal12 + 1, true, "\x80\0\0\0\0\0\0\x02\0\0\0\0"},
      {"the largest 64-bit number", 12, std::numeric_limits<std::int64_t>::max(), true,
       "\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff"},
      {"minus one, in base-256", 12, -1, true, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"the smallest 64-bit number", 12, std::numeric_limits<std::int64_t>::min(), true, nullptr},
      {"a time before 1970", 12, -86400, true, nullptr},
      {"the largest octal mode", 8, kLargestOctal8, true, "7777777\0"},
      {"past octal in 8 bytes", 8, kLargestOctal8 + 1, true, nullptr},
      {"the largest base-256 number of 8 bytes", 8, (std::int64_t{1} << 56) - 1, true, nullptr},
      {"the smallest base-256 number of 8 bytes", 8, -(std::int64_t{1} << 56), true, nullptr},
      {"too large for 8 bytes", 8, std::int64_t{1} << 56, false, nullptr},
      {"too small for 8 bytes", 8, -(std::int64_t{1} << 56) - 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char field[12] = {};
    ASSERT_LE(c.width, sizeof field);
    EXPECT_EQ(tar::format_numeric(field, c.width, c.value), c.want_fits);
    if (!c.want_fits) continue;
    if (c.want_bytes != nullptr) {
      EXPECT_EQ(bytes_of(field, c.width), std::string(c.want_bytes, c.width));
    }
    std::int64_t read = 0;
    ASSERT_TRUE(tar::parse_numeric(field, c.width, &read));
    EXPECT_EQ(read, c.value);
    if (c.value >= 0 && (field[0] & tar::kBase256Flag) == 0) {
      EXPECT_EQ(tar::parse_octal(reinterpret_cast<const char*>(field), c.width),
                static_cast<std::uint64_t>(c.value));
    }
  }

  // format_octal alone: the digits that do not fit are reported.
  unsigned char field[8] = {};
  EXPECT_TRUE(tar::format_octal(field, sizeof field, 07777777));
  EXPECT_FALSE(tar::format_octal(field, sizeof field, 010000000));
}

// The checksum as every tar writes it: six digits, a NUL and a space, over the header's bytes with
// its own field counted as spaces.
TEST(TarFormat, ChecksumReadsBackAsWritten) {
  unsigned char header[tar::kBlockSize] = {};
  EXPECT_EQ(tar::header_checksum(header), tar::kChecksum.size * tar::kChecksumFieldByte);
  tar::format_checksum(header);
  EXPECT_EQ(bytes_of(header + tar::kChecksum.offset, tar::kChecksum.size),
            std::string("000400\0 ", 8));
  EXPECT_EQ(tar::verify_checksum(header), 1);

  // Bytes above 127 count unsigned.
  header[tar::kName.offset] = 0xff;
  header[tar::kMagic.offset] = 'u';
  EXPECT_EQ(tar::verify_checksum(header), 0);
  tar::format_checksum(header);
  EXPECT_EQ(tar::header_checksum(header), 256U + 0xff + 'u');
  EXPECT_EQ(tar::verify_checksum(header), 1);
}

// A pax record's length counts the whole record, its own digits too; what is written reads back.
TEST(TarFormat, PaxRecordsReadBackAsWritten) {
  struct Case {
    std::size_t value_size;
    std::size_t want_size;  // of the record
  } cases[] = {
      {0, 8},       // "8 path=\n"
      {1, 9},       // "9 path=v\n"
      {2, 11},      // 10 bytes would need two digits: "11 path=vv\n"
      {90, 99},     // the last of two digits
      {91, 101},    // 100 would need three
      {989, 999},   // the last of three
      {990, 1001},  // 1000 would need four
  };
  std::string records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_size);
    const std::string value(c.value_size, 'v');
    const std::string record = tar::format_pax_record(tar::kPaxPath, value);
    EXPECT_EQ(record, std::to_string(c.want_size) + " path=" + value + "\n");
    EXPECT_EQ(record.size(), c.want_size);
    records += record;
  }
  // A value may hold "=", a newline and any byte but the record's own framing.
  const std::string odd = "a=b\nc d";
  records += tar::format_pax_record(tar::kPaxLinkPath, odd);

  std::string_view data = records;
  for (const Case& c : cases) {
    tar::PaxRecord record;
    ASSERT_EQ(tar::parse_pax_record(&data, &record), "");
    EXPECT_EQ(record.key, tar::kPaxPath);
    EXPECT_EQ(record.value, std::string(c.value_size, 'v'));
  }
  tar::PaxRecord record;
  ASSERT_EQ(tar::parse_pax_record(&data, &record), "");
  EXPECT_EQ(record.key, tar::kPaxLinkPath);
  EXPECT_EQ(record.value, odd);
  EXPECT_TRUE(data.empty());
}

TEST(TarFormat, BadPaxRecordsSayWhy) {
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {"path=x\n", "a record does not begin with its length"},
      {"x8 path=\n", "a record does not begin with its length"},
      {"9 path=\n", "a record's length, 9, does not end it"},
      {"7 path=\n", "a record's length, 7, does not end it"},
      {"3 \n", "a record has no \"key=\""},
      {"7 path\n", "a record has no \"key=\""},
      {"6 =vv\n", "a record has no \"key=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::string_view data = c.data;
    tar::PaxRecord record;
    EXPECT_EQ(tar::parse_pax_record(&data, &record), c.want);
    EXPECT_EQ(data, c.data);  // nothing taken
  }
}

TEST(TarFormat, PaxNumbersAndTimes) {
  EXPECT_EQ(tar::parse_pax_decimal("0"), std::uint64_t{0});
  EXPECT_EQ(tar::parse_pax_decimal("9223372036854775807"),
            std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  for (const char* bad : {"", "-1", "+1", "1 ", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tar::parse_pax_decimal(bad).has_value());
  }

  struct Case {
    const char* text;
    std::int64_t want_seconds;
    std::uint32_t want_nanoseconds;
  } times[] = {
      {"1350244992", 1350244992, 0}, {"1350244992.023960108", 1350244992, 23960108},
      {"1.5", 1, 500000000},         {"1.0000000019", 1, 1},  // digits past the ninth are dropped
      {"-1.25", -2, 750000000},      {"-1", -1, 0},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.text);
    const std::optional<tar::PaxTime> time = tar::parse_pax_time(c.text);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->seconds, c.want_seconds);
    EXPECT_EQ(time->nanoseconds, c.want_nanoseconds);
  }
  for (const char* bad : {"", "-", "1.5x", "1e3", ".5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tar::parse_pax_time(bad).has_value());
  }
}

}  // namespace
