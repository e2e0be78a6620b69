// greet_client.c -- the client program of the shared-library bundle: dynamically linked against
// libgreet.so.1, which the loader finds through its run path $ORIGIN/../lib, the bundle's lib/.
// SPDX-License-Identifier: MIT
#include <stdio.h>

#include "greet.h"

int main(void) { return puts(greet()) < 0 ? 1 : 0; }
