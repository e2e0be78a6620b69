// launcher.h -- the launch spine: the payload record, its copy-out and the launcher's own path.
// SPDX-License-Identifier: MIT
//
// The launcher file is the launcher image followed directly by the payload, a gzip-compressed
// tar of the bundle. The image carries the payload's length in `tgzfile_size`, the only content
// of its ELF section ".tgzfile"; the packaging tool writes it into the finished file.
#ifndef LAUNCHER_LAUNCHER_H_
#define LAUNCHER_LAUNCHER_H_

#include <cstdint>
#include <string>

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

/// Decimal digits of `value`, as "%u" writes them: no sign, no leading zeros, "0" for zero.
std::string to_decimal_string(std::uint32_t value);

/// The target of "/proc/self/exe", read whole however long it is; empty when it can't be read.
std::string read_self_path();

#endif  // LAUNCHER_LAUNCHER_H_
