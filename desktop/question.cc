// question.cc -- asks the user a yes-or-no question on the desktop and waits for the answer, and
// shows a notice that a program waits to see shown.
// SPDX-License-Identifier: MIT
//
// The question goes where the desktop offers one: a notification with two actions, where the
// notification server has the "actions" capability (its ActionInvoked signal carries the answer
// over the connection that showed it, dbus_connection.h); else a dialog of zenity or kdialog,
// where one is installed and a display is there. Where neither is, the caller is told that nobody
// can be asked, and does nothing that needs the answer.
#include "desktop/desktop.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/dbus_connection.h"
#include "desktop/notification_bus.h"
#include "desktop/quiet_child.h"

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kActionsCapability[] = "actions";
constexpr char kMarkupCapability[] = "body-markup";
// Signals of the notification server, which this connection asks the bus to send it.
constexpr char kSignalMatch[] =
    "type='signal',interface='org.freedesktop.Notifications',path='/org/freedesktop/Notifications'";
constexpr char kYesAction[] = "yes";
constexpr char kNoAction[] = "no";
constexpr char kQuestionIcon[] = "dialog-question";
constexpr char kErrorIcon[] = "dialog-error";
constexpr char kInformationIcon[] = "dialog-information";

// How long each part may take: the bus and the server answer in milliseconds; the user is given
// ten minutes, after which the question counts as answered no, and goes.
constexpr auto kBusDeadline = std::chrono::seconds(5);
constexpr auto kAnswerDeadline = std::chrono::minutes(10);
constexpr int kDialogTimeoutSeconds = 600;  // zenity --timeout: the same ten minutes
constexpr int kCriticalUrgency = 2;         // stays until it is acted on or closed
constexpr int kNormalUrgency = 1;
constexpr std::int32_t kNeverExpires = 0;

DbusConnection::Deadline in(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

// `text` for a server that reads the body as markup: "&", "<" and ">" as entities.
std::string markup_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The notification server's capabilities, asked over `bus`; none when it cannot be asked.
std::vector<std::string> capabilities(DbusConnection& bus) {
  DbusMessage reply;
  if (!bus.CallAndWait(kService, kObjectPath, kInterface, "GetCapabilities", {}, in(kBusDeadline),
                       &reply)) {
    return {};
  }
  return reply.strings;
}

bool has(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shows a notification over `bus`; returns its id, or 0 when the server took none.
std::uint32_t notify(DbusConnection& bus, const std::vector<std::string>& caps, const char* icon,
                     int urgency, const std::string& summary, const std::string& body,
                     const std::vector<std::string>& actions, std::int32_t expire_ms) {
  DbusValue hints;
  hints.type = DbusValue::Type::kSmallVariants;
  hints.byte_values = true;
  hints.variants = {{"urgency", urgency}};
  DbusMessage reply;
  const bool shown = bus.CallAndWait(
      kService, kObjectPath, kInterface, "Notify",
      {dbus_string(kProductName), dbus_uint32(0), dbus_string(icon), dbus_string(summary),
       dbus_string(has(caps, kMarkupCapability) ? markup_escape(body) : body),
       dbus_strings(actions), hints, dbus_int32(expire_ms)},
      in(kBusDeadline), &reply);
  return shown && !reply.numbers.empty() ? reply.numbers[0] : 0;
}

// Asks with a notification whose actions are the two answers, over a connection of its own.
// Sets `answer` and returns true when the server could show it; false when there is no bus, no
// server or no "actions" capability.
bool ask_by_notification(const Question& question, Answer* answer) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  DbusConnection bus(address, in(kBusDeadline));
  if (!bus.connected()) return false;
  const std::vector<std::string> caps = capabilities(bus);
  if (!has(caps, kActionsCapability)) return false;
  DbusMessage reply;
  // The match before the question: the answer cannot come before the bus sends it here.
  if (!bus.CallAndWait("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "AddMatch", {dbus_string(kSignalMatch)}, in(kBusDeadline), &reply)) {
    return false;
  }
  const std::uint32_t id =
      notify(bus, caps, kQuestionIcon, kCriticalUrgency, question.summary, question.body,
             {kYesAction, question.yes, kNoAction, question.no}, kNeverExpires);
  if (id == 0) return false;
  *answer = Answer::kNo;
  const DbusConnection::Deadline deadline = in(kAnswerDeadline);
  DbusMessage message;
  while (bus.Next(deadline, &message)) {
    if (message.kind != DbusMessage::Kind::kSignal || message.numbers.empty() ||
        message.numbers[0] != id) {
      continue;
    }
    if (message.member == "ActionInvoked") {
      *answer =
          !message.strings.empty() && message.strings[0] == kYesAction ? Answer::kYes : Answer::kNo;
      break;
    }
    if (message.member == "NotificationClosed") return true;  // closed unanswered: no
  }
  // Answered, or left unanswered: the question goes from the screen either way.
  bus.Call(kService, kObjectPath, kInterface, "CloseNotification", {dbus_uint32(id)});
  return true;
}

// True when `program` is an executable file in a folder of PATH.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::string_view::size_type colon = rest.find(':');
    std::string candidate(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (candidate.empty()) continue;
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `argv` (searched on PATH) with its output on /dev/null and waits for it. Returns its exit
// status, or -1 when it did not run or was killed.
int run_and_wait(const std::vector<std::string>& argv) {
  const pid_t pid = start_quiet_process(argv);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks with a dialog of zenity or kdialog. Sets `answer` and returns true when one was shown.
bool ask_by_dialog(const Question& question, Answer* answer) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  std::vector<std::string> argv;
  if (on_path("zenity")) {
    argv = {"zenity",
            "--question",
            "--no-markup",
            "--title=" + question.summary,
            "--text=" + question.summary + "\n\n" + question.body,
            "--ok-label=" + question.yes,
            "--cancel-label=" + question.no,
            "--timeout=" + std::to_string(kDialogTimeoutSeconds)};
  } else if (on_path("kdialog")) {
    argv = {"kdialog",     "--title",    question.summary, "--yesno",  question.body,
            "--yes-label", question.yes, "--no-label",     question.no};
  } else {
    return false;
  }
  const int status = run_and_wait(argv);
  if (status < 0 || status == 127) return false;  // it did not start
  *answer = status == 0 ? Answer::kYes : Answer::kNo;
  return true;
}

}  // namespace

Answer ask_user(const Question& question) {
  Answer answer = Answer::kCannotAsk;
  if (ask_by_notification(question, &answer) || ask_by_dialog(question, &answer)) return answer;
  return Answer::kCannotAsk;
}

int show_notice(const DesktopNotice& notice) {
  const std::string address = session_bus_address();
  if (address.empty()) return -1;
  DbusConnection bus(address, in(kBusDeadline));
  if (!bus.connected()) return -1;
  const std::vector<std::string> caps = capabilities(bus);
  const std::uint32_t id = notify(bus, caps, notice.error ? kErrorIcon : kInformationIcon,
                                  notice.error ? kCriticalUrgency : kNormalUrgency, notice.summary,
                                  notice.body, {}, kNeverExpires);
  return id != 0 ? 0 : -1;
}
