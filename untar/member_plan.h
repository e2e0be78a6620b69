// member_plan.h -- the one judge of each member of an archive: what the unpacking does with it,
// decided in one place for the writer that carries it out (TarExtractor) and the checker that
// reports it (check_payload).
// SPDX-License-Identifier: MIT
//
// Internal to untar. The planner knows the tree that the archive's members make, as the writer
// makes it in a folder of its own (the staging folder of the launch): what stands in the way of a
// member there is an earlier member, and the planner alone judges it. What stands in the way on
// disk, where the tree goes in, is the staging check's to judge (bundle_staging.h). The rules:
//   - A name is taken below the destination folder, normalised: empty and "." components go, and so
//     does a leading "/" (with no destination folder, the working folder, a name that begins with
//     "/" is refused instead). A ".." component refuses the member, and so does a component longer
//     than the file systems take (NAME_MAX) or a whole path longer than the system takes
//     (PATH_MAX).
//   - A regular file or a folder gets the permission bits of its mode field, less the umask, as
//     GNU tar gives them to an ordinary user: set-user-ID, set-group-ID and sticky never, and
//     never write permission for other users, who could otherwise change the client under its
//     user. A folder gets it when the unpacking creates it; a folder that an earlier member made
//     keeps its mode.
//   - What the earlier members made: a later file takes the place of an earlier file or link of its
//     name; a folder is never replaced, nor given to anything but a folder; nothing goes below a
//     file. Such a member is refused, with the errno the writer would meet (EISDIR, EEXIST,
//     ENOTDIR).
//   - Links are made at the end, after every file, so that nothing is ever written through one the
//     archive made: second names first, then symbolic links, each in archive order (Links). A link
//     is made only when what it names stays inside the folder it belongs to: its top folder (the
//     first component of its path: the bundle folder, for the launch), or, for a link directly in
//     the destination, the destination: a symbolic link's target, relative and resolved from the
//     link's folder through the archive's other links and, over an earlier install, the installed
//     links that the archive leaves in place (tree_path.h); a hard link's earlier member, a
//     regular file of this archive. A later member of a link's name, or below it, takes its
//     place. Other links are skipped.
//   - Devices and FIFOs are skipped.
//   - The launcher's own folder in the bundle folder (kLauncherFolder), and anything below it, is
//     refused: what the launch keeps there comes from the launch, never from a payload.
#ifndef UNTAR_MEMBER_PLAN_H_
#define UNTAR_MEMBER_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "untar/tar_reader.h"
#include "untar/tree_path.h"

/// The verdict on one member, or on one link at the end: what to do, and why, as data.
struct MemberPlan {
  enum class Action {
    kFolder,    ///< make the folder `path` (or keep the one there)
    kFile,      ///< write the file `path`
    kSymlink,   ///< make the link `path` -> `link` (at the end: Links gives the last word)
    kHardLink,  ///< make `path` a second name of the file `link` (at the end, likewise)
    kSkip,      ///< nothing; `why` says why
    kRefuse,    ///< nothing, and the unpacking fails: `error` is the errno it stands for
  };
  /// What the tree of the earlier members holds at `path`, or on the way to it, where that decides
  /// the verdict or is worth a word.
  enum class Conflict {
    kNone,
    kReplaces,      ///< a file or link that takes the place of an earlier file or link of its name
    kKeepsMode,     ///< a folder that was made earlier, for a member inside it, keeps that mode
    kLaterName,     ///< (kSkip) a link whose name a later member has: that member is what goes
    kLaterFolder,   ///< (kSkip) a link where a later member needs a folder
    kFileOnTheWay,  ///< (kRefuse, ENOTDIR) the folder `in_the_way` on its way is a file
    kLinkOnTheWay,  ///< (kRefuse, ELOOP) the folder `in_the_way` on its way is a link of the
                    ///< archive, never written through (Links makes no such verdict)
    kFolderThere,   ///< (kRefuse, EISDIR) a file or link where a folder is
    kFileThere,     ///< (kRefuse, EEXIST) a folder where a file is
    kNoFile,        ///< (kRefuse) a hard link whose file a later member took away: ENOENT, or
                    ///< EISDIR for a folder in its place
  };

  Action action = Action::kSkip;
  Conflict conflict = Conflict::kNone;
  std::uint64_t member = 0;  ///< the member's number in the archive (ArchiveMember::number)
  std::string path;          ///< below the destination, normalised ("" is the destination itself)
  std::string link;  ///< a symbolic link's target as stored; a hard link's earlier file, normalised
  unsigned mode = 0;       ///< the permission bits it gets, before the umask
  std::int64_t mtime = 0;  ///< its modification time
  std::uint32_t mtime_nsec = 0;
  bool dropped_bits = false;   ///< set-ID, sticky or others' write bits that it is not given
  bool leading_slash = false;  ///< the name began with "/": it is written below the destination
  int error = 0;               ///< kRefuse: the errno it stands for (ENAMETOOLONG, EISDIR...)
  std::string why;             ///< kSkip, and kRefuse without a conflict: what is wrong
  /// kFileOnTheWay, kLinkOnTheWay: that folder's path; the other conflicts: `path` (kNoFile: the
  /// file's).
  std::string in_the_way;
  /// The member that made what stands there: 0 for a folder made for the members inside it.
  std::uint64_t by = 0;
};

/// Judges the members of one archive, in order, for a destination of `dest_length` bytes;
/// `rooted` unless the destination is the working folder (an empty destination).
class UnpackPlanner {
 public:
  explicit UnpackPlanner(std::size_t dest_length, bool rooted = true)
      : dest_length_(dest_length), rooted_(rooted) {}

  /// Makes the links of the installed tree (the earlier install, over which this archive goes)
  /// count where the archive makes nothing of their names: Links then judges each symbolic link
  /// against the tree that the update leaves, the earlier links included, not the archive's links
  /// alone. Without it (a checker, which knows no disk), only the archive's links count.
  void SetInstalledLinks(LinkLookup installed) { installed_ = std::move(installed); }

  /// What to do with `member`, the next member of the archive.
  MemberPlan Plan(const ArchiveMember& member);

  /// The verdicts on the links, once every member has been planned, in the order they are to be
  /// made: second names first, then symbolic links, each in archive order. A symbolic link is
  /// judged here with every link of the archive known, and each link against the tree as the
  /// links before it leave it. Call once.
  std::vector<MemberPlan> Links();

 private:
  // What the tree of the members so far holds at a path.
  struct Node {
    enum class Kind : std::uint8_t { kFolder, kFile, kLink };
    Kind kind = Kind::kFolder;
    bool on_the_way = false;  // a folder made for a member inside it, not (yet) by its own
    std::uint64_t by = 0;     // the member that made it; 0 on the way
  };

  // Judges `plan` (a folder, a file or a link, whose path the archive makes) against the tree and
  // puts what it makes there. Returns false with `plan` refused when something is in the way.
  bool Place(MemberPlan* plan, Node::Kind kind);
  // Checks the folders on the way to `path` and makes the missing ones. Returns false with `plan`
  // refused when one is not a folder.
  bool MakeWay(const std::string& path, MemberPlan* plan);
  // The node at `path`, or null; the destination ("") is a folder that is there.
  const Node* Find(const std::string& path) const;

  std::size_t dest_length_;
  bool rooted_;
  std::map<std::string, Node> tree_;            // what the members so far make, by path
  std::vector<MemberPlan> links_;               // links to make, in archive order
  std::vector<bool> hard_;                      // for each of links_: a second name
  std::map<std::string, std::size_t> link_at_;  // path -> index in links_ (the latest)
  LinkLookup installed_;                        // the earlier install's links, when set
};

#endif  // UNTAR_MEMBER_PLAN_H_
