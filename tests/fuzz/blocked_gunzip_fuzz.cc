// blocked_gunzip_fuzz.cc -- libFuzzer target: the gzip stage on a file holding arbitrary bytes,
// for the blocked payload's header walk and parallel decoding, and for the path that reads
// everything else as zlib's gzread does.
// SPDX-License-Identifier: MIT
//
// Findings: any sanitizer report, a hang, a result other than 0 or 1; a blocked payload that the
// stage accepts but whose ".tar" differs from what zlib's gzread makes of the same bytes (it
// reads the members as one gzip stream), or that another number of workers, or a sink that takes
// the pieces in order, judges otherwise; any other payload that the stage judges otherwise than
// gzread, or decodes to other bytes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fileio/file_io.h"
#include "fuzz_workdir.h"
#include "untar/blocked_gunzip.h"
#include "untar/payload_reader.h"
#include "untar/tar_extractor.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What zlib's own gzread makes of the file `path`, read as the gzip stage read it with gzread
// before (a buffer of 128 KiB, requests of 256 KiB: with smaller ones, gzread drops the last
// bytes that a cut stream decodes to): true with `out` filled when it read to the end without an
// error.
bool gzread_all(const std::string& path, std::string* out) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) __builtin_trap();
  gzbuffer(file, 128 * 1024);
  static char buffer[256 * 1024];
  bool ok = true;
  for (;;) {
    const int n = gzread(file, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  gzclose(file);
  return ok;
}

// Takes the pieces in order and keeps them.
class InOrderSink : public DecodedSink {
 public:
  bool TakesAnyOrder() const override { return false; }
  int Put(std::uint64_t offset, const unsigned char* data, std::size_t size) override {
    if (offset != bytes.size()) __builtin_trap();
    bytes.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::WorkDir work;
  const std::string gz = work.archive() + ".gz";  // <work>/in.tar.gz: the stage writes in.tar
  const std::string tar = work.archive();
  std::remove(gz.c_str());
  std::remove(tar.c_str());
  std::FILE* file = std::fopen(gz.c_str(), "wb");
  if (file == nullptr) __builtin_trap();
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) __builtin_trap();

  const int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  const bool blocked = is_blocked_payload(fd, 0, size);

  TarExtractor extractor;
  const int result = extractor.gunzip_to_tar(gz);
  if (result != 0 && result != 1) __builtin_trap();
  std::string by_zlib;
  const bool zlib_ok = gzread_all(gz, &by_zlib);
  if (blocked) {
    // The most workers, straight, into a file and in order: the same verdict and the same bytes.
    const std::string again = tar + ".again";
    std::remove(again.c_str());
    const int out = ::open(again.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) __builtin_trap();
    FileSink file_sink(out);
    PayloadDecoding all;
    gunzip_blocked(fd, 0, size, &file_sink, kMaxBlockedGunzipWorkers, &all);
    ::close(out);
    InOrderSink in_order;
    PayloadDecoding ordered;
    gunzip_blocked(fd, 0, size, &in_order, kMaxBlockedGunzipWorkers, &ordered);
    if (all.decoded != (result == 1) || ordered.decoded != all.decoded) __builtin_trap();
    if (result == 1) {
      const std::string ours = read_all(tar);
      if (!zlib_ok || ours != by_zlib || read_all(again) != ours || in_order.bytes != ours) {
        __builtin_trap();
      }
    }
    std::remove(again.c_str());
  } else if (zlib_ok != (result == 1) || (zlib_ok && read_all(tar) != by_zlib)) {
    // Everything else is read by gzread's rules: the same verdict and the same bytes.
    __builtin_trap();
  }
  ::close(fd);
  std::remove(gz.c_str());
  std::remove(tar.c_str());
  work.check_and_reset();
  return 0;
}
