// blocked_inflate.cc -- the floor of the blocked gzip stage: libdeflate's decoding of a blocked
// payload on N threads, output dropped.
// SPDX-License-Identifier: MIT
//
//   bench_blocked_inflate FILE THREADS
//
// The members are found from their headers first (as the launcher does, but all at once, since
// this measures the decoding alone); then each thread reads members into a buffer of its own and
// decodes them with its own decompressor, as the gzip stage does, without writing anything.
// Exit status 0 when every member decoded with a good CRC and size, 1 otherwise, 2 on a usage
// error.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "fileio/file_io.h"
#include "untar/blocked_gzip_format.h"

namespace {

namespace bg = blocked_gzip;

struct Member {
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t size;
};

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc == 3 ? std::atoi(argv[2]) : 0;
  if (threads < 1) {
    std::fputs("usage: bench_blocked_inflate FILE THREADS\n", stderr);
    return 2;
  }
  UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return 1;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  std::vector<Member> members;
  std::uint32_t piece = 0;
  for (std::uint64_t at = 0; at < file_size;) {
    unsigned char header[bg::kHeaderSize];
    unsigned char trailer[bg::kTrailerSize];
    if (pread_exact(fd.get(), header, sizeof header, at) != 0 ||
        !bg::is_member_header(header, sizeof header)) {
      return 1;
    }
    const std::uint32_t length = bg::get_le32(header + bg::kMemberLength.offset);
    piece = bg::get_le32(header + bg::kPieceSize.offset);
    if (piece == 0 || piece > bg::kMaxPieceSize || length < bg::kMinMemberLength ||
        length > bg::max_member_length(piece) || length > file_size - at ||
        pread_exact(fd.get(), trailer, sizeof trailer, at + length - bg::kTrailerSize) != 0) {
      return 1;
    }
    const std::uint32_t size = bg::get_le32(trailer + bg::kTrailerIsize.offset);
    if (size > piece) return 1;
    members.push_back({at, length, size});
    at += length;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const std::unique_ptr<unsigned char[]> in(new unsigned char[bg::max_member_length(piece)]);
    const std::unique_ptr<unsigned char[]> out(new unsigned char[piece]);
    for (std::size_t i = next++; i < members.size() && !failed; i = next++) {
      const Member& m = members[i];
      std::size_t used = 0;
      if (pread_exact(fd.get(), in.get(), m.length, m.offset) != 0 ||
          libdeflate_gzip_decompress_ex(d, in.get(), m.length, out.get(), m.size, &used, nullptr) !=
              LIBDEFLATE_SUCCESS ||
          used != m.length) {
        failed = true;
      }
    }
    libdeflate_free_decompressor(d);
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return failed ? 1 : 0;
}
