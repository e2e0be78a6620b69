// notification_bus.cc -- the launch's way to the desktop's notification service: the session bus,
// the Notify call through gdbus, and the id of the notification the launch keeps on screen.
// SPDX-License-Identifier: MIT
#include "desktop/notification_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/quiet_child.h"
#include "fileio/file_io.h"

extern char** environ;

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
constexpr std::size_t kMaxOutput = 4096;  // a reply of gdbus is a line or two
// gdbus bounds its calls, but not the connection: a bus that accepts and never answers would
// keep the notice's processes forever. An alarm, which outlives exec, ends them by then.
constexpr unsigned kNoticeDeadline = 30;        // seconds, for the whole notice
constexpr unsigned kCapabilitiesDeadline = 10;  // seconds, for the question before it
constexpr int kExecFailedStatus = 127;

// How gdbus prints the reply of Notify: "(uint32 7,)".
constexpr char kIdReplyPrefix[] = "(uint32 ";

std::atomic<std::uint32_t> shown_id{0};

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

// ---- the Notify call --------------------------------------------------------------------------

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

// The arguments of gdbus for `notification`, its body `body` as the server is to get it.
std::vector<std::string> notify_command(const Notification& notification, const std::string& body,
                                        const char* call_timeout) {
  std::string hints = "@a{sv} {\"urgency\": <byte " + std::to_string(notification.urgency) + ">";
  if (notification.value >= 0)
    hints += ", \"value\": <int32 " + std::to_string(notification.value) + ">";
  hints += "}";
  return {
      kGdbus,
      "call",
      "--session",
      "--timeout",
      call_timeout,
      "--dest",
      kService,
      "--object-path",
      kObjectPath,
      "--method",
      kNotifyMethod,
      gvariant_string(kProductName),  // app_name
      "uint32 " + std::to_string(notification.replaces_id),
      gvariant_string(notification.icon),
      gvariant_string(notification.summary),
      gvariant_string(body),
      "@as []",  // no actions
      hints,
      "int32 " + std::to_string(notification.expire_ms),
  };
}

std::vector<char*> exec_arguments(const std::vector<std::string>& strings) {
  std::vector<char*> args;
  args.reserve(strings.size() + 1);
  // exec takes non-const strings but changes none of them.
  for (const std::string& s : strings) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  return args;
}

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
  while (pid > 0 && output.size() < kMaxOutput) {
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

// In the notice's own process: sends `notification` and ends; never returns.
[[noreturn]] void send_and_exit(const Notification& notification, const std::string& address) {
  quiet_child();
  ::signal(SIGALRM, SIG_DFL);  // an ignored signal would stay ignored through exec
  ::alarm(kNoticeDeadline);
  ::setenv(kBusVariable, address.c_str(), 1);
  const std::string body =
      server_reads_markup() ? markup_escape(notification.body) : notification.body;
  const std::vector<std::string> argv = notify_command(notification, body, kNotifyTimeout);
  std::vector<char*> args = exec_arguments(argv);
  ::execvp(kGdbus, args.data());
  ::_exit(kExecFailedStatus);
}

// The id in gdbus's reply to Notify, "(uint32 7,)"; 0 when the reply is something else.
std::uint32_t reply_id(const std::string& reply) {
  if (reply.rfind(kIdReplyPrefix, 0) != 0) return 0;
  const char* digits = reply.c_str() + sizeof kIdReplyPrefix - 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long id = std::strtoul(digits, &end, 10);
  if (end == digits || *end != ',' || errno != 0 || id > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(id);
}

// Reads what the child writes into `fd` until it closes its end or `deadline` passes. Returns
// false when the deadline passed first.
bool read_until(int fd, std::chrono::steady_clock::time_point deadline, std::string* output) {
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (output->size() < kMaxOutput) output->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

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

pid_t send_notification_detached(const Notification& notification, const std::string& address) {
  const pid_t pid = ::fork();
  if (pid == 0) send_and_exit(notification, address);
  return pid;
}

std::uint32_t send_notification(const Notification& notification, const std::string& address,
                                int deadline_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  // Everything the child needs is made here: between posix_spawn's fork and exec nothing runs
  // that another thread's locks could hold up.
  const std::vector<std::string> argv =
      notify_command(notification, notification.body, kNotifyTimeout);
  std::vector<std::string> env;
  const std::string bus_entry = std::string(kBusVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, bus_entry.c_str(), bus_entry.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(bus_entry + address);
  std::vector<char*> args = exec_arguments(argv);
  std::vector<char*> vars = exec_arguments(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  // Standard output into the pipe, the rest on /dev/null; no other descriptor of the launch (the
  // lock on its temporary archive) goes along.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, kGdbus, &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  static_cast<void>(write_end.Close());  // the child's copy stays: its end tells the reply is over

  std::string reply;
  if (!read_until(read_end.get(), deadline, &reply)) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return reply_id(reply);
}

std::uint32_t launch_notification_id() { return shown_id.load(std::memory_order_relaxed); }

void set_launch_notification_id(std::uint32_t id) { shown_id.store(id, std::memory_order_relaxed); }
