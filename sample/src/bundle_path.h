/* bundle_path.h -- finds the bundle folder of a sample program: the folder above its "bin".
 * SPDX-License-Identifier: MIT */
#ifndef SAMPLE_SRC_BUNDLE_PATH_H_
#define SAMPLE_SRC_BUNDLE_PATH_H_

#include <errno.h>
#include <string.h>
#include <unistd.h>

enum { BUNDLE_PATH_MAX = 4096 };

/* Writes the bundle folder (the program's own path less "/bin/<name>") into `out`.
 * Returns 0, or -1 with errno set when the path can't be read or is too long. */
static inline int bundle_path(char* out, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", out, size);
  if (n < 0) return -1;
  if ((size_t)n >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  out[n] = '\0';
  for (int cut = 0; cut < 2; ++cut) {
    char* slash = strrchr(out, '/');
    if (slash == NULL) {
      errno = ENOENT;
      return -1;
    }
    *slash = '\0';
  }
  return 0;
}

#endif /* SAMPLE_SRC_BUNDLE_PATH_H_ */
