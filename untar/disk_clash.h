// disk_clash.h -- the in-place writer's rule for what stands in the way on disk, where a new entry
// meets what is there.
// SPDX-License-Identifier: MIT
//
// Internal to untar: the tree writer (tree_writer.h) asks it where it writes in place (untar_file,
// untar_buffer). The launch's unpacking builds its tree apart and has it judged as a whole, with
// the record of the earlier install, by the update's judge (update_judge.h) before it goes in.
#ifndef UNTAR_DISK_CLASH_H_
#define UNTAR_DISK_CLASH_H_

#include <sys/stat.h>
#include <sys/types.h>

/// The one rule for what stands in the way on disk: the errno with which a new entry of the type
/// `new_type` (S_IFDIR, S_IFREG or S_IFLNK) may not take the place of the entry `old_st` that has
/// its name, or 0 when it may. A folder is never replaced by anything else (EISDIR), only a link
/// gives way to a folder (EEXIST), and this program's own file is never replaced (ETXTBSY).
/// What stands in the way inside the archive's own tree is the planner's to judge (member_plan.h).
int clash(const struct stat& old_st, mode_t new_type);

/// True when `st` is the file this program runs from: an archive entry that names it (the
/// launcher file beside the bundle) must not replace it, whatever the archive says.
bool is_own_program(const struct stat& st);

#endif  // UNTAR_DISK_CLASH_H_
