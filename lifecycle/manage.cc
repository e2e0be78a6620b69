// manage.cc -- the bundle's own program, which the entries' desktop actions run: "manage remove"
// removes the bundle it lies in, "manage go-back" puts back the version before its last update.
// SPDX-License-Identifier: MIT
//
// It lies in the bundle's launcher folder (kManageProgram), so the bundle it acts on is the one
// that holds it, wherever the bundle folder is, however it is started. Exit status: 0 done, 1
// the user kept the bundle (or could not be asked), or no version is kept to go back to, 2 a wrong
// command line, 255 a failure, which its notice and a line on standard error explain.
#include <cstdio>
#include <cstring>
#include <string>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "lifecycle/lifecycle.h"

namespace {

constexpr int kKept = 1;
constexpr int kUsage = 2;
constexpr int kFailed = 255;

}  // namespace

int main(int argc, char** argv) {
  const bool remove = argc == 2 && std::strcmp(argv[1], "remove") == 0;
  if (!remove && (argc != 2 || std::strcmp(argv[1], "go-back") != 0)) {
    std::fputs("usage: manage remove | manage go-back\n", stderr);
    return kUsage;
  }
  const std::string self = read_self_path();
  const std::string suffix = std::string("/") + kManageProgram;
  if (self.size() <= suffix.size() ||
      self.compare(self.size() - suffix.size(), suffix.size(), suffix) != 0) {
    std::fprintf(stderr, "manage: %s is not the program of a bundle folder\n", self.c_str());
    return kUsage;
  }
  const std::string bundle_dir = self.substr(0, self.size() - suffix.size());
  if (!remove) {
    switch (go_back(bundle_dir)) {
      case GoBackResult::kDone:
        return 0;
      case GoBackResult::kNothing:
        return kKept;
      case GoBackResult::kFailed:
        break;
    }
    return kFailed;
  }
  switch (remove_bundle(bundle_dir)) {
    case RemovalResult::kRemoved:
      return 0;
    case RemovalResult::kKept:
      return kKept;
    case RemovalResult::kFailed:
      break;
  }
  return kFailed;
}
