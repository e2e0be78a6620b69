// module.cc -- a Lua C module built against the installed helper libraries: the archives must
// link into a shared object as well as into a program.
// SPDX-License-Identifier: MIT
#include <cstdio>

#include <lua.hpp>

#include "paths/paths.h"
#include "script/lua_helpers.h"

// require("downstream_module") sends the product's platform tag through the message channel.
extern "C" int luaopen_downstream_module(lua_State* L) {
  // Copied out first: no std::string may be alive across a Lua call that can raise.
  char tag[64];
  std::snprintf(tag, sizeof tag, "%s", platform_tag().c_str());
  script_message(L, "%s", tag);
  return 0;
}
