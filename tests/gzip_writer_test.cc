// gzip_writer_test.cc -- the blocked gzip writer: members that zlib reads as one stream, headers
// that find every member, the same bytes on any number of threads, at the piece edges too.
// SPDX-License-Identifier: MIT
#include "packaging/gzip_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "untar/blocked_gzip_format.h"

namespace {

namespace bg = blocked_gzip;

constexpr int kGunzipWindowBits = 15 + 16;  // +16: a gzip wrapper
constexpr std::uint32_t kPiece = 4096;      // small, so that a few KiB make many members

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
      data += "the payload is plain gzip in members; ";
    } else {
      data.push_back(static_cast<char>(state & 0xff));
    }
  }
  data.resize(size);
  return data;
}

// Compresses `data` handed over in pieces of `piece` bytes. Returns the payload.
std::string compress(const std::string& data, int level, unsigned threads, std::size_t piece,
                     std::uint32_t piece_size = kPiece) {
  std::string out;
  GzipWriter writer(level, threads, piece_size, [&](const unsigned char* bytes, std::size_t size) {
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

// Decompresses every gzip member of `payload` with zlib, as gzip and GNU tar read it. Returns
// the last inflate result (Z_STREAM_END when all ended well).
int gunzip_all(const std::string& payload, std::string* data) {
  z_stream stream{};
  if (inflateInit2(&stream, kGunzipWindowBits) != Z_OK) return Z_STREAM_ERROR;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  stream.avail_in = static_cast<uInt>(payload.size());
  int rc = Z_OK;
  char buffer[65536];
  while (rc == Z_OK || (rc == Z_STREAM_END && stream.avail_in > 0)) {
    if (rc == Z_STREAM_END) inflateReset(&stream);  // the next member
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    data->append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc;
}

// What the headers and trailers of `payload` say, member by member.
struct MemberView {
  std::uint32_t length;
  std::uint32_t piece_size;
  std::uint32_t size;  // ISIZE
};

std::vector<MemberView> walk(const std::string& payload) {
  std::vector<MemberView> members;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < bg::kHeaderSize ||
        !bg::is_member_header(bytes + at, bg::kHeaderSize)) {
      ADD_FAILURE() << "no member header at " << at;
      break;
    }
    MemberView m{bg::get_le32(bytes + at + bg::kMemberLength.offset),
                 bg::get_le32(bytes + at + bg::kPieceSize.offset), 0};
    if (m.length < bg::kMinMemberLength || m.length > payload.size() - at) {
      ADD_FAILURE() << "member at " << at << " states " << m.length << " bytes";
      break;
    }
    m.size = bg::get_le32(bytes + at + m.length - bg::kTrailerSize + bg::kTrailerIsize.offset);
    members.push_back(m);
    at += m.length;
  }
  return members;
}

TEST(GzipWriterTest, MembersThatGzipReadsAsOneStreamOnAnyNumberOfThreads) {
  const std::size_t sizes[] = {
      0, 1, kPiece - 1, kPiece, kPiece + 1, std::size_t{2} * kPiece, std::size_t{5} * kPiece + 7};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = sample_data(size);
    const std::string single = compress(data, 6, 1, data.size() + 1);
    std::string out;
    EXPECT_EQ(gunzip_all(single, &out), Z_STREAM_END);
    EXPECT_TRUE(out == data) << "decompressed " << out.size() << " bytes";

    // Whole pieces, then one member of less than a piece: a full last piece is followed by an
    // empty member, so that a payload cut at a member boundary can be told from a whole one.
    const std::vector<MemberView> members = walk(single);
    ASSERT_EQ(members.size(), size / kPiece + 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      EXPECT_EQ(members[i].piece_size, kPiece);
      EXPECT_LE(members[i].length, bg::max_member_length(kPiece));
      EXPECT_EQ(members[i].size, i + 1 < members.size() ? kPiece : size % kPiece);
    }

    // The bytes do not depend on the threads or on how the input arrives.
    struct Variant {
      unsigned threads;
      std::size_t piece;
    };
    for (const Variant& v : {Variant{2, 1000}, Variant{3, kPiece}, Variant{8, 7777}}) {
      SCOPED_TRACE("threads " + std::to_string(v.threads) + ", pieces of " +
                   std::to_string(v.piece));
      EXPECT_TRUE(compress(data, 6, v.threads, v.piece) == single);
    }
  }
}

TEST(GzipWriterTest, HeadersCarryNoNameAndNoTime) {
  struct Case {
    int level;
    unsigned char extra_flags;  // XFL, as gzip writes it
  };
  for (const Case& c : {Case{1, 4}, Case{6, 0}, Case{9, 2}}) {
    SCOPED_TRACE(c.level);
    const std::string payload = compress(sample_data(std::size_t{3} * kPiece), c.level, 2, 4096);
    const std::vector<MemberView> members = walk(payload);
    ASSERT_EQ(members.size(), 4u);
    std::size_t at = 0;
    for (const MemberView& m : members) {
      // Magic, deflate, FEXTRA alone, time 0, XFL, Unix; XLEN 12; subfield "CL" of 8 bytes.
      EXPECT_EQ(payload.substr(at, 8), std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00", 8));
      EXPECT_EQ(static_cast<unsigned char>(payload[at + 8]), c.extra_flags);
      EXPECT_EQ(payload.substr(at + 9, 7), std::string("\x03\x0c\x00"
                                                       "CL\x08\x00",
                                                       7));
      at += m.length;
    }
  }
}

TEST(GzipWriterTest, ASinkThatFailsStopsTheWriter) {
  int calls = 0;
  GzipWriter writer(6, 2, kPiece, [&](const unsigned char*, std::size_t) {
    ++calls;
    return -1;
  });
  const std::string data = sample_data(std::size_t{40} * kPiece);
  int rc = 0;
  for (std::size_t at = 0; at < data.size() && rc == 0; at += 4096) {
    rc = writer.write(data.data() + at, 4096);
  }
  if (rc == 0) rc = writer.finish();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(writer.failed(), 1);
  EXPECT_EQ(calls, 1);  // nothing more is handed to a sink that refused
}

TEST(GzipWriterTest, RefusesPieceSizesAndLevelsItCannotUse) {
  struct Case {
    const char* name;
    int level;
    std::uint32_t piece_size;
  } cases[] = {
      {"piece of 0 bytes", 6, 0},
      {"piece above the readers' limit", 6, bg::kMaxPieceSize + 1},
      {"level libdeflate does not have", 13, kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 2u}) {
      int calls = 0;
      GzipWriter writer(c.level, threads, c.piece_size, [&](const unsigned char*, std::size_t) {
        ++calls;
        return 0;
      });
      const std::string data = sample_data(std::size_t{3} * kPiece);
      const int rc = writer.write(data.data(), data.size()) == 0 ? writer.finish() : -1;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(writer.failed(), 2);
      EXPECT_EQ(calls, 0);
    }
  }
}

// The members' length bound of the format holds whatever libdeflate the writer was built with:
// libdeflate's own bound for a piece, at any level, is never above it, and an incompressible
// piece, which is stored, fits it.
TEST(GzipWriterTest, TheFormatsBoundCoversLibdeflates) {
  for (const std::uint32_t piece :
       {1u, 2u, 1000u, 4096u, 5001u, 65536u, 768u * 1024, 1u << 20, bg::kMaxPieceSize}) {
    SCOPED_TRACE(std::to_string(piece) + " bytes");
    EXPECT_LE(libdeflate_deflate_compress_bound(nullptr, piece), bg::max_deflate_length(piece));
  }
  std::string noise(std::size_t{1} << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (int level : {1, 6, 9, 12}) {
    std::string out;
    GzipWriter writer(level, 1, static_cast<std::uint32_t>(noise.size()),
                      [&](const unsigned char* data, std::size_t size) {
                        out.append(reinterpret_cast<const char*>(data), size);
                        return 0;
                      });
    // The writer compresses into the format's bound; a piece that did not fit would fail it.
    EXPECT_EQ(writer.write(noise.data(), noise.size()), 0);
    EXPECT_EQ(writer.finish(), 0) << "level " << level;
    EXPECT_GT(out.size(), noise.size()) << "level " << level << " shrank noise";
  }
}

}  // namespace
