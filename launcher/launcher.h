// launcher.h -- the launch spine: the locks of overlapping launches, the payload record, its
// copy-out and the temporary archive.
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

// ---- where the bundle goes --------------------------------------------------------------------

/// Checks, before anything is written, that no other user can change the way to the bundle
/// folder beside the launcher file `launcher_path` (its real path, as read_self_path gives it):
/// every folder from "/" down to the launcher file's folder, and the bundle folder when there is
/// one, belongs to this user or to root, and nobody else can write to it (not all users, not a
/// group that holds anybody else, nobody its access list names; a group that holds only this user
/// and root, such as a user private group, counts as the user's own). A sticky folder such as
/// "/tmp" may lie above, not be the launcher file's folder or the bundle folder; a folder that
/// nobody else can enter makes what lies below it pass; a symbolic link on the way fails. A path
/// without a folder, and a folder that is missing, pass here: the steps that need them say so.
/// Returns 0; -1 after printing "[ERROR] unsafe folder <folder>: <why>" (why names who can
/// change it, or why it could not be examined), the failure noted with the folder and EPERM (or
/// the errno of the examination).
[[nodiscard]] int check_install_location(const std::string& launcher_path);

// ---- launches that overlap ----------------------------------------------------------------
//
// Launches of one launcher file, and of launcher files that share a folder (and so a bundle
// folder), run one after the other: each holds an exclusive flock on the lock file of its
// launcher file, then on the one of the launcher file's folder, always in that order, until the
// process ends. The lock files lie where nobody else can open them, so that no other user can
// hold a launch back: "corvexia-launch/<st_dev>-<st_ino>.lock" (the device and inode number of
// the file or folder, in decimal) in $XDG_RUNTIME_DIR, else in /run/user/UID, else in
// $XDG_CACHE_HOME or ~/.cache, whichever is first a folder of this user's that nobody else can
// write.

/// Takes the locks of the launch of the launcher file `launcher_path`: the one of the file, then
/// the one of the folder that holds it, each waiting for as long as another launch holds it, and
/// removes the lock files that no launch holds. A lock that can't be had for any other reason
/// (no lock folder, a file system without flock, a file or folder that can't be examined) is gone
/// without. Returns 0 when the launch goes on (installed_by_awaited_launch() may tell it
/// that its work is done already); -1, after printing "[ERROR] an earlier start of this launcher
/// file failed", when it waited for a launch of the same file that did not install the bundle,
/// which has told the user already.
[[nodiscard]] int wait_for_overlapping_launches(const std::string& launcher_path);

/// Takes the lock that launches of the launcher files in `folder` take on that folder, waiting for
/// as long as one of them holds it, and holds it until the process ends: what runs then (the
/// removal of the bundle folder there, or its going back) never meets a launch halfway, and no
/// launch starts on it. A lock that can't be had (as for wait_for_overlapping_launches) is gone
/// without.
void wait_for_launches_in(const std::string& folder);

/// True when wait_for_overlapping_launches waited for a launch of the same launcher file that
/// installed the bundle meanwhile: this launch has nothing left to do.
[[nodiscard]] bool installed_by_awaited_launch();

// ---- the payload and the temporary archive ----------------------------------------------------

/// Copies the last `tgzfile_size` bytes of the running launcher file into the temporary archive
/// `tgz_path`: the one that claim_temp_archive made for this launch, else a new file that must
/// not exist yet (it is created exclusively, links are not followed). Where the folder of
/// `tgz_path` has no room for the payload (statvfs, or a write that fails for room: ENOSPC,
/// EDQUOT, EFBIG), nothing is copied: the archive is left empty and the payload is noted to be
/// read in place (note_payload_in_place), which unpack_bundle then does. An empty `tgz_path`
/// (claim_temp_archive found every name taken) makes no archive: the payload is read in place.
/// Otherwise the copy runs on a thread of its own and the payload is noted to be read in place
/// meanwhile: the unpacking does not wait for the copy, and waits for its end
/// (finish_payload_copy) before the new tree goes in; a copy that fails then prints its line, and
/// one that runs out of room leaves the archive empty. (Where no thread can be started, or the
/// record lies beyond the file, the copy is made here first.) Returns 0 when the file holds
/// exactly the payload, the payload is to be read in place, or the copy runs; -1 otherwise, after
/// printing its own "[ERROR] ..." line (none when a stop signal ended the copy), and with no file
/// left at `tgz_path` unless it existed before the launch claimed it.
[[nodiscard]] int extract_payload(const std::string& tgz_path);

/// Claims a temporary archive for this launch: "/tmp/corvexialite_N.tar.gz" with N = `drawn` %
/// 1000000, or, when that name is taken, the next free N (modulo 1000000; at most 100 names),
/// made by create_temp_archive and so locked until the process ends. Returns the path of the
/// archive made; "" when each of the 100 names was taken (by anyone: the names follow from the
/// clock), and the launch then reads its payload in place without an archive; the first name,
/// with nothing made, when "/tmp" refuses new files: extract_payload then fails on it with its
/// own line. Silent.
[[nodiscard]] std::string claim_temp_archive(std::uint32_t drawn);

/// A descriptor open for writing on the temporary archive `tgz_path`, which the caller owns: the
/// one that claim_temp_archive made, when it made that name; else create_temp_archive's.
[[nodiscard]] int open_temp_archive(const std::string& tgz_path);

/// Removes the archive that claim_temp_archive made at `tgz_path` before anything was written
/// to it, and lets its lock go. Nothing happens for any other name, or once the archive was
/// opened by open_temp_archive.
void discard_temp_archive(const std::string& tgz_path);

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
