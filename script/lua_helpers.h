// lua_helpers.h -- helpers for hosts of a Lua 5.3 engine: a message channel, call-stack traces,
// an error reporter, global lookup and typed readers of stack values.
// SPDX-License-Identifier: MIT
//
// Every helper works on a state that the caller owns; none creates, closes or keeps one. They
// use only the core Lua API (no auxiliary or standard libraries) and take no locks: a state is
// used by one thread at a time, as Lua requires.
//
// The message channel: when the script has defined a global function "_ALERT", every message is
// handed to it as its only argument; otherwise the message is written to standard output as one
// line. The "_ALERT" call is unprotected: an error raised inside it leaves by a long jump to the
// innermost lua_pcall on the state (or its panic function), through the caller's frames.
#ifndef SCRIPT_LUA_HELPERS_H_
#define SCRIPT_LUA_HELPERS_H_

#include <cstdint>

struct lua_State;

// Messages and traces ------------------------------------------------------------------------

/// Formats `format` and its values printf-style, keeping at most 4095 characters, and sends the
/// text through the message channel. The stack is as it was afterwards. Errors raised by
/// "_ALERT" propagate (see above).
void script_message(lua_State* L, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Writes the call stack from `level` upward (0 is the running function, 1 its caller, ...),
/// one message per level: "%s%s() : line %d [%s : line %d]" with the prefix, the function's
/// name, its current line, the chunk's full source name and the line where the function was
/// defined, or "%sunknown : line %d [%s : line %d]" when Lua finds no name. A trace from level 0
/// starts with the heading "\t<call stack>" and marks level 0 with the prefix "->\t"; every other
/// level has the prefix "\t". A level that does not exist (or a negative one) writes nothing.
void trace_script_stack(lua_State* L, int level);

/// A Lua C function that reports the error value at the top of the stack through the message
/// channel: its text (a number is turned into its text in its slot), or "(error object is a
/// TYPE value)" for a value that has no text form. Writes no trace. Returns 0: no results; the
/// value stays at the top when the host calls it directly, e.g. after a failed lua_pcall. (As a
/// lua_pcall message handler it reports the error where it was raised, but the pcall then
/// yields nil as the error value, since the handler returns none.)
int script_error_handler(lua_State* L);

/// Pushes the value of the global `name` (nil when it is not set). Returns its Lua type code
/// (LUA_TNIL, 0, for an unset global).
int push_script_global(lua_State* L, const char* name);

// Value readers ------------------------------------------------------------------------------
//
// Each reader takes a stack index (positive from the bottom, negative from the top) and yields
// one native value. Readers push and pop nothing; only the text rule changes a slot (a number
// becomes its text). Every numeric rule starts from lua_tonumberx: a float as it is, an integer
// as a double (so 2^53 + 1 reads as 2^53), a string that reads as a number as that number, and
// 0 for anything else. Integer rules truncate toward zero and saturate at their type's limits;
// a NaN reads as 0.

/// Reads nothing: the reader for the empty result.
void value_as_void(lua_State* L, int index);
/// The text of a string, or of a number after turning the slot into that text; null for any
/// other value. The text belongs to the state and lives while the value stays on the stack.
const char* value_as_text(lua_State* L, int index);
std::int32_t value_as_int32(lua_State* L, int index);
std::int64_t value_as_int64(lua_State* L, int index);
/// 0 for a negative number, the largest value for 2^64 or more.
std::uint64_t value_as_uint64(lua_State* L, int index);
/// The nearest float; beyond the float range the largest float, then infinity, as IEEE
/// rounding gives. A NaN stays NaN.
float value_as_float(lua_State* L, int index);
double value_as_double(lua_State* L, int index);
/// A boolean as itself; any other value is true exactly when it reads as a number other than 0
/// (so "0" and nil are false, a NaN is true). Not Lua's truth rule.
bool value_as_bool(lua_State* L, int index);
/// A number (or a string that reads as one) as value_as_int64 reads it; otherwise the int64 at
/// the start of the userdata's memory (a full userdata's block, or what a light userdata points
/// to; at least 8 bytes, in host byte order); 0 for any other value.
std::int64_t value_as_int64_or_userdata(lua_State* L, int index);
/// As value_as_int64_or_userdata, with numbers read as value_as_uint64 reads them.
std::uint64_t value_as_uint64_or_userdata(lua_State* L, int index);

/// A 64-bit integer that a script may pass boxed in a userdata (a double cannot carry every
/// 64-bit value): the result types of the two userdata readers.
struct BoxedInt64 {
  std::int64_t value = 0;
};
struct BoxedUint64 {
  std::uint64_t value = 0;
};

/// The reader for native type T. The types and the rules they follow:
///
///   void                                                  value_as_void
///   const char*, const unsigned char*                     value_as_text
///   std::int32_t, std::int16_t, std::int8_t,
///   std::uint16_t, std::uint8_t                           value_as_int32, then clamped to T
///   long (std::int64_t here), long long                   value_as_int64
///   std::uint64_t                                         value_as_uint64
///   float                                                 value_as_float
///   double                                                value_as_double
///   bool                                                  value_as_bool
///   BoxedInt64                                            value_as_int64_or_userdata
///   BoxedUint64                                           value_as_uint64_or_userdata
///
/// Any other type has no reader (the template itself is deleted). In particular there is none
/// for unsigned 32-bit values, which the int32 rule would cut at 2^31 - 1: read a std::uint64_t.
template <typename T>
T read_script_value(lua_State* L, int index) = delete;

template <>
void read_script_value<void>(lua_State* L, int index);
template <>
const char* read_script_value<const char*>(lua_State* L, int index);
template <>
const unsigned char* read_script_value<const unsigned char*>(lua_State* L, int index);
template <>
std::int32_t read_script_value<std::int32_t>(lua_State* L, int index);
template <>
std::int16_t read_script_value<std::int16_t>(lua_State* L, int index);
template <>
std::int8_t read_script_value<std::int8_t>(lua_State* L, int index);
template <>
std::uint16_t read_script_value<std::uint16_t>(lua_State* L, int index);
template <>
std::uint8_t read_script_value<std::uint8_t>(lua_State* L, int index);
template <>
long read_script_value<long>(lua_State* L, int index);
template <>
long long read_script_value<long long>(lua_State* L, int index);
template <>
std::uint64_t read_script_value<std::uint64_t>(lua_State* L, int index);
template <>
float read_script_value<float>(lua_State* L, int index);
template <>
double read_script_value<double>(lua_State* L, int index);
template <>
bool read_script_value<bool>(lua_State* L, int index);
template <>
BoxedInt64 read_script_value<BoxedInt64>(lua_State* L, int index);
template <>
BoxedUint64 read_script_value<BoxedUint64>(lua_State* L, int index);

#endif  // SCRIPT_LUA_HELPERS_H_
