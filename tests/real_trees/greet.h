// greet.h -- the one function of the shared library that the shared-library bundle ships.
// SPDX-License-Identifier: MIT
#ifndef TESTS_REAL_TREES_GREET_H_
#define TESTS_REAL_TREES_GREET_H_

/// The library's greeting, which names the library's soname: a client that prints it shows which
/// file the loader found.
const char* greet(void);

#endif  // TESTS_REAL_TREES_GREET_H_
