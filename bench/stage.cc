// stage.cc -- runs one stage of a launch alone, as its own process, for the stage timings.
// SPDX-License-Identifier: MIT
//
//   bench_stage copyout TGZ      the copy-out: this file's own payload into the new file TGZ
//                                (bench_attach puts a payload behind this program first)
//   bench_stage stream TGZ DEST  the launch's unpacking: TGZ decoded straight into the tar
//                                reader, the tree staged in DEST and put in place; TGZ goes
//   bench_stage gunzip GZ        the gzip stage alone: GZ into the ".tar" beside it
//   bench_stage untar TAR DEST   the tar stage alone: TAR into the folder DEST
//
// The launch runs copyout and stream; gunzip and untar are the two passes that stream does in
// one, each timed apart (the launch writes no ".tar").
//   bench_stage workers          prints how many workers the gzip stage decodes a blocked
//                                payload on here
//
// Linked like the launcher image, so that each stage costs what it costs inside a launch.
// Exit status 0 when the stage succeeded, 1 when it failed, 2 on a usage error.
#include <cstdio>
#include <string>

#include "launcher/launcher.h"
#include "untar/blocked_gunzip.h"
#include "untar/tar_extractor.h"

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "copyout" && argc == 3) return extract_payload(argv[2]) == 0 ? 0 : 1;
  if (stage == "stream" && argc == 4) return unpack_bundle(argv[2], argv[3]) == 0 ? 0 : 1;
  if (stage == "gunzip" && argc == 3) {
    TarExtractor extractor;
    return extractor.gunzip_to_tar(argv[2]) == 1 ? 0 : 1;
  }
  if (stage == "untar" && argc == 4) {
    TarExtractor extractor;
    extractor.tar_path = argv[2];
    extractor.set_destination(argv[3]);
    return extractor.untar_file() == 1 ? 0 : 1;
  }
  if (stage == "workers" && argc == 2) {
    std::printf("%u\n", blocked_gunzip_workers());
    return 0;
  }
  std::fputs(
      "usage: bench_stage copyout TGZ | stream TGZ DEST | gunzip GZ | untar TAR DEST | workers\n",
      stderr);
  return 2;
}
