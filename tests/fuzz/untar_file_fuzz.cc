// untar_file_fuzz.cc -- libFuzzer target: untar_file on a file holding arbitrary bytes.
// SPDX-License-Identifier: MIT
//
// Findings: any sanitizer report, a hang, or an entry written outside the destination.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_workdir.h"
#include "untar/tar_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::WorkDir work;
  // Each input twice: as it is, and with its header checksums made right.
  const std::vector<unsigned char> raw(data, data + size);
  for (const std::vector<unsigned char>& archive : {raw, fuzz::with_checksums(raw)}) {
    // A new file each time: rewriting one in place makes ext4 flush it to disk on close.
    std::remove(work.archive().c_str());
    std::FILE* file = std::fopen(work.archive().c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    const bool written = std::fwrite(archive.data(), 1, archive.size(), file) == archive.size();
    if (std::fclose(file) != 0 || !written) __builtin_trap();

    TarExtractor extractor;
    extractor.set_destination(work.dest());
    extractor.tar_path = work.archive();
    const int result = extractor.untar_file();
    if (result != 0 && result != 1) __builtin_trap();
    work.check_and_reset();
  }
  return 0;
}
