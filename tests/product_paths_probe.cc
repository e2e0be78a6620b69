// product_paths_probe.cc -- prints the product paths as the running program sees them, one
// "name=value" line each, for tests that copy it to odd places and run it.
// SPDX-License-Identifier: MIT
//
// Each value is computed before its line is started, so a line that a getter prints itself (the
// "[ERROR]" line of executable_dir) stands alone, just before the line of that getter.
#include <cstdio>
#include <string>

#include "paths/paths.h"

int main() {
  const struct {
    const char* name;
    std::string (*get)();
  } kPaths[] = {
      {"executable_dir", executable_dir},
      {"skin_dir", skin_dir},
      {"icon_dir", icon_dir},
      {"font_dir", font_dir},
      {"home_dir", home_dir},
      {"user_config_path", user_config_path},
  };
  for (const auto& path : kPaths) {
    const std::string value = path.get();
    std::printf("%s=", path.name);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::putchar('\n');
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
