// bundle_tree.cc -- folder trees walked and deleted without following a link, and the notices of
// the bundle's own program.
// SPDX-License-Identifier: MIT
#include "lifecycle/bundle_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/desktop.h"
#include "fileio/file_io.h"
#include "paths/paths.h"

int delete_tree(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX, so just these two lead on
  // to the folder steps; an entry already gone counts as deleted.
  if (errno != EISDIR && errno != EPERM) return errno == ENOENT ? 0 : errno;
  UniqueFd fd(::openat(dir, name.c_str(), kTreeDirFlags));
  if (!fd.valid() && errno == EACCES && ::fchmodat(dir, name.c_str(), S_IRWXU, 0) == 0) {
    fd = UniqueFd(::openat(dir, name.c_str(), kTreeDirFlags));
  }
  if (!fd.valid()) return errno;
  struct stat st {};
  // Removing entries needs write and search permission on the folder that holds them: a mode of
  // 0555 becomes 0755 here.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    static_cast<void>(::fchmod(fd.get(), st.st_mode | S_IRWXU));
  }
  int first = 0;
  for (const std::string& entry : names_in(fd.get())) {
    const int error = delete_tree(fd.get(), entry);
    if (first == 0) first = error;
  }
  fd.Close();
  // An entry that stayed makes this fail too, but its own errno, already in `first`, is the one
  // returned.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
  return first;
}

std::string parent_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  // A trailing slash counts as a separator: "/a/b/" gives "/a/b", not "/a".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string localized_text(const char* english, std::vector<MessageValue> values) {
  // The list is this call's own copy, so the caller's values stay unchanged.
  values.push_back({"product", product_name});
  return localized(english, values);
}

void notify(const std::string& summary, const std::string& body, bool error) {
  if (show_notice(DesktopNotice{summary, body, error}) != 0) {
    std::fprintf(stderr, "%s\n%s\n", summary.c_str(), body.c_str());
  }
}
