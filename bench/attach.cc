// attach.cc -- makes a launcher file from a bare image and a ready payload, for the benchmark.
// SPDX-License-Identifier: MIT
//
//   bench_attach IMAGE PAYLOAD OUTPUT
//
// The packaging tool builds and compresses the tar itself. To time every tool on the very same
// bytes, the benchmark compresses the tar once with gzip and has this helper put that payload
// behind the image, with the length record set, as the packaging tool would. Any image with the
// record works: the launcher image, and the stage program that times the copy-out alone.
// Exit status 0, 1 on a failure (one line on stderr), 2 on a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fileio/file_io.h"
#include "packaging/elf_image.h"

namespace {

constexpr mode_t kLauncherMode = 0755;
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

int fail(const std::string& what, const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "bench_attach: cannot %s %s: %s\n", what.c_str(), path.c_str(),
               reason.c_str());
  return 1;
}

// Appends all of `in` to `out`; returns 0 or -1 with errno set.
int copy_all(int in, int out, std::uint64_t* copied) {
  std::vector<unsigned char> buffer(kCopyBufferSize);
  for (;;) {
    const long long n = read_full(in, buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (write_all(out, buffer.data(), static_cast<std::size_t>(n)) != 0) return -1;
    *copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_attach IMAGE PAYLOAD OUTPUT\n", stderr);
    return 2;
  }
  const std::string image_path = argv[1];
  const std::string payload_path = argv[2];
  const std::string output_path = argv[3];

  UniqueFd image(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!image.valid() || ::fstat(image.get(), &st) != 0) {
    return fail("open", image_path, error_text(errno));
  }
  ElfImageLayout layout;
  std::string reason;
  if (read_elf_image_layout(image.get(), static_cast<std::uint64_t>(st.st_size), &layout,
                            &reason) != 0) {
    return fail("use", image_path, reason);
  }
  if (layout.image_size != static_cast<std::uint64_t>(st.st_size)) {
    return fail("use", image_path, "not a bare image: something follows it already");
  }
  UniqueFd payload(::open(payload_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!payload.valid()) return fail("open", payload_path, error_text(errno));
  UniqueFd output(
      ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLauncherMode));
  if (!output.valid()) return fail("create", output_path, error_text(errno));

  std::uint64_t image_bytes = 0;
  std::uint64_t payload_bytes = 0;
  if (copy_all(image.get(), output.get(), &image_bytes) != 0) {
    return fail("copy", image_path, error_text(errno));
  }
  if (copy_all(payload.get(), output.get(), &payload_bytes) != 0) {
    return fail("copy", payload_path, error_text(errno));
  }
  unsigned char record[kRecordSize];
  encode_record(payload_bytes, record);
  if (pwrite_all(output.get(), record, kRecordSize, layout.record_offset) != 0 ||
      ::fchmod(output.get(), kLauncherMode) != 0 || output.Close() != 0) {
    return fail("write", output_path, error_text(errno));
  }
  return 0;
}
