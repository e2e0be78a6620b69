// notify.cc -- tells the user on the desktop that a launch failed, through the freedesktop
// notification service on the session bus.
// SPDX-License-Identifier: MIT
//
// Started from a file manager, the launcher's "[ERROR]" lines reach nobody. The notice says what
// failed, where and why, and what to do, in one notification, which takes the place of the
// launch's progress notification if one is on screen. It is sent (notification_bus.h) from a
// child process that the launcher never waits for: without a bus or a notification service the
// launch ends exactly as it would without the notice.
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "bundle_layout/bundle_layout.h"
#include "desktop/notification_bus.h"
#include "fileio/file_io.h"
#include "paths/paths.h"

namespace {

// Icon names of the freedesktop icon naming specification, which every icon theme has.
constexpr char kErrorIcon[] = "dialog-error";
constexpr char kWarningIcon[] = "dialog-warning";

// A notice of a failed launch: an error, which stays until the user closes it, unless said
// otherwise.
struct Notice : Notification {
  Notice() {
    icon = kErrorIcon;
    urgency = kUrgencyCritical;
  }
};

// ---- texts ------------------------------------------------------------------------------------

// `path` as the file manager shows it: without "/./" and without a trailing "/" (the same file).
std::string clean_path(const std::string& path) {
  std::string out = without_dot_folders(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// `path` on one line, in quotes: a control character (a newline in a folder name) as "?".
std::string shown(const std::string& path) {
  // The quotes tell where a path with blanks begins and ends.
  return "\u201C" + printable_path(clean_path(path)) + "\u201D";
}

// The first thing on the way to `path` that is there but is no folder (a file where a folder
// must be), or `path` itself when it is there and no folder; empty when there is none.
std::string thing_in_the_way(const std::string& path) {
  const std::string clean = clean_path(path);
  for (std::size_t at = clean.find('/', 1);; at = clean.find('/', at + 1)) {
    std::string prefix = clean.substr(0, at);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return prefix;
    if (at == std::string::npos) return std::string();
  }
}

// True when `path` is the temporary folder of the temporary archive `tgz_path`, or one of the
// launch's own files there (the temporary archive, the ".tar" beside it).
bool in_temporary_folder(const std::string& path, const std::string& tgz_path) {
  if (tgz_path.empty()) return false;  // the launch had no temporary archive
  const std::string folder = folder_of(tgz_path);
  const std::string tar = tgz_path.substr(0, tgz_path.rfind('.'));
  return path == folder || path == tgz_path || path == tar;
}

// Bytes as whole megabytes (10^6 bytes, as file managers count), rounded up or down, as the
// launch's "[ERROR] not enough room" line gives them.
std::string megabytes(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t kMegabyte = std::uint64_t{1000} * 1000;
  return std::to_string(round_up ? (bytes + kMegabyte - 1) / kMegabyte : bytes / kMegabyte);
}

// The folder of the launcher file, as the launch found its destination; empty when unknown.
std::string launcher_folder() {
  const std::string self = read_self_path();
  const std::string::size_type separator = self.find_last_of("/\\");
  return separator == std::string::npos ? std::string() : self.substr(0, separator);
}

std::string summary_for(LaunchStep step) {
  const std::string product = kProductName;
  switch (step) {
    case LaunchStep::kDesktopEntry:
      return "Putting " + product + " on the desktop failed";
    case LaunchStep::kOpenFolder:
      return "Opening the " + product + " folder failed";
    case LaunchStep::kLocation:
    case LaunchStep::kExtract:
    case LaunchStep::kDestination:
    case LaunchStep::kUnpack:
    case LaunchStep::kPermissions:
      break;
  }
  return "Installing " + product + " failed";
}

// What happened and what to do, for a failure noted with a path and errno.
std::string explain_error(LaunchStep step, const LaunchFailure& failure,
                          const std::string& tgz_path) {
  const std::string product = kProductName;
  const std::string reason = std::strerror(failure.error);
  const std::string where = shown(failure.path);
  const std::string again = "start the launcher file again.";
  switch (failure.error) {
    case ETXTBSY:
      return where + " is in use (" + reason + "): " + product + " is running. Close " + product +
             ", then " + again;
    case ENOSPC:
    case EDQUOT:
      if (in_temporary_folder(failure.path, tgz_path)) {
        // "/tmp" may be memory (a tmpfs, as on Fedora and Arch) rather than disk.
        const std::string tmp = shown(folder_of(tgz_path));
        const std::string free_it =
            "Free some space there (delete large files you no longer "
            "need from it, or restart the computer, which empties it), "
            "then " +
            again;
        if (failure.room_needed > 0) {
          return "The temporary folder " + tmp + " has " + megabytes(failure.room_free, false) +
                 " MB free, and installing " + product + " needs " +
                 megabytes(failure.room_needed, true) + " MB there for a moment. " + free_it;
        }
        return "The temporary folder " + tmp + " is full (" + reason + "): installing " + product +
               " needs room there for a moment. " + free_it;
      }
      if (failure.room_needed > 0) {
        // Checked before anything was written: the folder of the launcher file is too small.
        return where + " has " + megabytes(failure.room_free, false) + " MB free, and installing " +
               product + " needs " + megabytes(failure.room_needed, true) +
               " MB there. Free some space on the disk, or move the launcher file to a folder "
               "with more room, then " +
               again;
      }
      return "There is no room for " + where + " (" + reason +
             "). Free some space on the disk, then " + again;
    case EACCES:
    case EPERM:
    case EROFS:
      // Only the bundle's own folder is the user's choice: the place of the launcher file.
      if (step == LaunchStep::kUnpack || step == LaunchStep::kPermissions) {
        return where + " cannot be written (" + reason +
               "). Move the launcher file to a folder you can write to, such as your Downloads "
               "folder, and start it there.";
      }
      return where + " cannot be written (" + reason + ").";
    case EEXIST:
    case ENOTDIR:
      if (in_temporary_folder(failure.path, tgz_path)) {
        // Every name the launch tried was taken; a later second draws others.
        return "The temporary file " + where + " is in the way (" + reason +
               "). Wait a moment, then " + again;
      }
      if (const std::string blocker = thing_in_the_way(failure.path); !blocker.empty()) {
        return shown(blocker) + " is in the way (" + reason + "): " + product +
               " needs a folder there. Move or rename it, then " + again;
      }
      return where + " is in the way (" + reason + "). Move or rename it, then " + again;
    case EISDIR:
      return where + " is a folder where " + product + " needs a file (" + reason +
             "). Move or rename it, then " + again;
    case EAGAIN:
    case ENOMEM:
      if (failure.path.empty()) {
        return "No new process could be started (" + reason + "). Close some programs, then " +
               again;
      }
      break;
    default:
      break;
  }
  if (failure.path.empty()) return "The launch stopped (" + reason + ").";
  return "The launcher could not use " + where + " (" + reason + ").";
}

// The notice for a launch that made the client usable in the bundle folder `bundle` and in the
// menu but could not put its entry on the desktop: why, and where the client is instead.
Notice left_out_copy_notice(const std::string& bundle) {
  const std::string product = kProductName;
  const LaunchFailure& failure = desktop_copy_failure();
  const std::string desktop = folder_of(failure.path);
  const std::string reason = " (" + std::string(std::strerror(failure.error)) + ").";
  Notice notice;
  notice.icon = kWarningIcon;
  notice.urgency = kUrgencyNormal;  // the client works; nothing has to be done
  notice.summary = product + " is installed, but not on the desktop";
  switch (failure.error) {
    case ENOENT:
      notice.body = "There is no desktop folder " + shown(desktop) + reason;
      break;
    case ENOTDIR:
      if (const std::string blocker = thing_in_the_way(desktop);
          !blocker.empty() && blocker != clean_path(desktop)) {
        notice.body =
            shown(blocker) + " is in the way of the desktop folder " + shown(desktop) + reason;
      } else {
        notice.body = "The desktop folder " + shown(desktop) + " is no folder" + reason;
      }
      break;
    case EISDIR:
      notice.body = "The desktop folder " + shown(desktop) + " holds a folder " +
                    shown(failure.path) + " where the entry goes" + reason;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      notice.body = "The desktop folder " + shown(desktop) + " cannot be written" + reason;
      break;
    case ENOSPC:
    case EDQUOT:
      notice.body = "There is no room in the desktop folder " + shown(desktop) + reason;
      break;
    default:
      notice.body = "The entry could not be put into the desktop folder " + shown(desktop) + reason;
  }
  // The menu entry was written wherever there is a data folder to hold it.
  const std::string menu = data_home_dir() ? "the applications menu, or from " : "";
  notice.body +=
      " " + product + " can be started from " + menu + "its folder " + shown(bundle) + ".";
  return notice;
}

// The notice for a launch refused because other users can change the folder `failure` names (or
// it could not be examined): the client would be theirs to swap, so the launcher file must move.
std::string location_notice_body(const LaunchFailure& failure) {
  const std::string product = kProductName;
  const std::string where = shown(failure.path);
  const std::string why =
      failure.error == EPERM
          ? "Other users of this computer can change " + where + ", and so could change " +
                product + " once it is installed there."
          : where + " could not be checked (" + std::string(std::strerror(failure.error)) + ").";
  return why +
         " Move the launcher file into a folder of your own, such as your Downloads "
         "folder or your home folder, and start it again.";
}

// The notice for a launch that stopped at `step`, from what note_launch_failure kept.
Notice compose_notice(LaunchStep step, const std::string& tgz_path) {
  const std::string product = kProductName;
  const LaunchFailure& failure = launch_failure();
  Notice notice;
  notice.summary = summary_for(step);
  const std::string folder = launcher_folder();

  if (step == LaunchStep::kDesktopEntry && desktop_copy_left_out()) {
    return left_out_copy_notice(folder + "/" + kBundleFolder);
  }
  if (step == LaunchStep::kOpenFolder) {
    notice.body = product + " is installed in " + shown(folder + "/" + kBundleFolder) +
                  "; open that folder to start it.";
    return notice;
  }
  if (step == LaunchStep::kLocation && failure.noted) {
    notice.body = location_notice_body(failure);
    return notice;
  }
  if (step == LaunchStep::kDestination) {
    notice.body = "The folder of the launcher file could not be found.";
    return notice;
  }
  if (!failure.noted) {
    // Nothing more precise was noted: a damaged payload, or the archive's temporary files.
    notice.body = step == LaunchStep::kUnpack
                      ? "The application could not be unpacked into " + shown(folder) +
                            ". The launcher file may be damaged: download it again."
                      : "The launcher file may be damaged. Download it again.";
    return notice;
  }
  if (failure.error == 0) {
    // A file whose content is at fault: the launcher file cut short, a broken entry template.
    const std::string what = shown(failure.path);
    notice.body = what + " is incomplete or damaged. Download the launcher file again.";
    return notice;
  }
  notice.body = explain_error(step, failure, tgz_path);
  return notice;
}

}  // namespace

int notify_launch_failure(LaunchStep failed_step, const std::string& tgz_path) {
  const std::string address = session_bus_address();
  if (address.empty()) return 1;
  // Composed here, before the fork: the checks of what is in the way must see the files as the
  // launch left them.
  Notice notice = compose_notice(failed_step, tgz_path);
  // In place of the progress notification, so that no stale progress stays beside the notice.
  notice.replaces_id = launch_notification_id();
  return send_notification_detached(notice, address) < 0 ? -1 : 0;
}
