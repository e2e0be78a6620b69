// decoded_sink.cc -- the sink that writes a decoded archive into a file, from any thread.
// SPDX-License-Identifier: MIT
#include "untar/decoded_sink.h"

#include <cerrno>

#include "fileio/file_io.h"

int FileSink::Put(std::uint64_t offset, const unsigned char* data, std::size_t size) {
  return pwrite_all(fd_, data, size, offset) == 0 ? 0 : errno;
}
