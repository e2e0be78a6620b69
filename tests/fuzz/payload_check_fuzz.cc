// payload_check_fuzz.cc -- libFuzzer target: the checker behind `mklauncher verify` against the
// launch's own unpacking, on payloads of arbitrary bytes.
// SPDX-License-Identifier: MIT
//
// Each input is a payload twice: as it is (a blocked payload, gzip, or a tar taken as it is), and
// as a tar with its header checksums made right. Findings: any sanitizer report, a hang, an entry
// written outside the destination, and a verdict of check_payload that differs from the result
// of unpack_archive on the same bytes (the launch's unpacking but for its check of the files a
// bundle needs, which verify makes apart). The one difference allowed: the checker answers for an
// ordinary user, whom a folder without its owner's write or search bit keeps out; the fuzzer may
// run as root, whom it does not.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_workdir.h"
#include "untar/payload_check.h"
#include "untar/tar_extractor.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The launch step prints its "[ERROR]" lines; libFuzzer reports on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::WorkDir work;
  const std::string gz = work.archive() + ".gz";  // <work>/in.tar.gz: the step writes in.tar
  const std::vector<unsigned char> raw(data, data + size);
  for (const std::vector<unsigned char>& payload : {raw, fuzz::with_checksums(raw)}) {
    std::remove(gz.c_str());
    std::FILE* file = std::fopen(gz.c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    const bool written = std::fwrite(payload.data(), 1, payload.size(), file) == payload.size();
    if (std::fclose(file) != 0 || !written) __builtin_trap();

    const int fd = ::open(gz.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) __builtin_trap();
    const PayloadCheck check = check_payload(fd, 0, payload.size(), nullptr);
    ::close(fd);
    const int result = unpack_archive(gz, work.dest());
    if (result != 0 && result != -1) __builtin_trap();
    if (check.unpacks != (result == 0)) {
      std::fprintf(stderr, "verify says %s, the launch %d: %s\n",
                   check.unpacks ? "it unpacks" : "it does not", result, check.error.c_str());
      __builtin_trap();
    }
    work.check_and_reset();
  }
  return 0;
}
