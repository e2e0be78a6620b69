// dbus_connection.h -- a connection of its own to the session bus, speaking the D-Bus wire
// protocol, for a question on the desktop that waits for the user's answer.
// SPDX-License-Identifier: MIT
//
// Internal to desktop. A notification server sends the answer to a notification's actions
// (ActionInvoked) to the connection that showed it, and to no other: gdbus, which the launch's
// notices go through, makes one connection per call and is gone by the time the user answers. So
// the question and its answer go over this one connection. It speaks only what that takes: the
// EXTERNAL authentication of a Unix socket ("unix:path=" and "unix:abstract=" addresses), method
// calls whose arguments are strings, numbers, arrays of strings and a dictionary of small
// variants, and the replies and signals that carry strings and numbers. Everything is bounded in
// time; nothing here prints.
#ifndef DESKTOP_DBUS_CONNECTION_H_
#define DESKTOP_DBUS_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fileio/file_io.h"

/// One argument of a method call.
struct DbusValue {
  enum class Type {
    kString,        ///< s
    kUint32,        ///< u
    kInt32,         ///< i
    kStrings,       ///< as
    kSmallVariants  ///< a{sv}, each value a byte ("y") or an int32 ("i")
  };
  Type type = Type::kString;
  std::string text;
  std::uint32_t number = 0;  ///< kUint32; kInt32 as its two's complement
  std::vector<std::string> strings;
  /// kSmallVariants: (key, value) with the value a byte when `byte_values`, else an int32.
  std::vector<std::pair<std::string, std::int32_t>> variants;
  bool byte_values = false;
};

DbusValue dbus_string(const std::string& text);
DbusValue dbus_uint32(std::uint32_t number);
DbusValue dbus_int32(std::int32_t number);
DbusValue dbus_strings(const std::vector<std::string>& strings);

/// A message that came in: a method's reply or error, or a signal; its arguments that are strings
/// or 32-bit numbers, in order (other arguments are passed over); an array of strings comes as its
/// strings.
struct DbusMessage {
  enum class Kind { kReply, kError, kSignal, kOther };
  Kind kind = Kind::kOther;
  std::uint32_t reply_serial = 0;  ///< kReply, kError: the call it answers
  std::string interface;           ///< kSignal
  std::string member;              ///< kSignal
  std::vector<std::string> strings;
  std::vector<std::uint32_t> numbers;
};

class DbusConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  /// Connects to the bus at `address` (a D-Bus address: "unix:path=...", "unix:abstract=...", a
  /// list of them parted by ";"), authenticates as this user and says Hello, by `deadline`.
  /// connected() tells whether it worked.
  DbusConnection(const std::string& address, Deadline deadline);

  bool connected() const { return fd_.valid(); }

  /// Calls `member` of `interface` on `path` of `destination` with `args`; returns its serial, or
  /// 0 when it could not be sent (the connection is then closed).
  std::uint32_t Call(const std::string& destination, const std::string& path,
                     const std::string& interface, const std::string& member,
                     const std::vector<DbusValue>& args);

  /// Reads the next message by `deadline`. Returns true with `message` set; false when the
  /// deadline passed, or the connection ended or broke (then closed).
  bool Next(Deadline deadline, DbusMessage* message);

  /// Calls and waits for its reply (passing over every other message). Returns true with `reply`
  /// set to a reply; false for an error, no answer by `deadline` or no connection.
  bool CallAndWait(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& member,
                   const std::vector<DbusValue>& args, Deadline deadline, DbusMessage* reply);

 private:
  bool Connect(const std::string& address, Deadline deadline);
  bool ReadSome(Deadline deadline);

  UniqueFd fd_;
  std::uint32_t serial_ = 0;
  std::string in_;  // bytes read and not yet taken
};

#endif  // DESKTOP_DBUS_CONNECTION_H_
