// gzip_writer_test.cc -- the block-parallel gzip writer: one member, whole, the same bytes on
// any number of threads, at the block edges too.
// SPDX-License-Identifier: MIT
#include "packaging/gzip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr int kGunzipWindowBits = 15 + 16;  // +16: a gzip wrapper

// Mixed data: runs of text that compress, and noise that does not.
std::string sample_data(std::size_t size) {
  std::string data;
  data.reserve(size);
  std::uint32_t state = 2463534242u;
  while (data.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    if (state % 3 == 0) {
      data += "the payload is one gzip member; ";
    } else {
      data.push_back(static_cast<char>(state & 0xff));
    }
  }
  data.resize(size);
  return data;
}

// Compresses `data` handed over in pieces of `piece` bytes. Returns the member.
std::string compress(const std::string& data, int level, unsigned threads, std::size_t piece) {
  std::string out;
  GzipWriter writer(level, threads, [&](const unsigned char* bytes, std::size_t size) {
    out.append(reinterpret_cast<const char*>(bytes), size);
    return 0;
  });
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_EQ(writer.write(data.data() + at, std::min(piece, data.size() - at)), 0);
  }
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(writer.input_size(), data.size());
  return out;
}

// Decompresses one gzip member with zlib; `rest` gets the bytes after it.
int gunzip(const std::string& member, std::string* data, std::size_t* rest) {
  z_stream stream{};
  if (inflateInit2(&stream, kGunzipWindowBits) != Z_OK) return Z_STREAM_ERROR;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  int rc = Z_OK;
  char buffer[65536];
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    data->append(buffer, sizeof buffer - stream.avail_out);
  }
  *rest = stream.avail_in;
  inflateEnd(&stream);
  return rc;
}

TEST(GzipWriterTest, OneMemberThatDecompressesWholeOnAnyNumberOfThreads) {
  const std::size_t kBlock = kGzipBlockSize;
  const std::size_t kDeflate = kDeflateBlockSize;
  const std::size_t sizes[] = {0,
                               1,
                               kDeflate - 1,
                               kDeflate,
                               kDeflate + 1,
                               kBlock - 1,
                               kBlock,
                               kBlock + 1,
                               2 * kBlock,
                               2 * kBlock + 1,
                               5 * kBlock + kDeflate + 7};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = sample_data(size);
    const std::string single = compress(data, 6, 1, data.size() + 1);
    std::string out;
    std::size_t rest = 0;
    EXPECT_EQ(gunzip(single, &out, &rest), Z_STREAM_END);
    EXPECT_EQ(rest, 0u) << "bytes after the member";
    EXPECT_TRUE(out == data) << "decompressed " << out.size() << " bytes";

    // The bytes do not depend on the threads or on how the input arrives.
    struct Variant {
      unsigned threads;
      std::size_t piece;
    };
    for (const Variant& v : {Variant{2, 1000}, Variant{3, kBlock}, Variant{8, 7777}}) {
      SCOPED_TRACE("threads " + std::to_string(v.threads) + ", pieces of " +
                   std::to_string(v.piece));
      EXPECT_TRUE(compress(data, 6, v.threads, v.piece) == single);
    }
  }
}

TEST(GzipWriterTest, HeaderCarriesNoNameAndNoTime) {
  struct Case {
    int level;
    unsigned char extra_flags;  // XFL, as gzip writes it
  };
  for (const Case& c : {Case{1, 4}, Case{6, 0}, Case{9, 2}}) {
    SCOPED_TRACE(c.level);
    const std::string member = compress(sample_data(100000), c.level, 2, 4096);
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(member.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(static_cast<unsigned char>(member[8]), c.extra_flags);
    EXPECT_EQ(member[9], '\x03');  // Unix
  }
}

TEST(GzipWriterTest, ASinkThatFailsStopsTheWriter) {
  int calls = 0;
  GzipWriter writer(6, 2, [&](const unsigned char*, std::size_t) {
    ++calls;
    return -1;
  });
  const std::string data = sample_data(4 * kGzipBlockSize);
  int rc = 0;
  for (std::size_t at = 0; at < data.size() && rc == 0; at += 4096) {
    rc = writer.write(data.data() + at, 4096);
  }
  if (rc == 0) rc = writer.finish();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(writer.failed(), 1);
  EXPECT_EQ(calls, 1);  // nothing more is handed to a sink that refused
}

}  // namespace
