// bundle.h -- the bundle folder: what it must hold, and its members in archive order.
// SPDX-License-Identifier: MIT
#ifndef PACKAGING_BUNDLE_H_
#define PACKAGING_BUNDLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop.h"  // kMaxTemplateSize: what the launch reads of the template

/// Every member name starts with this: the launcher unpacks the bundle folder under this name.
constexpr char kBundleMemberPrefix[] = "./corvexiaclientsos/";

/// The desktop-entry template, relative to the bundle folder.
constexpr char kTemplateMember[] = "corvexia.desktop";

/// The regular files that the launcher relies on, relative to the bundle folder.
constexpr const char* kRequiredFiles[] = {kTemplateMember, "bin/corvexiaclientsos",
                                          "bin/corvexiaclient_desktop",
                                          "res/icon/corvexia_client.png"};

/// Folder entries get this mode, whatever the folder's own.
constexpr unsigned kDirectoryMode = 0775;
/// Regular files get one of these, after whether any execute bit is set on disk.
constexpr unsigned kExecutableFileMode = 0775;
constexpr unsigned kPlainFileMode = 0664;

/// One folder or regular file of the bundle.
struct BundleEntry {
  std::string member_name;  // kBundleMemberPrefix + relative path (+ "/" for a folder)
  std::string path;         // where it lies on disk
  bool directory = false;
  std::uint64_t size = 0;  // bytes, as the scan found them; 0 for a folder
  unsigned mode = 0;       // the mode written into its header
};

/// Walks the folder `bundle_dir` (which may be reached through a symbolic link; nothing below
/// it is followed) and lists it in archive order: the bundle folder first, then each folder's
/// entries sorted by name bytes, each folder directly followed by its own contents. Returns 0;
/// -1 with `error` set to one line "cannot <verb> <path>: <reason>" when a folder can't be read,
/// or when an entry is a symbolic link, device, socket or FIFO, has a member name longer than
/// the launcher reads, a name that begins like the launcher's files in progress
/// (tar::kPartialNamePrefix), or is a file of 2 GiB or more.
[[nodiscard]] int scan_bundle(const std::string& bundle_dir, std::vector<BundleEntry>* entries,
                              std::string* error);

/// Checks that `entries` (from scan_bundle on `bundle_dir`) hold the files the launcher relies
/// on and that the template suits it. Returns 0, or -1 with `error` set to one line naming the
/// file and what is wrong.
[[nodiscard]] int check_bundle(const std::string& bundle_dir,
                               const std::vector<BundleEntry>& entries, std::string* error);

/// What is wrong with `text` as the desktop-entry template, or an empty string when it suits the
/// launcher: at most kMaxTemplateSize bytes, no zero byte, both placeholders present.
std::string template_problem(const std::string& text);

#endif  // PACKAGING_BUNDLE_H_
