// lua_helpers.cc -- message channel, call-stack trace, error reporter and value readers over Lua.
// SPDX-License-Identifier: MIT
//
// Rule of this file: no object with a destructor is alive across a lua_* call that can raise.
// The Lua core leaves an error by a long jump, which would skip such destructors; so buffers
// are plain arrays on the stack, and a va_list is ended before the first Lua call. Only the core
// Lua API is used: no auxiliary or standard libraries.
#include "script/lua_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

extern "C" {
#include <lua.h>
}

namespace {

constexpr std::size_t kMessageBufferSize = 4096;  // 4095 characters + the terminating zero
constexpr const char* kAlertHook = "_ALERT";
constexpr const char* kTraceHeading = "\t<call stack>";
constexpr const char* kRunningPrefix = "->\t";  // marks level 0 of a trace
constexpr const char* kCallerPrefix = "\t";
// "n": name; "S": source and linedefined; "l": currentline; "u": upvalue and parameter counts.
constexpr const char* kTraceInfo = "nSlu";

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr std::uint64_t kUint64TopBit = std::uint64_t{1} << 63;

static_assert(sizeof(long) == sizeof(std::int64_t), "the int64 rule serves long");

// Truncates `number` toward zero into the signed type Int. Converting a double outside Int's
// range is undefined in C++, so such numbers saturate at Int's limits, and a NaN gives 0.
template <typename Int>
Int truncate_saturating(double number) {
  static_assert(std::numeric_limits<Int>::is_signed, "signed targets only");
  // -min is 2^(bits-1), exact as a double; min itself is exact too.
  constexpr double kLimit = -static_cast<double>(std::numeric_limits<Int>::min());
  if (std::isnan(number)) return 0;
  if (number >= kLimit) return std::numeric_limits<Int>::max();
  if (number <= -kLimit) return std::numeric_limits<Int>::min();
  return static_cast<Int>(number);
}

// Truncates `number` toward zero into an unsigned 64-bit value: below 2^63 through the signed
// truncation, from 2^63 by truncating the part above 2^63 and setting the top bit. Negative
// numbers and NaN give 0, 2^64 and more the largest value.
std::uint64_t truncate_saturating_unsigned(double number) {
  if (!(number > 0)) return 0;
  if (number >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  if (number < kTwoPow63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
  // Exact: a double in [2^63, 2^64) is a multiple of 2^11, and so is the difference.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number - kTwoPow63)) | kUint64TopBit;
}

// The number that every numeric rule starts from: lua_tonumberx gives 0 for a value that is not
// a number nor a string that reads as one.
double number_source(lua_State* L, int index) { return lua_tonumberx(L, index, nullptr); }

// The 8 bytes at the start of the userdata at `index`, or false when the value is no userdata
// (lua_touserdata gives null then, and nothing is read).
bool read_userdata_bits(lua_State* L, int index, void* bits) {
  const void* block = lua_touserdata(L, index);
  if (block == nullptr) return false;
  std::memcpy(bits, block, sizeof(std::uint64_t));  // memcpy: the block need not be aligned
  return true;
}

// The int32 rule's value clamped to the narrower type Narrow.
template <typename Narrow>
Narrow clamp_int32(std::int32_t value) {
  return static_cast<Narrow>(std::clamp<std::int32_t>(value, std::numeric_limits<Narrow>::min(),
                                                      std::numeric_limits<Narrow>::max()));
}

}  // namespace

// Messages and traces ==========================================================================

void script_message(lua_State* L, const char* format, ...) {
  char message[kMessageBufferSize];
  va_list values;
  va_start(values, format);
  // vsnprintf cuts longer text at 4095 characters and always ends it with a zero byte.
  if (std::vsnprintf(message, sizeof message, format, values) < 0) message[0] = '\0';
  va_end(values);

  lua_getglobal(L, kAlertHook);
  if (lua_type(L, -1) == LUA_TFUNCTION) {
    lua_pushstring(L, message);
    lua_callk(L, 1, 0, 0, nullptr);  // pops the hook and the message; results dropped
  } else {
    std::puts(message);
    lua_settop(L, -2);  // drop the "_ALERT" value that is not a function
  }
}

void trace_script_stack(lua_State* L, int level) {
  lua_Debug record;
  for (; lua_getstack(L, level, &record) == 1; ++level) {
    lua_getinfo(L, kTraceInfo, &record);
    const char* prefix = kCallerPrefix;
    if (level == 0) {
      script_message(L, "%s", kTraceHeading);
      prefix = kRunningPrefix;
    }
    if (record.name != nullptr) {
      script_message(L, "%s%s() : line %d [%s : line %d]", prefix, record.name, record.currentline,
                     record.source, record.linedefined);
    } else {
      script_message(L, "%sunknown : line %d [%s : line %d]", prefix, record.currentline,
                     record.source, record.linedefined);
    }
  }
}

int script_error_handler(lua_State* L) {
  const char* text = lua_tolstring(L, -1, nullptr);
  if (text != nullptr) {
    script_message(L, "%s", text);
  } else {
    // The standalone Lua interpreter's wording for an error value that has no text.
    script_message(L, "(error object is a %s value)", lua_typename(L, lua_type(L, -1)));
  }
  return 0;
}

int push_script_global(lua_State* L, const char* name) { return lua_getglobal(L, name); }

// Value readers ================================================================================

void value_as_void(lua_State* /*L*/, int /*index*/) {}

const char* value_as_text(lua_State* L, int index) { return lua_tolstring(L, index, nullptr); }

std::int32_t value_as_int32(lua_State* L, int index) {
  return truncate_saturating<std::int32_t>(number_source(L, index));
}

std::int64_t value_as_int64(lua_State* L, int index) {
  return truncate_saturating<std::int64_t>(number_source(L, index));
}

std::uint64_t value_as_uint64(lua_State* L, int index) {
  return truncate_saturating_unsigned(number_source(L, index));
}

float value_as_float(lua_State* L, int index) {
  // A double beyond the float range converts with undefined behaviour in C++, so do what IEEE
  // round-to-nearest does: up to half a step past the largest float, that float; from there on
  // (the halfway point rounds to even, upward), infinity.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  constexpr double kFloatOverflow = 0x1.ffffffp127;  // largest float + half its last step
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const double number = number_source(L, index);
  if (number >= kFloatOverflow) return kInfinity;
  if (number <= -kFloatOverflow) return -kInfinity;
  if (number > kFloatMax) return std::numeric_limits<float>::max();
  if (number < -kFloatMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(number);  // a NaN stays NaN
}

double value_as_double(lua_State* L, int index) { return number_source(L, index); }

bool value_as_bool(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) != 0;
  return number_source(L, index) != 0;  // a NaN is not equal to 0: true
}

std::int64_t value_as_int64_or_userdata(lua_State* L, int index) {
  if (lua_isnumber(L, index)) return value_as_int64(L, index);
  std::int64_t value = 0;
  read_userdata_bits(L, index, &value);
  return value;
}

std::uint64_t value_as_uint64_or_userdata(lua_State* L, int index) {
  if (lua_isnumber(L, index)) return value_as_uint64(L, index);
  std::uint64_t value = 0;
  read_userdata_bits(L, index, &value);
  return value;
}

// The family by native type ----------------------------------------------------------------------

template <>
void read_script_value<void>(lua_State* L, int index) {
  value_as_void(L, index);
}
template <>
const char* read_script_value<const char*>(lua_State* L, int index) {
  return value_as_text(L, index);
}
template <>
const unsigned char* read_script_value<const unsigned char*>(lua_State* L, int index) {
  return reinterpret_cast<const unsigned char*>(value_as_text(L, index));
}
template <>
std::int32_t read_script_value<std::int32_t>(lua_State* L, int index) {
  return value_as_int32(L, index);
}
template <>
std::int16_t read_script_value<std::int16_t>(lua_State* L, int index) {
  return clamp_int32<std::int16_t>(value_as_int32(L, index));
}
template <>
std::int8_t read_script_value<std::int8_t>(lua_State* L, int index) {
  return clamp_int32<std::int8_t>(value_as_int32(L, index));
}
template <>
std::uint16_t read_script_value<std::uint16_t>(lua_State* L, int index) {
  return clamp_int32<std::uint16_t>(value_as_int32(L, index));
}
template <>
std::uint8_t read_script_value<std::uint8_t>(lua_State* L, int index) {
  return clamp_int32<std::uint8_t>(value_as_int32(L, index));
}
template <>
long read_script_value<long>(lua_State* L, int index) {
  return value_as_int64(L, index);
}
template <>
long long read_script_value<long long>(lua_State* L, int index) {
  return value_as_int64(L, index);
}
template <>
std::uint64_t read_script_value<std::uint64_t>(lua_State* L, int index) {
  return value_as_uint64(L, index);
}
template <>
float read_script_value<float>(lua_State* L, int index) {
  return value_as_float(L, index);
}
template <>
double read_script_value<double>(lua_State* L, int index) {
  return value_as_double(L, index);
}
template <>
bool read_script_value<bool>(lua_State* L, int index) {
  return value_as_bool(L, index);
}
template <>
BoxedInt64 read_script_value<BoxedInt64>(lua_State* L, int index) {
  return BoxedInt64{value_as_int64_or_userdata(L, index)};
}
template <>
BoxedUint64 read_script_value<BoxedUint64>(lua_State* L, int index) {
  return BoxedUint64{value_as_uint64_or_userdata(L, index)};
}
