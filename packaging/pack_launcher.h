// pack_launcher.h -- packs a bundle folder into a launcher file.
// SPDX-License-Identifier: MIT
//
// A launcher file is the bare launcher image, then the payload: a gzip-compressed tar archive of
// the bundle, with member names "./corvexiaclientsos/...". The packer writes it as a blocked
// payload (untar/blocked_gzip_format.h: plain multi-member gzip that the launcher decodes on all
// its cores). The image's 8-byte record (section ".tgzfile") holds the payload's length; the
// launcher copies out that many bytes from the end of its own file.
#ifndef PACKAGING_PACK_LAUNCHER_H_
#define PACKAGING_PACK_LAUNCHER_H_

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/// Input bytes per member unless told otherwise, chosen on the benchmark bundles
/// (bench/results.md, "Piece size"): the launcher holds a member and a piece per core (at most a
/// piece and three fifths of one), so its peak memory grows with the piece (3.7 MiB at 768 KiB
/// on two cores, 4.4 MiB at 1 MiB, before it streamed the members that hardly shrink); each
/// member starts with an empty window, so the payload shrinks as the piece grows (against gzip
/// -6 on the 60 MB bundle, at level 6: +0.6% at 512 KiB, +0.03% at 768 KiB, -0.2% at 1 MiB).
constexpr std::uint32_t kDefaultPieceSize = std::uint32_t{768} * 1024;

/// How pack_launcher works; the defaults make a launcher file as the build ships it.
struct PackOptions {
  /// Compression level, 1 (fastest) to 9 (smallest). libdeflate's 7 costs about what its 6 does
  /// and pays for the members' empty windows, so that the payload comes out no larger than
  /// gzip -6 gives on a bundle of programs (on the 60 MB benchmark bundle: 0.999 of it, against
  /// 1.0003 at 6).
  int level = 7;
  /// Bytes of tar per gzip member, 1 to blocked_gzip::kMaxPieceSize. The launcher holds up to a
  /// piece and three fifths of one in memory per core.
  std::uint32_t piece_size = kDefaultPieceSize;
  /// Threads that compress; the output is the same for any number.
  unsigned threads = 1;
  /// When set, the latest modification time a member gets, in seconds since the epoch
  /// (SOURCE_DATE_EPOCH): later ones are cut to it, as GNU tar's --clamp-mtime does. Each member
  /// otherwise gets its own.
  std::optional<std::uint64_t> clamp_mtime;
  /// Pack what a link that leads out of the bundle folder leads to, instead of refusing it
  /// (scan_bundle).
  bool dereference = false;
  /// Called now and then with the archive bytes packed so far and their total, when set.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  /// When set and the value it points to becomes nonzero (a signal handler sets it), the packing
  /// stops and fails.
  const volatile std::sig_atomic_t* cancel = nullptr;
};

/// Packs the folder `bundle_dir` behind a copy of the bare launcher image `image_path` and
/// writes the launcher file `output_path` with mode 0755. The file is written under a temporary
/// name in the output's folder and renamed over `output_path` when complete. Returns 0; -1 with
/// `error` set to one line "cannot <verb> <file>: <reason>" when the image or the bundle does not
/// suit the launcher (scan_bundle, check_bundle), the bundle's programs are for another machine
/// than the image (check_image_machine), `output_path` lies inside the bundle folder or is the
/// image or a file of the bundle, a file can't be read or the output can't be written. Nothing
/// is written before the checks have passed; on failure no temporary file is left and
/// `output_path` is as it was before.
[[nodiscard]] int pack_launcher(const std::string& image_path, const std::string& bundle_dir,
                                const std::string& output_path, const PackOptions& options,
                                std::string* error);

#endif  // PACKAGING_PACK_LAUNCHER_H_
