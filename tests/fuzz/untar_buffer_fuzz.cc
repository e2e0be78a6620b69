// untar_buffer_fuzz.cc -- libFuzzer target: untar_buffer on arbitrary bytes.
// SPDX-License-Identifier: MIT
//
// Findings: any sanitizer report (a read outside the buffer, overflow, leak), a hang, or an
// entry written outside the destination.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_workdir.h"
#include "untar/tar_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::WorkDir work;
  // Each input twice: as it is, and with its header checksums made right.
  const std::vector<unsigned char> raw(data, data + size);
  for (const std::vector<unsigned char>& archive : {raw, fuzz::with_checksums(raw)}) {
    // `archive` is exactly the input's size, so that ASan sees any read past its end.
    TarExtractor extractor;
    extractor.set_destination(work.dest());
    const int result = extractor.untar_buffer(archive);
    if (result != 0 && result != 1) __builtin_trap();
    work.check_and_reset();
  }
  return 0;
}
