// bundle.h -- the bundle folder: what it must hold, and its members in archive order.
// SPDX-License-Identifier: MIT
#ifndef PACKAGING_BUNDLE_H_
#define PACKAGING_BUNDLE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Every member name starts with kBundleMemberPrefix; the files that the launcher relies on,
// kRequiredFiles, and its template, kTemplateFile, are named there as well.
#include "bundle_layout/bundle_layout.h"
#include "packaging/tar_writer.h"

/// Folder entries get this mode, whatever the folder's own.
constexpr unsigned kDirectoryMode = 0775;
/// Symbolic links get this mode, which nothing reads: their own is always 0777 on Linux.
constexpr unsigned kSymlinkMode = 0777;
/// Regular files get one of these, after whether any execute bit is set on disk.
constexpr unsigned kExecutableFileMode = 0775;
constexpr unsigned kPlainFileMode = 0664;

/// One member of the bundle, as the scan found it on disk.
struct BundleEntry {
  std::string member_name;  // kBundleMemberPrefix + relative path (+ "/" for a folder)
  std::string path;         // where it lies on disk
  TarKind kind = TarKind::kFile;
  std::uint64_t size = 0;   // bytes of a file, as the scan found them; 0 for the other kinds
  tar::SparseMap sparse;    // a file with holes: its data segments, packed alone; else empty
  unsigned mode = 0;        // the mode written into its header
  std::uint64_t mtime = 0;  // its own modification time, in whole seconds
  std::string link;         // a symbolic link's target; a hard link's first member name; else empty
  bool follow = false;      // `path` is a link that --dereference follows: open it following links
  dev_t device = 0;         // the file or folder on disk (what the link leads to, when followed)
  ino_t inode = 0;
};

/// Walks the folder `bundle_dir` (which may be reached through a symbolic link) and lists it in
/// archive order: the bundle folder first, then each folder's entries sorted by name bytes, each
/// folder directly followed by its own contents.
///
/// A symbolic link is listed as a link when its target is relative and, resolved from the link's
/// folder without leaving the bundle folder (through the bundle's other links for components on
/// the way, at most kMaxLinkHops of them: untar/tree_path.h), stays inside it. Any other link is
/// refused, unless `dereference` is set: what it leads to is then listed in its place, a file as a
/// file, a folder walked like any other, and links inside such a folder must stay inside it to be
/// kept as links. A regular file that is the same file (device and inode) as one listed earlier is
/// listed as a hard link to the earlier name, except the files the launcher relies on
/// (kRequiredFiles), which always carry their data. Times below 0 are listed as 0, and beyond
/// kMaxMtime as that.
///
/// Returns 0; -1 with `error` set to one line "cannot <verb> <path>: <reason>" when a folder
/// can't be read, when an entry is a device, socket or FIFO, a link refused as above, a link to
/// a folder that holds it (with `dereference`), has a name that begins like the launcher's files
/// in progress (tar::kPartialNamePrefix). A file that has holes (SEEK_DATA and SEEK_HOLE find
/// them) is listed with its data segments, so that it is packed as a sparse member.
[[nodiscard]] int scan_bundle(const std::string& bundle_dir, bool dereference,
                              std::vector<BundleEntry>* entries, std::string* error);

/// Checks that `entries` (from scan_bundle on `bundle_dir`) hold the files the launcher relies
/// on, each as a regular file (the launch writes the template and gives the programs their
/// modes: a link there would have it change what the link leads to), and that the template
/// suits it. Returns 0, or -1 with `error` set to one line naming the
/// file and what is wrong.
[[nodiscard]] int check_bundle(const std::string& bundle_dir,
                               const std::vector<BundleEntry>& entries, std::string* error);

/// What is wrong with `text` as the desktop-entry template, by the launch's rules (template_fault:
/// at most kMaxTemplateSize bytes, no zero byte, both placeholders present, an Exec line that
/// hands the client its exact path from any folder), as the words of the packer's line; an empty
/// string when it suits the launcher.
std::string template_problem(const std::string& text);

#endif  // PACKAGING_BUNDLE_H_
