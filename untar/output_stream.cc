// output_stream.cc -- the file-system helpers that open an output stream on an entry's target.
// SPDX-License-Identifier: MIT
//
// Kept apart from fs_helpers.cc: the launch never calls them (its reader writes through
// TreeWriter), and a static program that links std::ofstream carries most of the C++
// stream and locale library with it, nearly a megabyte of code that the launch would map.
#include "untar/tar_extractor.h"

#include <cstring>

#include "untar/tree_writer.h"

void TarExtractor::open_output_file(char* path, std::ofstream& out) {
  // Collapsed here too, so that the cut below lies exactly where make_dirs leaves the "/".
  collapse_slashes(path);
  out.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (out.is_open()) return;

  char* const slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  make_dirs(path, kParentFolderMode);
  *slash = '/';
  // A successful open clears the failure state of the first attempt.
  out.open(path, std::ios::out | std::ios::binary | std::ios::app);
}

void TarExtractor::write_file(char* path, const unsigned char* data, std::int32_t length) {
  std::ofstream out;
  open_output_file(path, out);
  if (out.is_open() && length > 0) out.write(reinterpret_cast<const char*>(data), length);
}
