// greet.c -- libgreet.so.1.0.0 (soname libgreet.so.1), the shared library of the shared-library
// bundle, which its client finds through the soname link in the bundle's lib/.
// SPDX-License-Identifier: MIT
#include "greet.h"

const char* greet(void) { return "hello from libgreet.so.1"; }
