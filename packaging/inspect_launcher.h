// inspect_launcher.h -- checks a launcher file without running it, and lists its members.
// SPDX-License-Identifier: MIT
//
// A launcher file is the bare launcher image, then the payload (see pack_launcher.h). Beyond the
// image's ELF headers nothing is read here: the payload is decoded and its archive read by the
// launch's own readers (untar/payload_check.h), so that what verify and list say about a payload
// is what the launch does with it. What the launch's later steps need of the bundle (its programs,
// its icon, a template that suits it) is checked on top.
#ifndef PACKAGING_INSPECT_LAUNCHER_H_
#define PACKAGING_INSPECT_LAUNCHER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "untar/payload_check.h"

/// What inspect_launcher found.
struct LauncherSummary {
  /// The file is a launcher file: its image's headers and its record were read and fit the file
  /// (whatever its payload holds).
  bool launcher_file = false;
  std::string machine;             ///< the image's machine by name ("x86-64"), once it is known
  std::uint64_t image_size = 0;    ///< as the image's ELF headers give it
  std::uint64_t payload_size = 0;  ///< the bytes the launch copies out: the record's value
  PayloadCheck payload;            ///< the payload's verdict, form and counts
  std::uint64_t warnings = 0;      ///< every warning given, the payload's and the bundle's
};

/// Checks the launcher file `path` without running it, reading its payload once: the image's ELF
/// headers and record, then the payload as the launch copies it out (the last `record` bytes of
/// the file) and unpacks it, then what the later steps of the launch need of the bundle: the
/// files bin/corvexiaclientsos, bin/corvexiaclient_desktop and res/icon/corvexia_client.png, and
/// a template corvexia.desktop that suits the launcher, whose Exec line, filled as the launch
/// fills it, starts the client by its exact path from bundle folders with any characters in their
/// names. What is not a regular file is refused before it is opened for reading, so that a FIFO
/// or a device never holds the check up. Calls `on_member` (when set) for each
/// member in archive order, and `on_warning` (when set) for each thing the launch does that the
/// bundle's author probably did not mean (a member it skips, a name it changes, a member outside
/// the bundle folder, data it never reads, bytes between the image and the payload). Returns 0
/// when the launch would copy out and unpack the payload and the bundle has what the launch
/// needs, warnings or not; -1 with `error` set to what is wrong (without the file name)
/// otherwise. `summary` gets what was found so far either way.
[[nodiscard]] int inspect_launcher(const std::string& path,
                                   const std::function<void(const CheckedMember&)>& on_member,
                                   const std::function<void(const std::string&)>& on_warning,
                                   LauncherSummary* summary, std::string* error);

/// What the launch of a launcher file would do to an installed bundle, as inspect_update finds
/// it.
struct UpdateSummary {
  std::vector<std::string> lines;  ///< one a change: "add|replace|remove|keep|refuse PATH..."
  std::uint64_t unchanged = 0;     ///< entries left as they are
  bool refused = false;            ///< the launch would refuse the payload, changing nothing
  bool recorded = false;           ///< the bundle has an install record
};

/// Judges, without writing anything, what the launch of the launcher file `path` (which
/// inspect_launcher found good) would do to the bundle folder `bundle_dir` that an earlier launch
/// installed, with the launch's own readers and the launch's own judge (update_judge.h): each
/// entry added, replaced (a type that changes included), removed (the earlier version's, which the
/// new one lacks), kept because the user changed it, or refused; what is the same is counted.
/// Paths are relative to the folder that holds `bundle_dir`. Returns 0 with `summary` set; -1
/// with `error` set when `bundle_dir` is no bundle folder or the payload cannot be read.
[[nodiscard]] int inspect_update(const std::string& path, const std::string& bundle_dir,
                                 UpdateSummary* summary, std::string* error);

#endif  // PACKAGING_INSPECT_LAUNCHER_H_
