// tree_path.h -- paths inside a tree of folders: the one splitter, and the one rule for where a
// symbolic link of the tree leads.
// SPDX-License-Identifier: MIT
//
// Two trees ask the rule: the tree that an archive makes, which the unpacking's planner knows
// from the archive's members (member_plan.h), and the bundle folder on disk, which the packer
// walks (packaging/bundle.cc). Each says through a lookup of its own which of its paths are
// symbolic links; the walk is the same, so that the packer keeps exactly the links that the
// launch makes.
//
// The rule, as the kernel resolves a link: from the link's folder, one component of the target
// at a time; ".." climbs one folder, never above the boundary; a component with more after it
// that is a link of the tree is replaced by that link's target (a relative one: an absolute
// target, or none, leads out). The last component is not followed: a link to a link is judged by
// that other link's own target. Empty and "." components mean nothing, a trailing "/" included.
#ifndef UNTAR_TREE_PATH_H_
#define UNTAR_TREE_PATH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// The components of `path`, empty and "." ones dropped ("./a//b/" gives {"a", "b"}).
std::vector<std::string> path_components(std::string_view path);

/// The first `count` of `parts` joined by "/".
std::string joined_path(const std::vector<std::string>& parts, std::size_t count);

/// `name` as a path below a folder: components joined by one "/", empty and "." ones dropped
/// ("./a//b/" gives "a/b"). Sets `dot_dot` when a ".." component is among them.
std::string normalised_path(std::string_view name, bool* dot_dot);

/// Links on the way to a target before it counts as a loop: the kernel's own limit.
constexpr unsigned kMaxLinkHops = 40;

/// Where a symbolic link's target leads.
enum class LinkLeads {
  kInside,      ///< it stays inside the boundary folder
  kEmpty,       ///< the target is empty
  kAbsolute,    ///< the target begins with "/"
  kOut,         ///< a ".." climbs above the boundary folder
  kOutThrough,  ///< a link on the way (LinkResolution::through) has an absolute or empty target
  kLoop,        ///< more than kMaxLinkHops links on the way
};

struct LinkResolution {
  LinkLeads leads = LinkLeads::kInside;
  std::string through;  ///< kOutThrough: that link's path, as the lookup was asked for it
};

/// Answers whether `path` (components joined by "/", below the tree's root) is a symbolic link of
/// the tree; when it is, sets `target` to its target as stored. A link whose target cannot be
/// read counts as one with an empty target: it leads out.
using LinkLookup = std::function<bool(const std::string& path, std::string* target)>;

/// Where `target`, the target of a link in the folder `folder` (its components below the tree's
/// root), leads, by the rule above: it may not climb above the first `boundary` components of
/// `folder` (0: the root itself).
LinkResolution resolve_in_folder(std::vector<std::string> folder, std::size_t boundary,
                                 std::string_view target, const LinkLookup& lookup);

#endif  // UNTAR_TREE_PATH_H_
