// untar_tool.cc -- runs one stage of the unpacking on real files, as its own process, so that
// tests and measurements (peak memory, system calls, time) see that stage alone.
// SPDX-License-Identifier: MIT
//
//   untar_tool untar TAR DEST     the tar stage: untar_file of TAR into DEST
//   untar_tool gunzip GZ          the gzip stage: gunzip_to_tar of GZ
//   untar_tool unpack GZ DEST     the launch step's unpacking of any archive, unpack_archive
// Exit status 0 when the stage succeeded, 1 when it failed, 2 on a usage error.
#include <cstdio>
#include <string>

#include "untar/tar_extractor.h"

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "untar" && argc == 4) {
    TarExtractor extractor;
    extractor.tar_path = argv[2];
    extractor.set_destination(argv[3]);
    return extractor.untar_file() == 1 ? 0 : 1;
  }
  if (stage == "gunzip" && argc == 3) {
    TarExtractor extractor;
    return extractor.gunzip_to_tar(argv[2]) == 1 ? 0 : 1;
  }
  if (stage == "unpack" && argc == 4) return unpack_archive(argv[2], argv[3]) == 0 ? 0 : 1;
  std::fputs("usage: untar_tool untar TAR DEST | gunzip GZ | unpack GZ DEST\n", stderr);
  return 2;
}
