// private_tmp.h -- a "/tmp" of its own for each test program that runs launcher files, so that
// the temporary archives it finds there are its own launches', whatever else runs on the machine.
// SPDX-License-Identifier: MIT
//
// A launch puts its temporary archive in "/tmp" and removes what dead launches left there; tests
// count what their launches left. Other launches on the machine (a user's, a second checkout's
// test suite) would add to that count, or find the tests' files. So, before its first test, each
// program that links the launcher fixtures moves into a mount namespace of its own (this needs
// root) in which "/tmp" is a fresh folder of the machine's "/tmp", mode 1777, with the checkout
// and the build tree kept at their paths where they lie below "/tmp". The folder goes when the
// program ends. Without root the program shares the machine's "/tmp", as before.
#ifndef TESTS_PRIVATE_TMP_H_
#define TESTS_PRIVATE_TMP_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

/// The checkout, the build tree and $TMPDIR, where they lie in "/tmp": a private "/tmp" keeps
/// them visible at their paths, since the tests read the sample launcher, the images and the
/// tools from there.
std::vector<std::string> kept_in_tmp();

/// True for the top folder in "/tmp" of a kept folder (or one of the kept folders themselves).
bool is_kept(const std::string& path);

/// The test environment that gives the program its "/tmp" before the first test and removes it
/// after the last; for ::testing::AddGlobalTestEnvironment, which takes it over.
::testing::Environment* make_private_tmp();

/// Empty when this program has a "/tmp" of its own; otherwise why it shares the machine's.
const std::string& shared_tmp_reason();

#endif  // TESTS_PRIVATE_TMP_H_
