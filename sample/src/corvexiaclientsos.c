/* corvexiaclientsos.c -- the sample client: shows that it started, on standard output and in
 * the bundle's log file "log/client.log".
 * SPDX-License-Identifier: MIT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bundle_path.h"

int main(void) {
  char bundle[BUNDLE_PATH_MAX];
  char log_dir[BUNDLE_PATH_MAX + 8];
  char log_path[BUNDLE_PATH_MAX + 24];
  char line[256];
  /* The length leaves out the terminating zero and serves below as the byte count for the log
     write, so both outputs get the same text. */
  const int length = snprintf(line, sizeof line, "corvexiaclientsos started (pid %ld, time %lld)\n",
                              (long)getpid(), (long long)time(NULL));

  fputs(line, stdout);
  /* Flushed now so that the line comes out ahead of any error message below, even when standard
     output is a buffered pipe or file. */
  fflush(stdout);
  if (bundle_path(bundle, sizeof bundle) != 0) {
    fprintf(stderr, "corvexiaclientsos: cannot find the bundle folder: %s\n", strerror(errno));
    return 1;
  }
  snprintf(log_dir, sizeof log_dir, "%s/log", bundle);
  snprintf(log_path, sizeof log_path, "%s/client.log", log_dir);
  /* From the second run on the folder exists, so EEXIST counts as success. */
  if (mkdir(log_dir, 0775) != 0 && errno != EEXIST) {
    fprintf(stderr, "corvexiaclientsos: cannot create %s: %s\n", log_dir, strerror(errno));
    return 1;
  }
  /* O_APPEND keeps the lines of earlier runs. */
  const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  /* A short write counts as failure too, and close is checked because some file systems report a
     write error only there. */
  if (fd < 0 || write(fd, line, (size_t)length) != length || close(fd) != 0) {
    fprintf(stderr, "corvexiaclientsos: cannot write %s: %s\n", log_path, strerror(errno));
    return 1;
  }
  return 0;
}
