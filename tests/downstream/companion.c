/* companion.c -- the bundle's second program, bin/corvexiaclient_desktop: says that it ran.
 * SPDX-License-Identifier: MIT */
#include <stdio.h>

int main(void) {
  puts("companion ok");
  return 0;
}
