/* glib_user_dirs_probe.c -- prints the folder that GLib finds for one XDG user directory, or the
 * user's data folder. */
/* SPDX-License-Identifier: MIT */
/*
 * Usage: glib_user_dirs_probe NAME, where NAME is DESKTOP, DOCUMENTS or DOWNLOAD, or DATA_HOME.
 * Writes the folder that g_get_user_special_dir gives (for DATA_HOME: g_get_user_data_dir, where
 * GIO looks for the user's application entries), without a newline, and exits 0; exits 1 when
 * GLib knows no folder for NAME, 2 on bad usage. GLib reads the user-dirs file once per
 * process and keeps what it found, so the tests start one process per case.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    GUserDirectory directory;
  } kDirectories[] = {
      {"DESKTOP", G_USER_DIRECTORY_DESKTOP},
      {"DOCUMENTS", G_USER_DIRECTORY_DOCUMENTS},
      {"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD},
  };
  if (argc != 2) {
    fputs("usage: glib_user_dirs_probe DESKTOP|DOCUMENTS|DOWNLOAD|DATA_HOME\n", stderr);
    return 2;
  }
  if (strcmp(argv[1], "DATA_HOME") == 0) {
    fputs(g_get_user_data_dir(), stdout);
    return fflush(stdout) == 0 ? 0 : 2;
  }
  for (size_t i = 0; i < sizeof kDirectories / sizeof kDirectories[0]; ++i) {
    if (strcmp(argv[1], kDirectories[i].name) != 0) continue;
    const gchar* folder = g_get_user_special_dir(kDirectories[i].directory);
    if (folder == NULL) return 1;
    fputs(folder, stdout);
    return fflush(stdout) == 0 ? 0 : 2;
  }
  fprintf(stderr, "glib_user_dirs_probe: unknown directory name %s\n", argv[1]);
  return 2;
}
