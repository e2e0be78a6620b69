// lua_helpers_test.cc -- the script helpers run in a real Lua 5.3 state, called from Lua chunks.
// SPDX-License-Identifier: MIT
//
// The C functions below are what the chunks call. Like the library, they keep no object with a
// destructor alive across a lua_* call that can raise (a Lua error unwinds by a long jump).
// The test bodies, which do hold strings and vectors, enter Lua only through luaL_loadbuffer and
// lua_pcall, which return a status; their other lua_* calls could raise only for lack of
// memory, and with no protected call active that ends in Lua's panic, not in a long jump.
#include "script/lua_helpers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

static_assert(sizeof(lua_Integer) == sizeof(std::int64_t), "box() stores a Lua integer");

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

// The memory that light() points to: the 8 bytes of -2 (all bits set but the lowest).
std::int64_t light_bits = -2;

// message(text) -> stack top before the call, stack top after it.
int fn_message(lua_State* L) {
  const char* text = lua_tolstring(L, 1, nullptr);
  const int before = lua_gettop(L);
  script_message(L, "%s", text);
  const int after = lua_gettop(L);
  lua_pushinteger(L, before);
  lua_pushinteger(L, after);
  return 2;
}

// message_format(number, text): the format "[%d] %s" with both values.
int fn_message_format(lua_State* L) {
  script_message(L, "[%d] %s", static_cast<int>(lua_tointegerx(L, 1, nullptr)),
                 lua_tolstring(L, 2, nullptr));
  return 0;
}

// trace(level)
int fn_trace(lua_State* L) {
  trace_script_stack(L, static_cast<int>(lua_tointegerx(L, 1, nullptr)));
  return 0;
}

// report(value) -> the handler's result, the stack top after it, the type of the value then.
int fn_report(lua_State* L) {
  lua_settop(L, 1);
  const int result = script_error_handler(L);
  const int top = lua_gettop(L);
  lua_pushinteger(L, result);
  lua_pushinteger(L, top);
  lua_pushstring(L, lua_typename(L, lua_type(L, 1)));
  return 3;
}

// global(name) -> the type code, how many values were pushed, the value pushed first.
int fn_global(lua_State* L) {
  const char* name = lua_tolstring(L, 1, nullptr);
  const int before = lua_gettop(L);
  const int type = push_script_global(L, name);
  const int pushed = lua_gettop(L) - before;
  lua_pushinteger(L, type);
  lua_pushinteger(L, pushed);
  lua_pushvalue(L, before + 1);
  return 3;
}

// box(integer) -> a full userdata whose memory holds exactly that 64-bit integer.
int fn_box(lua_State* L) {
  const lua_Integer value = lua_tointegerx(L, 1, nullptr);
  void* block = lua_newuserdata(L, sizeof value);
  std::memcpy(block, &value, sizeof value);
  return 1;
}

// light() -> a light userdata that points to light_bits.
int fn_light(lua_State* L) {
  lua_pushlightuserdata(L, &light_bits);
  return 1;
}

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

// A chunk's outcome: the lua_pcall status, its results (or error value) as text, and what it
// wrote on standard output.
struct RunResult {
  int status = LUA_OK;
  std::vector<std::string> values;
  std::string out;
};

class ScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    state_.reset(luaL_newstate());
    ASSERT_NE(state_, nullptr);
    L = state_.get();
    luaL_openlibs(L);
    lua_register(L, "message", fn_message);
    lua_register(L, "message_format", fn_message_format);
    lua_register(L, "trace", fn_trace);
    lua_register(L, "report", fn_report);
    lua_register(L, "global", fn_global);
    lua_register(L, "box", fn_box);
    lua_register(L, "light", fn_light);
  }

  // Runs `chunk` (named "=chunk") under lua_pcall with standard output captured, and leaves
  // the stack as it found it.
  RunResult Run(const std::string& chunk) {
    RunResult result;
    const int top = lua_gettop(L);
    testing::internal::CaptureStdout();
    result.status = luaL_loadbuffer(L, chunk.data(), chunk.size(), "=chunk");
    if (result.status == LUA_OK) result.status = lua_pcall(L, 0, LUA_MULTRET, 0);
    std::fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    for (int i = top + 1; i <= lua_gettop(L); ++i) result.values.push_back(Describe(i));
    lua_settop(L, top);
    return result;
  }

  // Pushes the value of the Lua expression `expr`; false when it cannot be evaluated.
  bool Push(const std::string& expr) {
    const std::string chunk = "return " + expr;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=expr") != LUA_OK) return false;
    return lua_pcall(L, 0, 1, 0) == LUA_OK;
  }

  // Strings and numbers as their text, booleans as true/false, anything else as its type name.
  std::string Describe(int index) {
    switch (lua_type(L, index)) {
      case LUA_TSTRING:
      case LUA_TNUMBER: {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return std::string(text, size);
      }
      case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
      default:
        return lua_typename(L, lua_type(L, index));
    }
  }

  std::unique_ptr<lua_State, StateCloser> state_;
  lua_State* L = nullptr;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Message channel ============================================================================

TEST_F(ScriptTest, MessageGoesToAlertFunctionOrStandardOutput) {
  struct Case {
    const char* name;
    const char* chunk;
    int want_status;
    std::vector<std::string> want_values;
    const char* want_stdout;
  };
  const Case cases[] = {
      {"no _ALERT", "return message('hello')", LUA_OK, {"1", "1"}, "hello\n"},
      {"_ALERT a string is left alone",
       "_ALERT = 'not a function'\n"
       "local before, after = message('hello')\n"
       "return before, after, _ALERT",
       LUA_OK,
       {"1", "1", "not a function"},
       "hello\n"},
      {"_ALERT a callable table is no function",
       "_ALERT = setmetatable({}, {__call = function() error('called') end})\n"
       "return message('hello')",
       LUA_OK,
       {"1", "1"},
       "hello\n"},
      {"_ALERT a function gets the message alone, its results dropped",
       "local seen = {}\n"
       "_ALERT = function(m, extra) seen[#seen + 1] = m; seen[#seen + 1] = type(extra)\n"
       "  return 1, 2, 3 end\n"
       "local before, after = message('hello')\n"
       "return before, after, table.unpack(seen)",
       LUA_OK,
       {"1", "1", "hello", "nil"},
       ""},
      {"format with several values", "message_format(7, 'seven')", LUA_OK, {}, "[7] seven\n"},
      {"_ALERT that sends a message of its own",
       "_ALERT = function(m) _ALERT = nil; message('inner: ' .. m) end\n"
       "message('outer')\n"
       "message('after')",
       LUA_OK,
       {},
       "inner: outer\nafter\n"},
      {"_ALERT error caught by the outer lua_pcall",
       "_ALERT = function(m) error('refused ' .. m, 0) end\n"
       "message('hello')\n"
       "return 'not reached'",
       LUA_ERRRUN,
       {"refused hello"},
       ""},
      {"_ALERT error caught by a pcall in the script",
       "_ALERT = function(m) error('refused ' .. m, 0) end\n"
       "local ok, err = pcall(message, 'hello')\n"
       "_ALERT = nil\n"
       "message('still working')\n"
       "return ok, err",
       LUA_OK,
       {"false", "refused hello"},
       "still working\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua_pushnil(L);
    lua_setglobal(L, "_ALERT");
    const RunResult result = Run(c.chunk);
    EXPECT_EQ(result.status, c.want_status);
    EXPECT_EQ(result.values, c.want_values);
    EXPECT_EQ(result.out, c.want_stdout);
  }
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ScriptTest, LongMessageIsCutTo4095Characters) {
  struct Case {
    int length;
    int want_length;
  };
  const Case cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text = "local text = string.rep('x', " + std::to_string(c.length) + ")\n";

    const RunResult printed = Run(text + "_ALERT = nil\nmessage(text)");
    EXPECT_EQ(printed.status, LUA_OK);
    EXPECT_EQ(printed.out, std::string(c.want_length, 'x') + "\n");

    const RunResult alerted = Run(text +
                                  "local got\n"
                                  "_ALERT = function(m) got = m end\n"
                                  "message(text)\n"
                                  "return got == text:sub(1, #got), #got");
    EXPECT_EQ(alerted.status, LUA_OK);
    EXPECT_EQ(alerted.values, (std::vector<std::string>{"true", std::to_string(c.want_length)}));
    EXPECT_EQ(alerted.out, "");
  }
}

// Call-stack trace ===========================================================================

// A chunk whose local function `inner` calls trace(level); with `record`, an "_ALERT" function
// collects the messages and the chunk returns them. Line numbers: `inner` is defined on line 3,
// calls trace on line 4, and is called from the main chunk on line 6.
std::string TraceChunk(bool record, int level) {
  return "local seen, level = {}, " + std::to_string(level) + "\n" +
         (record ? "_ALERT = function(m) seen[#seen + 1] = m end\n" : "_ALERT = nil\n") +
         "local function inner(level)\n"
         "  trace(level)\n"
         "end\n"
         "inner(level)\n"
         "return table.unpack(seen)\n";
}

TEST_F(ScriptTest, TraceWritesOneMessagePerLevel) {
  struct Case {
    const char* name;
    int level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from the running C function",
       0,
       {"\t<call stack>", "->\ttrace() : line -1 [=[C] : line -1]",
        "\tinner() : line 4 [=chunk : line 3]", "\tunknown : line 6 [=chunk : line 0]"}},
      {"from its caller",
       1,
       {"\tinner() : line 4 [=chunk : line 3]", "\tunknown : line 6 [=chunk : line 0]"}},
      {"from the main chunk", 2, {"\tunknown : line 6 [=chunk : line 0]"}},
      {"just beyond the deepest level", 3, {}},
      {"far beyond the deepest level", 1000, {}},
      {"negative level", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult alerted = Run(TraceChunk(true, c.level));
    EXPECT_EQ(alerted.status, LUA_OK);
    EXPECT_EQ(alerted.values, c.want);
    EXPECT_EQ(alerted.out, "");

    const RunResult printed = Run(TraceChunk(false, c.level));
    EXPECT_EQ(printed.status, LUA_OK);
    EXPECT_EQ(printed.values, std::vector<std::string>{});
    EXPECT_EQ(printed.out, Lines(c.want));
  }
}

TEST_F(ScriptTest, TraceFromHostWithNoRunningFunctionWritesNothing) {
  testing::internal::CaptureStdout();
  trace_script_stack(L, 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lua_gettop(L), 0);
}

// Error reporter =============================================================================

TEST_F(ScriptTest, ErrorHandlerReportsTheTopValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* want_stdout;
    const char* want_type_after;
  };
  const Case cases[] = {
      {"string", "'boom'", "boom\n", "string"},
      {"text with conversions is not a format", "'50%s %d%n'", "50%s %d%n\n", "string"},
      {"integer turns into text in its slot", "12", "12\n", "string"},
      {"float", "1.5", "1.5\n", "string"},
      {"nil", "nil", "(error object is a nil value)\n", "nil"},
      {"boolean", "false", "(error object is a boolean value)\n", "boolean"},
      {"table", "{}", "(error object is a table value)\n", "table"},
      {"function", "function() end", "(error object is a function value)\n", "function"},
      {"userdata", "box(1)", "(error object is a userdata value)\n", "userdata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = Run(std::string("return report(") + c.value + ")");
    EXPECT_EQ(result.status, LUA_OK);
    // 0 results, the value still alone on the stack, its type as given.
    EXPECT_EQ(result.values, (std::vector<std::string>{"0", "1", c.want_type_after}));
    EXPECT_EQ(result.out, c.want_stdout);
  }
}

TEST_F(ScriptTest, ErrorHandlerAfterFailedCallAndAsMessageHandler) {
  const char chunk[] = "error('boom', 0)";

  // Called by the host after lua_pcall failed: the error value stays at the top.
  ASSERT_EQ(luaL_loadbuffer(L, chunk, std::strlen(chunk), "=chunk"), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  testing::internal::CaptureStdout();
  EXPECT_EQ(script_error_handler(L), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom\n");
  ASSERT_EQ(lua_gettop(L), 1);
  EXPECT_STREQ(lua_tolstring(L, 1, nullptr), "boom");
  lua_settop(L, 0);

  // As the message handler of lua_pcall: it reports the error, and since it returns no
  // results the pcall's error value is nil.
  lua_pushcfunction(L, script_error_handler);
  ASSERT_EQ(luaL_loadbuffer(L, chunk, std::strlen(chunk), "=chunk"), LUA_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom\n");
  ASSERT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(lua_type(L, 2), LUA_TNIL);
  lua_settop(L, 0);
}

// Global lookup ==============================================================================

TEST_F(ScriptTest, PushGlobalPushesItsValueAndReturnsItsType) {
  struct Case {
    const char* name;
    const char* chunk;
    std::vector<std::string> want;  // type code, values pushed, the value
  };
  const Case cases[] = {
      {"unset", "return global('missing')", {std::to_string(LUA_TNIL), "1", "nil"}},
      {"number", "answer = 42\nreturn global('answer')", {std::to_string(LUA_TNUMBER), "1", "42"}},
      {"string", "word = 'hi'\nreturn global('word')", {std::to_string(LUA_TSTRING), "1", "hi"}},
      {"function", "return global('print')", {std::to_string(LUA_TFUNCTION), "1", "function"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = Run(c.chunk);
    EXPECT_EQ(result.status, LUA_OK);
    EXPECT_EQ(result.values, c.want);
  }
}

// Value readers ==============================================================================

// Equal, with any NaN equal to any NaN.
template <typename Number>
void ExpectSameNumber(Number got, Number want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(ScriptTest, NumericReaders) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in the readers' order
    const char* expr;
    std::int32_t int32;
    std::int64_t int64;
    std::uint64_t uint64;
    double number;
    float single;
  };
  const Case cases[] = {
      // Not numbers.
      {"nil", 0, 0, 0, 0, 0},
      {"{}", 0, 0, 0, 0, 0},
      {"function() end", 0, 0, 0, 0, 0},
      {"true", 0, 0, 0, 0, 0},
      {"'abc'", 0, 0, 0, 0, 0},
      {"box(5)", 0, 0, 0, 0, 0},
      // Strings that read as numbers.
      {"'42'", 42, 42, 42, 42, 42},
      {"'0'", 0, 0, 0, 0, 0},
      {"' 0x10 '", 16, 16, 16, 16, 16},
      // Truncation toward zero.
      {"3.7", 3, 3, 3, 3.7, 3.7F},
      {"-3.7", -3, -3, 0, -3.7, -3.7F},
      {"-0.5", 0, 0, 0, -0.5, -0.5F},
      // Integers pass through a double.
      {"(1 << 53) + 1", kInt32Max, 9007199254740992, 9007199254740992U, 9007199254740992.0,
       9007199254740992.0F},
      {"math.maxinteger", kInt32Max, kInt64Max, 9223372036854775808U, 9223372036854775808.0,
       9223372036854775808.0F},
      // Range edges: integer readers saturate.
      {"2^31 - 1", kInt32Max, 2147483647, 2147483647, 2147483647.0, 2147483648.0F},
      {"2^31", kInt32Max, 2147483648, 2147483648U, 2147483648.0, 2147483648.0F},
      {"-2^31", kInt32Min, -2147483648LL, 0, -2147483648.0, -2147483648.0F},
      {"-2^31 - 1", kInt32Min, -2147483649LL, 0, -2147483649.0, -2147483648.0F},
      {"2^63", kInt32Max, kInt64Max, 9223372036854775808U, 9223372036854775808.0,
       9223372036854775808.0F},
      {"1.5 * 2^63", kInt32Max, kInt64Max, 13835058055282163712U, 13835058055282163712.0,
       13835058055282163712.0F},
      {"2^64 - 2^11", kInt32Max, kInt64Max, 18446744073709549568U, 18446744073709549568.0,
       18446744073709551616.0F},
      {"2^64", kInt32Max, kInt64Max, kUint64Max, 18446744073709551616.0, 18446744073709551616.0F},
      {"-2^63", kInt32Min, kInt64Min, 0, -9223372036854775808.0, -9223372036854775808.0F},
      {"-2^64", kInt32Min, kInt64Min, 0, -18446744073709551616.0, -18446744073709551616.0F},
      {"1e300", kInt32Max, kInt64Max, kUint64Max, 1e300, kFloatInfinity},
      {"math.huge", kInt32Max, kInt64Max, kUint64Max, kInfinity, kFloatInfinity},
      {"-math.huge", kInt32Min, kInt64Min, 0, -kInfinity, -kFloatInfinity},
      {"0/0", 0, 0, 0, kNaN, kFloatNaN},
      // Float edges: nearest float, infinity only from half a step past the largest float.
      {"0x1.fffffe8p127", kInt32Max, kInt64Max, kUint64Max, 0x1.fffffe8p127, kFloatMax},
      {"-0x1.fffffe8p127", kInt32Min, kInt64Min, 0, -0x1.fffffe8p127, -kFloatMax},
      {"0x1.ffffffp127", kInt32Max, kInt64Max, kUint64Max, 0x1.ffffffp127, kFloatInfinity},
      {"1e-50", 0, 0, 0, 1e-50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(Push(c.expr));
    const int top = lua_gettop(L);
    const int type = lua_type(L, -1);
    EXPECT_EQ(read_script_value<std::int32_t>(L, -1), c.int32);
    EXPECT_EQ(read_script_value<long>(L, -1), c.int64);
    EXPECT_EQ(read_script_value<long long>(L, -1), c.int64);
    EXPECT_EQ(read_script_value<std::uint64_t>(L, -1), c.uint64);
    ExpectSameNumber(read_script_value<double>(L, -1), c.number);
    ExpectSameNumber(read_script_value<float>(L, -1), c.single);
    read_script_value<void>(L, -1);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(lua_type(L, -1), type);
    lua_settop(L, 0);
  }
}

TEST_F(ScriptTest, NarrowIntegerReadersClampTheInt32Value) {
  struct Case {
    const char* expr;
    int int8;
    int int16;
    std::int32_t int32;
    int uint8;
    int uint16;
  };
  const Case cases[] = {
      {"3.7", 3, 3, 3, 3, 3},
      {"-3.7", -3, -3, -3, 0, 0},
      {"'200'", 127, 200, 200, 200, 200},
      {"300", 127, 300, 300, 255, 300},
      {"-300", -128, -300, -300, 0, 0},
      {"70000", 127, 32767, 70000, 255, 65535},
      {"2^40", 127, 32767, kInt32Max, 255, 65535},
      {"-2^40", -128, -32768, kInt32Min, 0, 0},
      {"0/0", 0, 0, 0, 0, 0},
      {"nil", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(Push(c.expr));
    EXPECT_EQ(int{read_script_value<std::int8_t>(L, -1)}, c.int8);
    EXPECT_EQ(int{read_script_value<std::int16_t>(L, -1)}, c.int16);
    EXPECT_EQ(read_script_value<std::int32_t>(L, -1), c.int32);
    EXPECT_EQ(int{read_script_value<std::uint8_t>(L, -1)}, c.uint8);
    EXPECT_EQ(int{read_script_value<std::uint16_t>(L, -1)}, c.uint16);
    lua_settop(L, 0);
  }
}

TEST_F(ScriptTest, BoolAndTextReaders) {
  struct Case {
    const char* expr;
    bool boolean;
    const char* text;  // null: no text
  };
  const Case cases[] = {
      {"nil", false, nullptr},
      {"{}", false, nullptr},
      {"function() end", false, nullptr},
      {"box(1)", false, nullptr},
      {"light()", false, nullptr},
      // Booleans as themselves; they have no text.
      {"true", true, nullptr},
      {"false", false, nullptr},
      // Everything else is true only when it reads as a number other than 0.
      {"'42'", true, "42"},
      {"'0'", false, "0"},
      {"'abc'", false, "abc"},
      {"''", false, ""},
      {"0.0", false, "0.0"},
      {"-0.5", true, "-0.5"},
      {"0/0", true, "-nan"},  // glibc prints the x86 default NaN, which has its sign bit set
      {"12", true, "12"},
      {"2^63", true, "9.2233720368548e+18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(Push(c.expr));
    const int top = lua_gettop(L);
    const int type = lua_type(L, -1);
    EXPECT_EQ(read_script_value<bool>(L, -1), c.boolean);
    const char* text = read_script_value<const char*>(L, -1);
    const auto* bytes = read_script_value<const unsigned char*>(L, -1);
    EXPECT_EQ(static_cast<const void*>(bytes), static_cast<const void*>(text));
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(lua_type(L, -1), type);
    } else {
      EXPECT_STREQ(text, c.text);
      // A number now sits in its slot as its text.
      EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
    }
    EXPECT_EQ(lua_gettop(L), top);
    lua_settop(L, 0);
  }
}

TEST_F(ScriptTest, TextReaderTurnsNumberIntoTextInItsSlot) {
  ASSERT_TRUE(Push("12"));
  ASSERT_TRUE(Push("'above'"));
  EXPECT_EQ(lua_type(L, 1), LUA_TNUMBER);
  EXPECT_STREQ(read_script_value<const char*>(L, 1), "12");
  EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);
  EXPECT_EQ(lua_isinteger(L, 1), 0);
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_STREQ(lua_tolstring(L, 2, nullptr), "above");
  lua_settop(L, 0);
}

TEST_F(ScriptTest, UserdataReaders) {
  struct Case {
    const char* expr;
    std::int64_t boxed;
    std::uint64_t boxed_unsigned;
  };
  const Case cases[] = {
      // Numbers, and strings that read as numbers, as the 64-bit number rules read them.
      {"5", 5, 5},
      {"'42'", 42, 42},
      {"-3.7", -3, 0},
      {"2^63", kInt64Max, 9223372036854775808U},
      {"0/0", 0, 0},
      // Userdata: the 64-bit integer at the start of its memory.
      {"box((1 << 62) + 1)", (std::int64_t{1} << 62) + 1, (std::uint64_t{1} << 62) + 1},
      {"box(-1)", -1, kUint64Max},
      {"box(math.mininteger)", kInt64Min, std::uint64_t{1} << 63},
      {"light()", -2, kUint64Max - 1},
      // Neither: 0, and nothing is read.
      {"nil", 0, 0},
      {"{}", 0, 0},
      {"'abc'", 0, 0},
      {"true", 0, 0},
      {"function() end", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(Push(c.expr));
    const int top = lua_gettop(L);
    const int type = lua_type(L, -1);
    EXPECT_EQ(read_script_value<BoxedInt64>(L, -1).value, c.boxed);
    EXPECT_EQ(read_script_value<BoxedUint64>(L, -1).value, c.boxed_unsigned);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(lua_type(L, -1), type);
    lua_settop(L, 0);
  }
}

}  // namespace
