// notification_bus.h -- the launch's way to the desktop's notification service: finding the
// session bus, the Notify call as gdbus takes it, and the one notification a launch keeps on
// screen.
// SPDX-License-Identifier: MIT
//
// Internal to desktop. What the notices say is their callers' business (notify.cc for a launch
// that failed, progress.cc for a long one); this file only carries them. Everything goes through
// gdbus (it comes with gio) in child processes, each bounded in time, so that without a bus or a
// notification service a launch ends exactly as it would without its notices.
#ifndef DESKTOP_NOTIFICATION_BUS_H_
#define DESKTOP_NOTIFICATION_BUS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

/// The product as the notices name it: their application name, and the name in their texts. Not
/// the product-path library's name string: linking that code would bring the password-database
/// lookups (getpwuid) into the static launcher image.
constexpr char kProductName[] = "Corvexia";

/// The "urgency" hint: critical notices stay until the user closes them.
constexpr int kUrgencyNormal = 1;
constexpr int kUrgencyCritical = 2;

/// One notification, as the Notify method takes it.
struct Notification {
  const char* icon = "";  ///< an icon name of the freedesktop icon naming specification
  int urgency = kUrgencyNormal;
  std::string summary;
  std::string body;               ///< plain text
  int value = -1;                 ///< the "value" hint, 0 to 100, drawn as a bar; -1: none
  std::int32_t expire_ms = -1;    ///< expire_timeout: -1 the server's default, 0 never
  std::uint32_t replaces_id = 0;  ///< the notification it takes the place of; 0: a new one
};

/// The session bus as GLib finds it: DBUS_SESSION_BUS_ADDRESS, else the socket that systemd's
/// user session puts at $XDG_RUNTIME_DIR/bus. Empty when there is neither, so that no tool falls
/// back to starting a bus of its own (autolaunch) for one notice.
std::string session_bus_address();

/// Sends `notification` on the bus at `address` from a child process that the launch never
/// waits for, and returns at once. The child first asks whether the server reads the body as
/// markup (and escapes it if so); it ends itself after 30 s whatever the bus does. Only for a
/// process that runs no other thread at the time (the child does more than exec). Returns the
/// child's PID, or -1 when no process could be started.
pid_t send_notification_detached(const Notification& notification, const std::string& address);

/// Sends `notification` on the bus at `address` and waits for the id that the server gave it,
/// for at most `deadline_ms` milliseconds, after which gdbus is killed. Safe from any thread of a
/// process that runs several (the child only execs). The body goes as it is: only for texts
/// without "&", "<" and ">", which a server that reads markup would take for markup. Returns the
/// id, or 0 when there is none (no service, no answer in time, no process).
std::uint32_t send_notification(const Notification& notification, const std::string& address,
                                int deadline_ms);

/// The id of the notification that the launch keeps on screen (its progress), which the next
/// notice of the launch replaces; 0 when there is none.
std::uint32_t launch_notification_id();

/// Keeps `id` as the launch's notification on screen (0: none).
void set_launch_notification_id(std::uint32_t id);

#endif  // DESKTOP_NOTIFICATION_BUS_H_
