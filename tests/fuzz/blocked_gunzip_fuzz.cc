// blocked_gunzip_fuzz.cc -- libFuzzer target: the gzip stage on a file holding arbitrary bytes,
// for the blocked payload's header walk and parallel decoding.
// SPDX-License-Identifier: MIT
//
// Findings: any sanitizer report, a hang, a result other than 0 or 1, and a blocked payload that
// the stage accepts but whose ".tar" differs from what zlib makes of the same bytes (zlib reads
// the members as one gzip stream), or that another number of workers judges otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_workdir.h"
#include "untar/blocked_gunzip.h"
#include "untar/tar_extractor.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  const bool blocked = is_blocked_payload(fd);

  TarExtractor extractor;
  const int result = extractor.gunzip_to_tar(gz);
  if (result != 0 && result != 1) __builtin_trap();
  if (blocked) {
    // The most workers, straight: the same verdict and the same bytes.
    const std::string again = tar + ".again";
    std::remove(again.c_str());
    const int out = ::open(again.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) __builtin_trap();
    const int result_all = gunzip_blocked(fd, out, kMaxBlockedGunzipWorkers);
    ::close(out);
    if (result_all != result) __builtin_trap();
    if (result == 1) {
      std::vector<unsigned char> by_zlib;
      if (extractor.gunzip_to_memory(gz, by_zlib) != 1) __builtin_trap();
      const std::string ours = read_all(tar);
      if (ours != std::string(by_zlib.begin(), by_zlib.end()) || read_all(again) != ours) {
        __builtin_trap();
      }
    }
    std::remove(again.c_str());
  }
  ::close(fd);
  std::remove(gz.c_str());
  std::remove(tar.c_str());
  work.check_and_reset();
  return 0;
}
