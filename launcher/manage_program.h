// manage_program.h -- the bundle's own program (kManageProgram), which the launcher image carries
// and the launch writes into every bundle it installs.
// SPDX-License-Identifier: MIT
//
// Part of the launcher image alone: the program's bytes are linked in from the build of the
// program itself (manage_program.S), so the image and the program always come from one build, and
// the program understands the record and the layout that the image's launch wrote.
#ifndef LAUNCHER_MANAGE_PROGRAM_H_
#define LAUNCHER_MANAGE_PROGRAM_H_

#include <string>

/// Writes the program that the image carries into the bundle folder `bundle_dir` as
/// kManageProgram (mode 0755, put in place whole), unless that file holds it already. The entries'
/// desktop actions run it; the desktop step adds them only where it is. Returns 0 when it is in
/// place; -1 when it could not be written (the entries then go without the actions), printing
/// nothing: the client works without it.
[[nodiscard]] int put_manage_program(const std::string& bundle_dir);

#endif  // LAUNCHER_MANAGE_PROGRAM_H_
