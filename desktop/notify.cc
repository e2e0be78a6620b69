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
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "desktop/notification_bus.h"
#include "fileio/file_io.h"
#include "launch_state/launch_state.h"
#include "paths/paths.h"
#include "translations/translations.h"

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

// `path` on one line, for a message that puts it in quotes, which tell where a path with blanks
// begins and ends: a control character (a newline in a folder name) as "?".
std::string shown(const std::string& path) { return printable_path(clean_path(path)); }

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

// The folder of the launcher file, as the launch found its destination; empty when unknown.
std::string launcher_folder() {
  const std::string self = read_self_path();
  const std::string::size_type separator = self.find_last_of("/\\");
  return separator == std::string::npos ? std::string() : self.substr(0, separator);
}

// `english` in the user's language (translations.h), with the product's name and `values` put
// in.
std::string localized_text(const char* english, std::vector<MessageValue> values = {}) {
  values.push_back({"product", kProductName});
  return localized(english, values);
}

// Why the system refused, as strerror words `error`, in the user's language.
std::string reason_for(int error) { return localized(std::strerror(error)); }

std::string summary_for(LaunchStep step) {
  switch (step) {
    case LaunchStep::kDesktopEntry:
      return localized_text("Putting {product} on the desktop failed");
    case LaunchStep::kOpenFolder:
      return localized_text("Opening the {product} folder failed");
    case LaunchStep::kLocation:
    case LaunchStep::kExtract:
    case LaunchStep::kDestination:
    case LaunchStep::kUnpack:
    case LaunchStep::kPermissions:
      break;
  }
  return localized_text("Installing {product} failed");
}

// What happened and what to do, for a failure noted with a path and errno.
std::string explain_error(LaunchStep step, const LaunchFailure& failure,
                          const std::string& tgz_path) {
  const std::vector<MessageValue> values = {{"path", shown(failure.path)},
                                            {"reason", reason_for(failure.error)}};
  switch (failure.error) {
    case ETXTBSY:
      return localized_text(
          "“{path}” is in use ({reason}): {product} is running. Close {product}, then start the "
          "launcher file again.",
          values);
    case ENOSPC:
    case EDQUOT: {
      std::vector<MessageValue> room = values;
      room.push_back({"free", std::to_string(whole_megabytes(failure.room_free, false))});
      room.push_back({"needed", std::to_string(whole_megabytes(failure.room_needed, true))});
      if (in_temporary_folder(failure.path, tgz_path)) {
        // "/tmp" may be memory (a tmpfs, as on Fedora and Arch) rather than disk.
        room.push_back({"folder", shown(folder_of(tgz_path))});
        if (failure.room_needed > 0) {
          return localized_text(
              "The temporary folder “{folder}” has {free} MB free, and installing {product} needs "
              "{needed} MB there for a moment. Free some space there (delete large files you no "
              "longer need from it, or restart the computer, which empties it), then start the "
              "launcher file again.",
              room);
        }
        return localized_text(
            "The temporary folder “{folder}” is full ({reason}): installing {product} needs room "
            "there for a moment. Free some space there (delete large files you no longer need "
            "from it, or restart the computer, which empties it), then start the launcher file "
            "again.",
            room);
      }
      if (failure.room_needed > 0) {
        // Checked before anything was written: the folder of the launcher file is too small.
        return localized_text(
            "“{path}” has {free} MB free, and installing {product} needs {needed} MB there. Free "
            "some space on the disk, or move the launcher file to a folder with more room, then "
            "start the launcher file again.",
            room);
      }
      return localized_text(
          "There is no room for “{path}” ({reason}). Free some space on the disk, then start the "
          "launcher file again.",
          values);
    }
    case EACCES:
    case EPERM:
    case EROFS:
      // Only the bundle's own folder is the user's choice: the place of the launcher file.
      if (step == LaunchStep::kUnpack || step == LaunchStep::kPermissions) {
        return localized_text(
            "“{path}” cannot be written ({reason}). Move the launcher file to a folder you can "
            "write to, such as your Downloads folder, and start it there.",
            values);
      }
      return localized_text("“{path}” cannot be written ({reason}).", values);
    case EEXIST:
    case ENOTDIR:
      if (in_temporary_folder(failure.path, tgz_path)) {
        // Every name the launch tried was taken; a later second draws others.
        return localized_text(
            "The temporary file “{path}” is in the way ({reason}). Wait a moment, then start the "
            "launcher file again.",
            values);
      }
      if (const std::string blocker = thing_in_the_way(failure.path); !blocker.empty()) {
        return localized_text(
            "“{path}” is in the way ({reason}): {product} needs a folder there. Move or rename "
            "it, then start the launcher file again.",
            {{"path", shown(blocker)}, {"reason", reason_for(failure.error)}});
      }
      return localized_text(
          "“{path}” is in the way ({reason}). Move or rename it, then start the launcher file "
          "again.",
          values);
    case EFBIG:
      // FAT drives (USB sticks, SD cards formatted long ago) hold no file of 4 GiB or more.
      return localized_text(
          "The drive of “{path}” cannot hold files that big ({reason}). Move the launcher file to "
          "a drive formatted with exFAT, NTFS or ext4, then start the launcher file again.",
          values);
    case EISDIR:
      return localized_text(
          "“{path}” is a folder where {product} needs a file ({reason}). Move or rename it, then "
          "start the launcher file again.",
          values);
    case EILSEQ:
      // A folder whose name no desktop entry can hold (generate_desktop_entry).
      return localized_text(
          "The name of the folder “{path}” is not UTF-8 text, so the desktop and the menu cannot "
          "start {product} from there. Rename the folder, or move the launcher file into another "
          "folder, then start the launcher file again.",
          values);
    case EAGAIN:
    case ENOMEM:
      if (failure.path.empty()) {
        return localized_text(
            "No new process could be started ({reason}). Close some programs, then start the "
            "launcher file again.",
            values);
      }
      break;
    default:
      break;
  }
  if (failure.path.empty()) return localized_text("The launch stopped ({reason}).", values);
  return localized_text("The launcher could not use “{path}” ({reason}).", values);
}

// Why the entry is not on the desktop, for the notice of left_out_copy_notice: one sentence.
std::string why_left_out(const LaunchFailure& failure, const std::string& desktop) {
  const std::vector<MessageValue> values = {{"folder", shown(desktop)},
                                            {"path", shown(failure.path)},
                                            {"reason", reason_for(failure.error)}};
  switch (failure.error) {
    case ENOENT:
      return localized_text("There is no desktop folder “{folder}” ({reason}).", values);
    case ENOTDIR:
      if (const std::string blocker = thing_in_the_way(desktop);
          !blocker.empty() && blocker != clean_path(desktop)) {
        return localized_text("“{path}” is in the way of the desktop folder “{folder}” ({reason}).",
                              {{"folder", shown(desktop)},
                               {"path", shown(blocker)},
                               {"reason", reason_for(failure.error)}});
      }
      return localized_text("The desktop folder “{folder}” is no folder ({reason}).", values);
    case EISDIR:
      return localized_text(
          "The desktop folder “{folder}” holds a folder “{path}” where the entry goes ({reason}).",
          values);
    case EACCES:
    case EPERM:
    case EROFS:
      return localized_text("The desktop folder “{folder}” cannot be written ({reason}).", values);
    case ENOSPC:
    case EDQUOT:
      return localized_text("There is no room in the desktop folder “{folder}” ({reason}).",
                            values);
    default:
      return localized_text(
          "The entry could not be put into the desktop folder “{folder}” ({reason}).", values);
  }
}

// What a payload refused before anything was written means, and what to do. Nothing changed.
std::string explain_refusal(const LaunchFailure& failure) {
  const std::vector<MessageValue> path = {{"path", shown(failure.path)}};
  switch (failure.refusal) {
    case LaunchRefusal::kMissingFile:
      return localized_text(
          "The launcher file holds no complete {product}: “{path}” is missing from it. Nothing "
          "was changed. Download the launcher file again.",
          path);
    case LaunchRefusal::kNotOwn:
      return localized_text(
          "The launcher file would replace “{path}”, which is not part of {product}. Nothing was "
          "changed. Move the launcher file into a folder of its own and start it there, or "
          "download it again.",
          path);
    case LaunchRefusal::kUsersFiles: {
      std::string files;
      for (std::size_t i = 0; i < failure.files.size(); ++i) {
        files += (i == 0 ? "\u201C" : ", \u201C") + shown(failure.files[i]) + "\u201D";
      }
      if (failure.more_files > 0) {
        files = localized_text("{files} and {count} more",
                               {{"files", files}, {"count", std::to_string(failure.more_files)}});
      }
      return localized_text(
          "The new version of {product} replaces the folder “{path}”, which holds files you "
          "added: {files}. Nothing was changed. Move them elsewhere, then start the launcher file "
          "again.",
          {{"path", shown(failure.path)}, {"files", files}});
    }
    case LaunchRefusal::kNone:
      break;
  }
  return localized_text("“{path}” is incomplete or damaged. Download the launcher file again.",
                        path);
}

// The notice for a launch that made the client usable in the bundle folder `bundle` and in the
// menu but could not put its entry on the desktop: why, and where the client is instead.
Notice left_out_copy_notice(const std::string& bundle) {
  const LaunchFailure& failure = desktop_copy_failure();
  Notice notice;
  notice.icon = kWarningIcon;
  notice.urgency = kUrgencyNormal;  // the client works; nothing has to be done
  notice.summary = localized_text("{product} is installed, but not on the desktop");
  // The menu entry was written wherever there is a data folder to hold it.
  const std::string alternative =
      data_home_dir()
          ? localized_text(
                "{product} can be started from the applications menu, or from its folder "
                "“{folder}”.",
                {{"folder", shown(bundle)}})
          : localized_text("{product} can be started from its folder “{folder}”.",
                           {{"folder", shown(bundle)}});
  notice.body = localized_text(
      "{problem} {alternative}",
      {{"problem", why_left_out(failure, folder_of(failure.path))}, {"alternative", alternative}});
  return notice;
}

// The notice for a launch refused because other users can change the folder `failure` names (or
// it could not be examined): the client would be theirs to swap, so the launcher file must move.
std::string location_notice_body(const LaunchFailure& failure) {
  if (failure.error == EPERM) {
    return localized_text(
        "Other users of this computer can change “{path}”, and so could change {product} once it "
        "is installed there. Move the launcher file into a folder of your own, such as your "
        "Downloads folder or your home folder, and start it again.",
        {{"path", shown(failure.path)}});
  }
  return localized_text(
      "“{path}” could not be checked ({reason}). Move the launcher file into a folder of your own, "
      "such as your Downloads folder or your home folder, and start it again.",
      {{"path", shown(failure.path)}, {"reason", reason_for(failure.error)}});
}

// The notice for a launch that stopped at `step`, from what note_launch_failure kept.
Notice compose_notice(LaunchStep step, const std::string& tgz_path) {
  const LaunchFailure& failure = launch_failure();
  Notice notice;
  notice.summary = summary_for(step);
  const std::string folder = launcher_folder();

  if (step == LaunchStep::kDesktopEntry && desktop_copy_left_out()) {
    return left_out_copy_notice(folder + "/" + kBundleFolder);
  }
  if (step == LaunchStep::kOpenFolder) {
    notice.body =
        localized_text("{product} is installed in “{folder}”; open that folder to start it.",
                       {{"folder", shown(folder + "/" + kBundleFolder)}});
    return notice;
  }
  if (step == LaunchStep::kLocation && failure.noted) {
    notice.body = location_notice_body(failure);
    return notice;
  }
  if (step == LaunchStep::kDestination) {
    notice.body = localized_text("The folder of the launcher file could not be found.");
    return notice;
  }
  if (!failure.noted) {
    // Nothing more precise was noted: a damaged payload, or the archive's temporary files.
    notice.body = step == LaunchStep::kUnpack
                      ? localized_text(
                            "The application could not be unpacked into “{folder}”. The "
                            "launcher file may be damaged: download it again.",
                            {{"folder", shown(folder)}})
                      : localized_text("The launcher file may be damaged. Download it again.");
    return notice;
  }
  if (failure.refusal != LaunchRefusal::kNone) {
    notice.body = explain_refusal(failure);
    return notice;
  }
  if (failure.error == 0) {
    // A file whose content is at fault: the launcher file cut short, a broken entry template.
    notice.body =
        localized_text("“{path}” is incomplete or damaged. Download the launcher file again.",
                       {{"path", shown(failure.path)}});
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
