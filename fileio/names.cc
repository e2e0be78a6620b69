// names.cc -- decimal names of scratch files and folders, the running program's own path, the
// folder of a path, and paths as the user knows them.
// SPDX-License-Identifier: MIT
#include "fileio/file_io.h"

#include <unistd.h>

#include <vector>

namespace {

// The path buffer starts at the size the launcher has always used and doubles until the
// whole link target fits, so a long path is never cut short.
constexpr std::size_t kInitialPathBuffer = 512;

}  // namespace

std::string to_decimal_string(std::uint32_t value) {
  char digits[10];  // 4294967295 has ten digits
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string text;
  text.reserve(n);
  while (n > 0) text.push_back(digits[--n]);
  return text;
}

std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_self_path() {
  std::vector<char> buffer(kInitialPathBuffer);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink does not say whether it cut the target; only a result below the capacity
    // proves that the whole target fit.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string without_dot_folders(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, "/./") == 0) {
      ++i;  // "/." goes, the "/" after it stays
      continue;
    }
    out += path[i];
  }
  return out;
}

std::string printable_path(const std::string& path) {
  std::string text = without_dot_folders(path);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}
