// inspect_launcher.h -- checks a launcher file without running it, and lists its members.
// SPDX-License-Identifier: MIT
//
// A launcher file is the bare launcher image, then the payload (see pack_launcher.h); a payload
// of one gzip member, as tar czf writes it, is read as well as a blocked one.
#ifndef PACKAGING_INSPECT_LAUNCHER_H_
#define PACKAGING_INSPECT_LAUNCHER_H_

#include <cstdint>
#include <functional>
#include <string>

/// One member of the payload's tar archive.
struct LauncherMember {
  std::string name;  // as the launcher reads it; a folder's ends in "/"
  bool directory = false;
  std::uint64_t size = 0;
  unsigned mode = 0;
};

/// The parts of a launcher file.
struct LauncherSummary {
  std::uint64_t image_size = 0;    // as the image's ELF headers give it
  std::uint64_t payload_size = 0;  // the bytes that follow the image
  std::uint64_t tar_size = 0;      // the archive as decompressed
  std::uint64_t members = 0;
};

/// Checks the launcher file `path` without running it: the record equals the bytes that follow
/// the image as its ELF headers give it; they are a blocked payload whose every member holds what
/// its header and trailer say, with good CRCs, the last member shorter than a piece and nothing
/// after it, or else one gzip member that decompresses with a good CRC and length and nothing
/// after it; the tar archive holds only folders and regular files the
/// launcher unpacks, under "./corvexiaclientsos/", each folder before its contents, names of at
/// most 99 bytes, sizes below 2 GiB, good checksums, an end block and only zero bytes after it;
/// and the bundle holds the files the launcher needs, with a template that suits it. Calls
/// `on_member` (when set) for each member in archive order as it is read. Returns 0 when the
/// file is sound; -1 with `error` set to what is wrong (without the file name). `summary` gets
/// what was found so far either way.
[[nodiscard]] int inspect_launcher(const std::string& path,
                                   const std::function<void(const LauncherMember&)>& on_member,
                                   LauncherSummary* summary, std::string* error);

#endif  // PACKAGING_INSPECT_LAUNCHER_H_
