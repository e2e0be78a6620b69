/* corvexiaclient_desktop.c -- the client's desktop companion: says which program the bundle's
 * desktop entry starts, or that the launcher has not filled it in yet.
 * SPDX-License-Identifier: MIT */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bundle_path.h"

int main(void) {
  char bundle[BUNDLE_PATH_MAX];
  char entry_path[BUNDLE_PATH_MAX + 24];
  char line[4096];

  if (bundle_path(bundle, sizeof bundle) != 0) {
    fprintf(stderr, "corvexiaclient_desktop: cannot find the bundle folder: %s\n", strerror(errno));
    return 1;
  }
  snprintf(entry_path, sizeof entry_path, "%s/corvexia.desktop", bundle);
  FILE* entry = fopen(entry_path, "r");
  if (entry == NULL) {
    fprintf(stderr, "corvexiaclient_desktop: cannot open %s: %s\n", entry_path, strerror(errno));
    return 1;
  }
  int found = 0;
  while (!found && fgets(line, sizeof line, entry) != NULL) {
    if (strncmp(line, "Exec=", 5) != 0) continue;
    found = 1;
    if (strstr(line, "[PATH_TO_BIN]") != NULL) {
      printf("the desktop entry %s is not filled in yet\n", entry_path);
    } else {
      printf("the desktop entry %s starts %s", entry_path, line + 5);
    }
  }
  fclose(entry);
  if (!found) {
    fprintf(stderr, "corvexiaclient_desktop: %s has no Exec line\n", entry_path);
    return 1;
  }
  return 0;
}
