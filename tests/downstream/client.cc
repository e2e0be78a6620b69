// client.cc -- the downstream project's client: a program built against the installed helper
// libraries, packed as its bundle's bin/corvexiaclientsos and run again after a launch.
// SPDX-License-Identifier: MIT
//
// It checks what it uses: the script helpers on a Lua state of its own, and the product paths
// from wherever it lies (its icon folder must hold the bundle's icon). Prints one line for each
// check that fails and exits with 1; prints "client ok: <its folder>" and exits with 0 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "paths/paths.h"
#include "script/lua_helpers.h"

namespace {

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Runs under lua_pcall, so that an error raised by Lua ends as a status instead of a long jump
// through C++ frames; no object with a destructor lives here.
int check_script(lua_State* L) {
  // The script takes over the message channel: its _ALERT keeps every message in "seen".
  if (luaL_dostring(L, "seen = {} function _ALERT(m) seen[#seen + 1] = m end") != LUA_OK) {
    return lua_error(L);
  }
  script_message(L, "%s %d", "hello", 42);
  if (push_script_global(L, "seen") != LUA_TTABLE) return luaL_error(L, "_ALERT kept no table");
  lua_geti(L, -1, 1);
  const char* first = value_as_text(L, -1);
  if (first == nullptr || std::strcmp(first, "hello 42") != 0) {
    return luaL_error(L, "_ALERT got %s instead of \"hello 42\"", first ? first : "nothing");
  }
  lua_pushstring(L, "-2.9");
  if (read_script_value<std::int32_t>(L, -1) != -2)
    return luaL_error(L, "\"-2.9\" did not read as -2");
  lua_pushnumber(L, static_cast<lua_Number>(kTwoTo63));
  if (read_script_value<std::uint64_t>(L, -1) != kTwoTo63) return luaL_error(L, "2^63 read wrong");
  return 0;
}

}  // namespace

int main() {
  int failures = 0;
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    std::puts("client: cannot create a Lua state");
    return 1;
  }
  lua_pushcfunction(L, check_script);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    std::printf("client: script helpers: %s\n", lua_tostring(L, -1));
    ++failures;
  }
  lua_close(L);

  const std::string folder = executable_dir();
  const std::string icon = icon_dir() + "/corvexia_client.png";
  if (std::FILE* file = std::fopen(icon.c_str(), "rb")) {
    std::fclose(file);
  } else {
    std::printf("client: no icon at %s\n", icon.c_str());
    ++failures;
  }
  if (platform_tag() != "CORVEXIA_X_LINUX") {
    std::printf("client: platform tag %s\n", platform_tag().c_str());
    ++failures;
  }
  if (failures != 0) return 1;
  std::printf("client ok: %s\n", folder.c_str());
  return 0;
}
