// member_plan.h -- what the unpacking does with each member of an archive, decided in one place for
// the writer that creates it (TarExtractor) and the checker that judges it (check_payload).
// SPDX-License-Identifier: MIT
//
// Internal to untar. The rules:
//   - A name is taken below the destination folder, normalised: empty and "." components go, and so
//     does a leading "/". A ".." component refuses the member, and so does a component longer than
//     the file systems take (NAME_MAX) or a whole path longer than the system takes (PATH_MAX).
//   - A regular file gets the permission bits of its mode field (set-user-ID, set-group-ID and
//     sticky never), less the umask, as GNU tar gives them to an ordinary user. A folder gets its
//     mode field as mkdir takes it (set-ID bits not), less the umask, when the unpacking creates
//     it.
//   - Links are made at the end, after every file, so that nothing is ever written through one the
//     archive made. A link is made only inside a top folder (the first component of its path: the
//     bundle folder, for the launch) and only when what it names stays inside that same folder:
//     a symbolic link's target, relative and resolved from the link's folder through the archive's
//     other links; a hard link's earlier member, a regular file of this archive. Other links are
//     skipped.
//   - Devices, FIFOs and types nobody defines are skipped.
//   - The launcher's own folder in the bundle folder (kLauncherFolder), and anything below it, is
//     refused: what the launch keeps there comes from the launch, never from a payload.
#ifndef UNTAR_MEMBER_PLAN_H_
#define UNTAR_MEMBER_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "untar/tar_reader.h"
#include "untar/tree_path.h"

/// What to do with one member.
struct MemberPlan {
  enum class Action {
    kFolder,    ///< make the folder `path` (or keep the one there)
    kFile,      ///< write the file `path`
    kSymlink,   ///< make the link `path` -> `link`, at the end (UnpackPlanner::Links)
    kHardLink,  ///< make `path` a second name of the file `link`, at the end
    kSkip,      ///< nothing; `why` says why
    kRefuse,    ///< nothing, and the unpacking fails; `why` says why, `error` names the errno
  };
  Action action = Action::kSkip;
  std::string path;  ///< below the destination, normalised ("" is the destination itself)
  std::string link;  ///< a symbolic link's target as stored; a hard link's earlier file, normalised
  unsigned mode = 0;       ///< the permission bits it gets, before the umask
  std::int64_t mtime = 0;  ///< its modification time
  std::uint32_t mtime_nsec = 0;
  bool dropped_bits = false;   ///< a file whose set-ID or sticky bits are not given
  bool leading_slash = false;  ///< the name began with "/": it is written below the destination
  int error = 0;               ///< kRefuse: the errno it stands for (ENAMETOOLONG, EISDIR...)
  std::string why;             ///< kSkip and kRefuse: what is wrong, for a person
};

/// Why a link is not made when a later member has its name: that member is the one warned about.
inline constexpr char kLaterMember[] = "a later member has its name";

/// A link to make at the end, and whether it may be made.
struct LinkPlan {
  bool hard = false;
  std::string path;  ///< normalised, below the destination
  std::string link;  ///< target as stored (symbolic), or the earlier file's path (hard)
  std::int64_t mtime = 0;
  std::uint32_t mtime_nsec = 0;
  std::string skip;  ///< why it must not be made; empty when it may
};

/// Plans the members of one archive, in order, for a destination of `dest_length` bytes.
class UnpackPlanner {
 public:
  explicit UnpackPlanner(std::size_t dest_length) : dest_length_(dest_length) {}

  /// What to do with `member`, the next member of the archive.
  MemberPlan Plan(const ArchiveMember& member);

  /// The links to make once every member has been read, in archive order (the last member of a
  /// path wins: a link whose name a later file or folder took is gone). Symbolic links are judged
  /// here, with every link of the archive known.
  std::vector<LinkPlan> Links() const;

 private:
  std::size_t dest_length_;
  std::vector<LinkPlan> links_;                 // in archive order
  std::map<std::string, std::size_t> link_at_;  // path -> index in links_ (the latest)
  std::set<std::string> files_;                 // regular files (and hard links) so far
};

#endif  // UNTAR_MEMBER_PLAN_H_
