// fs_helpers.cc -- creates the folders and files that the tar reader unpacks.
// SPDX-License-Identifier: MIT
//
// The helpers work on the reader's NUL-terminated path buffer and cut it in place to reach a
// parent folder; every cut is put back, except the one trailing "/" that make_dirs drops.
// make_dirs reports nothing: the caller tests whether the folder exists afterwards. (The helpers
// that open a stream, open_output_file and write_file, are in output_stream.cc; the readers
// themselves create what they unpack through TreeWriter, tree_writer.h.)
#include "untar/tar_extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "untar/tree_writer.h"

void collapse_slashes(char* path) {
  // make_dirs drops a trailing "/" at each level of its walk and does not put it back, so on
  // "a//b" it would leave the buffer cut at "a/" and never create "a/b"; with one "/" between
  // names no level ends in "/".
  char* out = path;
  for (const char* in = path; *in != '\0'; ++in) {
    if (*in == '/' && out != path && out[-1] == '/') continue;
    *out++ = *in;
  }
  *out = '\0';
}

namespace {

bool is_folder(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// make_dirs on a path without repeated "/".
void make_dirs_collapsed(char* path, int mode) {
  const std::size_t length = std::strlen(path);
  if (length == 0) return;
  if (path[length - 1] == '/') path[length - 1] = '\0';
  if (is_folder(path)) return;  // an existing folder keeps its mode
  if (mkdir(path, static_cast<mode_t>(mode)) == 0) return;

  // Most likely a parent is missing. Walk up even when mkdir failed for another reason: the
  // parent then exists, the walk stops there, and the last mkdir fails again harmlessly.
  char* const slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  make_dirs_collapsed(path, kParentFolderMode);
  *slash = '/';
  (void)mkdir(path, static_cast<mode_t>(mode));  // the caller checks whether the folder exists
}

}  // namespace

void make_dirs(char* path, int mode) {
  collapse_slashes(path);
  make_dirs_collapsed(path, mode);
}
