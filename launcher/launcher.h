// launcher.h -- the launch spine: the payload record, its copy-out and the temporary archive.
// SPDX-License-Identifier: MIT
//
// The launcher file is the launcher image followed directly by the payload, a gzip-compressed
// tar of the bundle. The image carries the payload's length in `tgzfile_size`, the only content
// of its ELF section ".tgzfile"; the packaging tool writes it into the finished file.
#ifndef LAUNCHER_LAUNCHER_H_
#define LAUNCHER_LAUNCHER_H_

#include <cstdint>
#include <string>

// to_decimal_string and read_self_path, which the launch names its files and finds its folder by.
#include "fileio/file_io.h"

/// Length in bytes of the payload at the end of the launcher file; 0 in the image as built.
/// Section ".tgzfile" (PROGBITS, allocated and writable, 8 bytes, aligned 8), so that the
/// loader maps it from the file unchanged. Volatile: the packaging tool changes the value inside
/// the finished file, so no compiler may fold the 0 it was built with.
extern volatile std::uint64_t tgzfile_size;

/// Copies the last `tgzfile_size` bytes of the running launcher file into a new file at
/// `tgz_path`, which must not exist yet (it is created exclusively, links are not followed).
/// Returns 0 when the file holds exactly the payload; -1 otherwise, after printing its own
/// "[ERROR] ..." line, and with no file left at `tgz_path` unless it existed before the call.
[[nodiscard]] int extract_payload(const std::string& tgz_path);

/// Creates the temporary archive `tgz_path` as a new file that is locked from before it has its
/// name: made nameless in its folder, locked (flock, exclusive), then linked to the name; where
/// the file system has no nameless files, created exclusively and locked at once. The lock is
/// held until the process ends, so that other launches see that this one runs. Returns a
/// descriptor open for writing that the caller owns; -1 with errno set when anything (a file, a
/// folder, a symbolic link, which is not followed) has that name already, or the file can't be
/// made. Nothing is left at `tgz_path` on failure unless it was there before.
[[nodiscard]] int create_temp_archive(const std::string& tgz_path);

/// Removes, from the folder of `tgz_path`, the temporary archives ("corvexialite_N.tar.gz") and
/// ".tar" files of launches that no longer run and that this user owns; call it once this
/// launch holds `tgz_path`. A file that a running (or stopped) launch holds, another user's
/// file, a link and any name of another shape stay. Silent; never fails.
void sweep_stale_temp_files(const std::string& tgz_path);

#endif  // LAUNCHER_LAUNCHER_H_
