// desktop_entry.cc -- fills the bundle's desktop-entry template, puts a copy on the desktop and
// one in the user's menu, refreshes the desktop and sets the modes of the launch files.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle_layout/bundle_layout.h"
#include "desktop/notification_bus.h"
#include "desktop/quiet_child.h"
#include "entry_format/entry_actions.h"
#include "entry_format/entry_format.h"
#include "entry_format/entry_template.h"
#include "fileio/file_io.h"
#include "install_record/install_record.h"
#include "launch_state/launch_state.h"
#include "paths/paths.h"
#include "translations/translations.h"

namespace {

// The scratch folder's name on the desktop, before its number.
constexpr char kScratchPrefix[] = "/corvexia-";

// A template is read whole, up to kMaxTemplateSize (bundle_layout.h): cutting it, as a fixed
// 4095-byte read would, loses lines, and the in-place rewrite would leave the cut-off tail behind
// the new text.
constexpr std::size_t kReadChunk = 4096;

// The menu entry: the same entry in the user's applications folder, where every menu (GIO's
// lookup by desktop id, which GNOME Shell's search and grid use, KDE, XFCE...) finds it.
constexpr char kMenuFolder[] = "/applications";  // below the user's data folder
// The key that names the program without which menus leave the entry out.
constexpr char kTryExecKey[] = "TryExec";
constexpr char kMenuCacheTool[] = "update-desktop-database";
constexpr mode_t kDataFolderMode = 0700;  // the XDG rule's mode for folders it makes; less umask
constexpr mode_t kMenuFolderMode = 0755;  // less the umask
// Entries in the applications folder are trusted by where they lie: readable, not executable.
constexpr mode_t kMenuEntryMode = 0644;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any new file
constexpr mode_t kScratchMode = 0755;  // less the umask
constexpr mode_t kLaunchFileMode = 0775;
constexpr int kScratchRange = 10000;  // the scratch number has at most four digits
constexpr int kScratchTries = 100;    // names tried before the refresh gives up

// The desktop copy that the last generate_desktop_entry left out; `noted` while it is left out.
// set_bundle_permissions reads it within the same launch, the notice at its end.
LaunchFailure& left_out_copy() {
  static LaunchFailure copy;
  return copy;
}

// The desktop copy `path` left out for `error`.
LaunchFailure left_out(const std::string& path, int error) {
  LaunchFailure failure;
  failure.noted = true;
  failure.path = path;
  failure.error = error;
  return failure;
}

// Reads the whole template into `text`, and no more than one byte past kMaxTemplateSize. Returns
// false on a read error (its errno in `error`), and with `error` 0 for an empty file and for one
// that the template rules refuse for its bytes (template_fault: too large, a zero byte). The
// placeholders are left to the fill, which fails without a line of its own.
bool read_template(int fd, std::string& text, int& error) {
  char chunk[kReadChunk];
  error = 0;
  while (text.size() <= kMaxTemplateSize) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const TemplateFault fault = template_fault(text);
  return !text.empty() && fault != TemplateFault::kTooLarge && fault != TemplateFault::kZeroByte;
}

// ---- the bundle's files, opened below the bundle folder without following links --------------
//
// Nobody but this user and root can change the folders on the way to the bundle folder (the
// launch checked that before it wrote anything), but the bundle itself came from a payload, which
// may have put a link where a file is needed, one that leads out of the bundle through the links
// of an earlier install. So each file that the desktop step writes or gives a mode is opened in
// the bundle folder, each folder on the way in the one above, never through a link, and is
// judged by its descriptor: a regular file of this user's. What is written or changed then is
// that file, whatever its name comes to mean afterwards.

// The descriptor of a file judged as above; "/proc/self/fd/N" names that very file (the kernel's
// link to the open file, which no rename changes).
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Judges the file open as `fd` (O_PATH, not following a link). Returns 0 when it is a regular file
// of this user's; -1 with errno ELOOP for a link, EISDIR for a folder, EINVAL for anything else
// that is no regular file (a FIFO, a device), EPERM for a file of another user's.
int judge_own_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (!S_ISREG(st.st_mode)) return -1;
  errno = EPERM;
  return st.st_uid == ::geteuid() ? 0 : -1;
}

// Opens the file `name` ("bin/corvexiaclientsos") of the bundle folder `bundle_dir` as described
// above, path only (O_PATH). Invalid with errno set when a folder on the way is missing or is a
// link (ELOOP), or when the file is none of this user's regular files (judge_own_file).
UniqueFd open_bundle_file(const std::string& bundle_dir, const char* name) {
  UniqueFd folder(::open(bundle_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (std::string_view rest = name; folder.valid();) {
    const std::string_view::size_type slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    UniqueFd next(::openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    if (slash == std::string_view::npos) {
      if (judge_own_file(next.get()) != 0) {
        const int error = errno;
        next.Close();
        errno = error;
      }
      return next;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return UniqueFd();
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return UniqueFd();
    }
    folder = std::move(next);
    rest.remove_prefix(slash + 1);
  }
  if (errno == ENOTDIR) errno = ELOOP;  // the bundle folder itself is a link
  return UniqueFd();
}

// Opens the file that the path-only descriptor `file` holds again, with `flags`, for reading or
// writing: the same file, not whatever has its name now.
UniqueFd reopen(const UniqueFd& file, int flags) {
  return UniqueFd(::open(descriptor_path(file.get()).c_str(), flags | O_NOCTTY | O_CLOEXEC));
}

// Gives the file that the path-only descriptor `file` holds the mode `mode`.
int change_mode(const UniqueFd& file, mode_t mode) {
  return ::chmod(descriptor_path(file.get()).c_str(), mode);
}

// Puts the desktop copy `path` in place whole, holding `text` (replace_file_whole: a full disk
// leaves the earlier copy as it was, never an empty or half-written one). What has that name and
// is not a regular file of this user's (a link, a folder, another user's file) is neither
// followed nor replaced: the copy is not made then, kNotCreated with errno ELOOP, EISDIR, EPERM or
// EINVAL.
WholeFileResult put_desktop_copy(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    errno = S_ISLNK(st.st_mode)   ? ELOOP
            : S_ISDIR(st.st_mode) ? EISDIR
            : S_ISREG(st.st_mode) ? EPERM
                                  : EINVAL;
    return WholeFileResult::kNotCreated;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return replace_file_whole(path, text, kNewFileMode & ~mask);
}

// Writes `text` over the start of the template open as `fd`, which it covers whole. Returns 0, or
// -1 with errno set.
int rewrite_in_place(int fd, const std::string& text) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
  return write_all(fd, text.data(), text.size());
}

// Makes `folder` a folder: creates it, and each missing folder on the way to it, with `mode`
// (less the umask), adding each one it made to `made`; existing folders keep their modes.
// Returns 0, or -1 with errno set (ENOTDIR when a file is in the way).
int make_folder_path(const std::string& folder, mode_t mode, std::vector<std::string>* made) {
  for (std::string::size_type end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && part.back() != '/') {  // a doubled "/" names no further folder
      struct stat st {};
      if (::stat(part.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;
          return -1;
        }
      } else {
        if (errno != ENOENT) return -1;
        if (::mkdir(part.c_str(), mode) == 0) {
          made->push_back(part);
        } else if (errno != EEXIST) {
          return -1;
        }
      }
    }
    if (end == std::string::npos) return 0;
  }
}

// What the desktop step wrote outside the bundle folder, for the install record.
struct WrittenOutside {
  std::vector<RecordedOutside> files;
  std::vector<std::string> made_folders;
};

// The file `path` in `role`, as written with `content`.
RecordedOutside written_file(OutsideRole role, const std::string& path,
                             const std::string& content) {
  RecordedOutside file;
  file.role = role;
  file.path = path;
  file.size = content.size();
  file.hash = hash_of(content);
  return file;
}

// Notes in the record of `bundle_dir` what this launch wrote outside the bundle folder, so that a
// removal finds it: the files written now, the earlier launches' files at other paths that still
// hold what those wrote (a desktop copy left out this time stays the launch's own), and every
// folder made for them that is still there. A record that cannot be written only costs the
// removal its knowledge of these files; the launch goes on.
void record_outside(const std::string& bundle_dir, const WrittenOutside& written) {
  InstallRecord record;
  std::string error;
  if (read_install_record(bundle_dir, &record, &error) != 1) return;
  std::vector<RecordedOutside> files = written.files;
  for (const RecordedOutside& earlier : record.outside) {
    bool written_now = false;
    for (const RecordedOutside& file : written.files) written_now |= file.path == earlier.path;
    if (!written_now && outside_as_written(earlier)) files.push_back(earlier);
  }
  std::vector<std::string> made;
  for (const std::string& folder : record.made_folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) made.push_back(folder);
  }
  for (const std::string& folder : written.made_folders) made.push_back(folder);
  static_cast<void>(update_record_outside(bundle_dir, files, made));
}

// ---- the launch's own desktop actions ---------------------------------------------------------

// The actions that the launch adds to the entries, by id; those of an earlier filling (an entry
// read back, not a template) are taken out before they are set anew.
constexpr char kRemoveAction[] = "corvexia-remove";
constexpr char kGoBackAction[] = "corvexia-go-back";
const std::vector<std::string>& launcher_action_ids() {
  static const std::vector<std::string> ids = {kRemoveAction, kGoBackAction};
  return ids;
}
// What the bundle's program does for each (kManageProgram, bundle_layout.h).
constexpr char kRemoveCommand[] = "remove";
constexpr char kGoBackCommand[] = "go-back";

// `english` with the product's name in it.
std::string with_product(const std::string& english) {
  return fill_placeholders(english, {{"product", kProductName}});
}

// The Name[xx]= values of an action named `english`, in every language.
std::vector<std::pair<std::string, std::string>> localized_names(const char* english) {
  std::vector<std::pair<std::string, std::string>> names = translations_of(english);
  for (auto& name : names) name.second = with_product(name.second);
  return names;
}

// The Exec value that runs the bundle's program `program` with `command`.
std::string program_exec(const std::string& program, const char* command) {
  const std::string line = "Exec=";
  return exec_argument_text(line, line.size(), program) + " " + command;
}

// `filled` with the launch's own actions, beside the template's: "Remove Corvexia", where the
// bundle holds its program (a regular file of this user's below the bundle folder, opened without
// following a link), and "Go back to the previous version" where an update kept the version it
// replaced (its record, kPreviousFolder); none where there is no program.
std::string with_launcher_actions(const std::string& filled, const std::string& bundle_dir) {
  std::vector<DesktopAction> actions;
  if (open_bundle_file(bundle_dir, kManageProgram).valid()) {
    const std::string program = bundle_file(bundle_dir, kManageProgram);
    actions.push_back({kRemoveAction, with_product("Remove {product}"),
                       localized_names("Remove {product}"), program_exec(program, kRemoveCommand)});
    const std::string kept_record = std::string(kPreviousFolder) + "/" + kRecordFile;
    if (open_bundle_file(bundle_dir, kept_record.c_str()).valid()) {
      actions.push_back({kGoBackAction, "Go back to the previous version",
                         localized_names("Go back to the previous version"),
                         program_exec(program, kGoBackCommand)});
    }
  }
  return with_desktop_actions(filled, launcher_action_ids(), actions);
}

// Writes the menu entry: `filled`, with a TryExec line for `client_path`, as corvexia.desktop in
// the applications folder below the user's data folder, which is made when missing (0700 for the
// data folder and any folder on the way to it, 0755 for "applications"). The file is put in place
// whole, so that a menu never reads half an entry; a relaunch from another folder replaces it and
// so points the menu at the newest bundle. Then starts update-desktop-database on the folder in
// the background, where it is installed; that it runs or how it fares changes nothing here.
// Without an absolute HOME or XDG_DATA_HOME there is no menu folder to find, and nothing to do.
// What it wrote and made goes into `written`. Returns 0, or -1 after "[ERROR] open desktop file
// failed" (a folder or the new file cannot be made) or "[ERROR] write desktop file failed" (it
// cannot be written or put in place).
int write_menu_entry(const std::string& filled, const std::string& client_path,
                     WrittenOutside* written) {
  const std::optional<std::string> data_home = data_home_dir();
  if (!data_home) return 0;
  const std::string folder = *data_home + kMenuFolder;
  const std::string path = folder + "/" + kTemplateFile;
  if (make_folder_path(*data_home, kDataFolderMode, &written->made_folders) != 0 ||
      make_folder_path(folder, kMenuFolderMode, &written->made_folders) != 0) {
    note_launch_failure(path, errno);
    std::puts("[ERROR] open desktop file failed");
    return -1;
  }
  const std::string entry = with_entry_key(filled, kTryExecKey, client_path);
  switch (replace_file_whole(path, entry, kMenuEntryMode)) {
    case WholeFileResult::kDone:
      written->files.push_back(written_file(OutsideRole::kMenuEntry, path, entry));
      break;
    case WholeFileResult::kNotCreated:
      note_launch_failure(path, errno);
      std::puts("[ERROR] open desktop file failed");
      return -1;
    case WholeFileResult::kNotWritten:
      note_launch_failure(path, errno);
      std::puts("[ERROR] write desktop file failed");
      return -1;
  }
  // Its cache maps types to the applications that open them; this entry opens none, but a
  // menu folder whose cache leaves out one of its entries is out of date.
  static_cast<void>(start_quiet_process({kMenuCacheTool, "-q", folder}));
  return 0;
}

}  // namespace

std::string with_bundle_actions(const std::string& text, const std::string& bundle_dir) {
  return with_launcher_actions(text, bundle_dir);
}

int generate_desktop_entry(const std::string& bundle_dir) {
  left_out_copy() = LaunchFailure();
  const std::string template_path = bundle_file(bundle_dir, kTemplateFile);
  const std::string copy_path = desktop_dir() + "/" + kTemplateFile;
  const std::string client_path = bundle_file(bundle_dir, kClientProgram);

  // An entry is UTF-8 text, and no escape writes other bytes into it: a folder whose name is not
  // UTF-8 (one made on a system of another character set) cannot be named in any entry, and an
  // entry that tried would be one that no desktop loads. Nothing is written; the bundle stays.
  if (const std::string folder = non_utf8_folder(bundle_dir); !folder.empty()) {
    note_launch_failure(folder, EILSEQ);
    const std::string line = "[ERROR] unusable folder " + printable_path(folder) +
                             ": its name is not UTF-8, which desktop entries need";
    std::puts(line.c_str());
    return -1;
  }

  // The template and the icon, whose paths the entries carry, must be regular files of the
  // bundle's: the trust commands and the desktops then read what was checked here.
  const UniqueFd template_file = open_bundle_file(bundle_dir, kTemplateFile);
  UniqueFd entry = template_file.valid() ? reopen(template_file, O_RDWR) : UniqueFd();
  if (!entry.valid()) {
    note_launch_failure(template_path, errno);
    std::puts("[ERROR] open desktop file failed");
    return -1;
  }
  if (!open_bundle_file(bundle_dir, kIconFile).valid()) {
    const std::string icon_path = bundle_file(bundle_dir, kIconFile);
    note_launch_failure(icon_path, errno);
    const std::string line = "[ERROR] not a regular file: " + printable_path(icon_path) + " (" +
                             std::strerror(errno) + ")";
    std::puts(line.c_str());
    return -1;
  }
  std::string text;
  int read_error = 0;
  if (!read_template(entry.get(), text, read_error)) {
    note_launch_failure(template_path, read_error);
    std::puts("[ERROR] read desktop file failed");
    return -1;
  }
  std::string filled;
  // A template without its placeholders (one filled by an earlier run, say) fails without a
  // line of its own; the caller's line says that the entry was not made.
  if (fill_desktop_template(text, bundle_dir, &filled) != 0) {
    note_launch_failure(template_path, 0);
    return -1;
  }
  filled = with_launcher_actions(filled, bundle_dir);

  // A copy that cannot be made (no desktop folder, as on a fresh account or a tiling desktop;
  // one that cannot be written) is no reason to leave the client unusable: the bundle's entry and
  // the menu entry start it as well, so the step goes on without the copy and reports the failure
  // at its end.
  LaunchFailure copy_failure;
  // Every inserted value is longer than its placeholder, so the filled text covers the whole
  // template and the in-place rewrite needs no truncation. close() is where a delayed write
  // error (quota, network file system) shows up last.
  if (rewrite_in_place(entry.get(), filled) != 0 || entry.Close() != 0) {
    note_launch_failure(template_path, errno);
    std::puts("[ERROR] write desktop file failed");
    return -1;
  }
  // The desktop copy is written only now that the bundle's entry is: a broken template leaves the
  // copy of an earlier run working.
  switch (put_desktop_copy(copy_path, filled)) {
    case WholeFileResult::kDone:
      break;
    case WholeFileResult::kNotCreated:
      copy_failure = left_out(copy_path, errno);
      std::puts("[ERROR] open desktop file failed");
      break;
    case WholeFileResult::kNotWritten:
      copy_failure = left_out(copy_path, errno);
      std::puts("[ERROR] write desktop file failed");
      break;
  }
  const bool with_copy = !copy_failure.noted;
  WrittenOutside written;
  if (with_copy)
    written.files.push_back(written_file(OutsideRole::kDesktopCopy, copy_path, filled));
  const int menu_result = write_menu_entry(filled, client_path, &written);
  record_outside(bundle_dir, written);
  if (menu_result != 0) return -1;

  if (trust_desktop_file(template_path) != 0 || (with_copy && trust_desktop_file(copy_path) != 0)) {
    std::puts("[ERROR] trust desktop file failed");
    return -1;
  }
  // Other desktops keep trust marks of their own. They are set beside the one above, once both
  // files hold their final text (one of them is a checksum of it); they change nothing in the
  // outcome of the step, so a command that cannot start is not a failure.
  static_cast<void>(mark_trusted_for_other_desktops(template_path));
  if (!with_copy) {
    // Nothing new on the desktop for its file manager to notice, and perhaps no desktop at all.
    left_out_copy() = copy_failure;
    return -1;
  }
  static_cast<void>(mark_trusted_for_other_desktops(copy_path));
  if (refresh_desktop() != 0) {
    std::puts("[ERROR] restart nautilus failed");
    return -1;
  }
  return 0;
}

bool desktop_copy_left_out() { return left_out_copy().noted; }

const LaunchFailure& desktop_copy_failure() { return left_out_copy(); }

int refresh_desktop() {
  // The second number of the run's sequence; the first named the temporary archive.
  const int first = std::rand() % kScratchRange;
  // Creating and removing a folder changes the desktop folder, which makes the file manager
  // read it again and show the new entry with its trust mark. Launches of other launcher files
  // started in the same second draw the same number and may be here at the same moment: a
  // name taken is passed over for the next ones.
  std::string scratch;
  int error = EEXIST;
  for (int i = 0; i < kScratchTries && error == EEXIST; ++i) {
    scratch = desktop_dir() + kScratchPrefix +
              to_decimal_string(static_cast<std::uint32_t>((first + i) % kScratchRange));
    error = ::mkdir(scratch.c_str(), kScratchMode) == 0 ? 0 : errno;
  }
  if (error != 0) {
    note_launch_failure(scratch, error);
    std::puts("[ERROR] create desktop tmp directory failed");
    return -1;
  }
  if (::rmdir(scratch.c_str()) != 0) {
    note_launch_failure(scratch, errno);
    std::puts("[ERROR] remove desktop tmp directory failed");
    return -1;
  }
  return 0;
}

int set_bundle_permissions(const std::string& bundle_dir) {
  // In the order of the list, each opened and given its mode before the next: a file of the
  // bundle below the bundle folder, the desktop copy in the desktop folder, neither through a
  // link; the mode goes to the file opened.
  struct LaunchFile {
    std::string path;
    const char* bundle_name;  // nullptr: the desktop copy
  };
  std::vector<LaunchFile> launch_files = {{bundle_file(bundle_dir, kTemplateFile), kTemplateFile}};
  // A copy left out is missing, or is not the launch's to change: an earlier one on a read-only
  // desktop, a folder of the user's at its name.
  if (!desktop_copy_left_out())
    launch_files.push_back({desktop_dir() + "/" + kTemplateFile, nullptr});
  launch_files.push_back({bundle_file(bundle_dir, kClientProgram), kClientProgram});
  launch_files.push_back({bundle_file(bundle_dir, kCompanionProgram), kCompanionProgram});
  for (const LaunchFile& launch_file : launch_files) {
    UniqueFd file;
    if (launch_file.bundle_name != nullptr) {
      file = open_bundle_file(bundle_dir, launch_file.bundle_name);
    } else {
      file = UniqueFd(::open(launch_file.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (file.valid() && judge_own_file(file.get()) != 0) {
        const int error = errno;
        file.Close();
        errno = error;
      }
    }
    if (!file.valid() || change_mode(file, kLaunchFileMode) != 0) {
      note_launch_failure(launch_file.path, errno);
      return -1;
    }
  }
  return 0;
}
