// notify.cc -- tells the user on the desktop that a launch failed, through the freedesktop
// notification service on the session bus.
// SPDX-License-Identifier: MIT
//
// Started from a file manager, the launcher's "[ERROR]" lines reach nobody. The notice says what
// failed, where and why, and what to do, in one notification. It is sent by gdbus (it comes with
// gio) in a child process that the launcher never waits for: without a bus or a notification
// service the launch ends exactly as it would without the notice.
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/quiet_child.h"
#include "fileio/file_io.h"
#include "paths/paths.h"

namespace {

constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kRuntimeDirVariable[] = "XDG_RUNTIME_DIR";
constexpr char kBusSocketName[] = "/bus";  // the session bus of systemd and of dbus-broker

constexpr char kGdbus[] = "gdbus";
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kNotifyMethod[] = "org.freedesktop.Notifications.Notify";
constexpr char kCapabilitiesMethod[] = "org.freedesktop.Notifications.GetCapabilities";
constexpr char kMarkupCapability[] = "'body-markup'";  // as gdbus prints the array of strings
constexpr char kCapabilitiesTimeout[] = "5";           // seconds, gdbus --timeout
constexpr char kNotifyTimeout[] = "10";
constexpr std::size_t kMaxCapabilitiesOutput = 4096;
// gdbus bounds its calls, but not the connection: a bus that accepts and never answers would
// keep the notice's processes forever. An alarm, which outlives exec, ends them by then.
constexpr unsigned kNoticeDeadline = 30;        // seconds, for the whole notice
constexpr unsigned kCapabilitiesDeadline = 10;  // seconds, for the question before it
constexpr int kExecFailedStatus = 127;

// Icon names of the freedesktop icon naming specification, which every icon theme has.
constexpr char kErrorIcon[] = "dialog-error";
constexpr char kWarningIcon[] = "dialog-warning";
// The "urgency" hint: critical notices stay until the user closes them.
constexpr int kUrgencyNormal = 1;
constexpr int kUrgencyCritical = 2;

// The product as the notices name it. Not the product-path library's name string: linking that
// code would bring the password-database lookups (getpwuid) into the static launcher image.
constexpr char kProductName[] = "Corvexia";
constexpr char kBundleName[] = "corvexiaclientsos";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD, for bytes that are not UTF-8

struct Notice {
  const char* icon = kErrorIcon;
  int urgency = kUrgencyCritical;
  std::string summary;
  std::string body;  // plain text
};

// ---- the bus ----------------------------------------------------------------------------------

// `path` as the value of a D-Bus address: every byte but [-0-9A-Za-z_/.*] as %XX.
std::string dbus_address_escape(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                       std::strchr("-_/.*", c) != nullptr;
    if (plain && u != 0) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// The session bus as GLib finds it: DBUS_SESSION_BUS_ADDRESS, else the socket that systemd's
// user session puts at $XDG_RUNTIME_DIR/bus. Empty when there is neither, so that no tool falls
// back to starting a bus of its own (autolaunch) for one notice.
std::string session_bus_address() {
  const char* address = std::getenv(kBusVariable);
  if (address != nullptr && *address != '\0') return address;
  const char* runtime_dir = std::getenv(kRuntimeDirVariable);
  if (runtime_dir == nullptr || *runtime_dir == '\0') return std::string();
  const std::string socket = std::string(runtime_dir) + kBusSocketName;
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::string();
  return "unix:path=" + dbus_address_escape(socket);
}

// ---- texts ------------------------------------------------------------------------------------

// Appends the code point `cp` to `out` as UTF-8.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes `text` as UTF-8 and hands each code point to `take`; a byte that starts no valid
// sequence (a path is any bytes) comes as U+FFFD, since D-Bus carries only valid UTF-8 and
// rejects the whole message otherwise.
template <typename Take>
void for_each_code_point(const std::string& text, Take take) {
  constexpr unsigned kInvalid = 0xFFFD;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned lead = *p;
    std::size_t length = 0;
    unsigned cp = 0;
    unsigned min = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      min = 0x10000;
    }
    bool valid = length != 0 && static_cast<std::size_t>(end - p) >= length;
    for (std::size_t i = 1; valid && i < length; ++i) {
      valid = (p[i] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8 either.
    valid = valid && cp >= min && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (!valid) {
      take(kInvalid);
      ++p;
      continue;
    }
    take(cp);
    p += length;
  }
}

// `text` as a GVariant text-format string literal, which is how gdbus reads each argument: in
// double quotes, with a backslash before a quote or backslash and every control character as
// \uXXXX, so that no text (a path with quotes in it) can end the literal or change the call.
std::string gvariant_string(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for_each_code_point(text, [&out](unsigned cp) {
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      append_utf8(out, cp);
    }
  });
  out += '"';
  return out;
}

// `text` for a server that reads the body as markup: "&", "<" and ">" as entities, so that a
// path shows as it is instead of being taken for tags.
std::string markup_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

// The folder that holds `path`: "/tmp" for the temporary archive.
std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when `path` is the temporary folder of the temporary archive `tgz_path`, or one of the
// launch's own files there (the temporary archive, the ".tar" beside it).
bool in_temporary_folder(const std::string& path, const std::string& tgz_path) {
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

// The notice for a launch that stopped at `step`, from what note_launch_failure kept.
Notice compose_notice(LaunchStep step, const std::string& tgz_path) {
  const std::string product = kProductName;
  const LaunchFailure& failure = launch_failure();
  Notice notice;
  notice.summary = summary_for(step);
  const std::string folder = launcher_folder();

  if (step == LaunchStep::kDesktopEntry && desktop_copy_left_out()) {
    return left_out_copy_notice(folder + "/" + kBundleName);
  }
  if (step == LaunchStep::kOpenFolder) {
    notice.body = product + " is installed in " + shown(folder + "/" + kBundleName) +
                  "; open that folder to start it.";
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

// ---- sending ----------------------------------------------------------------------------------

// In the notice's own process: true when the notification server reads the body as markup.
// Asks it (GetCapabilities); a server that cannot be asked is taken to read plain text.
bool server_reads_markup() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kCapabilitiesDeadline);
    ::dup2(fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
    const char* const argv[] = {
        kGdbus,   "call",          "--session", "--timeout", kCapabilitiesTimeout, "--dest",
        kService, "--object-path", kObjectPath, "--method",  kCapabilitiesMethod,  nullptr};
    ::execvp(kGdbus, const_cast<char* const*>(argv));
    ::_exit(kExecFailedStatus);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[512];
  while (pid > 0 && output.size() < kMaxCapabilitiesOutput) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return output.find(kMarkupCapability) != std::string::npos;
}

// In the notice's own process: sends `notice` and ends; never returns.
[[noreturn]] void send_and_exit(const Notice& notice, const std::string& address) {
  quiet_child();
  ::signal(SIGALRM, SIG_DFL);  // an ignored signal would stay ignored through exec
  ::alarm(kNoticeDeadline);
  ::setenv(kBusVariable, address.c_str(), 1);
  const std::string body = server_reads_markup() ? markup_escape(notice.body) : notice.body;
  const std::vector<std::string> argv = {
      kGdbus,
      "call",
      "--session",
      "--timeout",
      kNotifyTimeout,
      "--dest",
      kService,
      "--object-path",
      kObjectPath,
      "--method",
      kNotifyMethod,
      gvariant_string(kProductName),  // app_name
      "uint32 0",                     // replaces_id: a new notice
      gvariant_string(notice.icon),
      gvariant_string(notice.summary),
      gvariant_string(body),
      "@as []",  // no actions
      "@a{sv} {\"urgency\": <byte " + std::to_string(notice.urgency) + ">}",
      "int32 -1",  // expire_timeout: the server's own default
  };
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(kGdbus, args.data());
  ::_exit(kExecFailedStatus);
}

}  // namespace

int notify_launch_failure(LaunchStep failed_step, const std::string& tgz_path) {
  const std::string address = session_bus_address();
  if (address.empty()) return 1;
  // Composed here, before the fork: the checks of what is in the way must see the files as the
  // launch left them.
  const Notice notice = compose_notice(failed_step, tgz_path);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) send_and_exit(notice, address);
  return 0;
}
