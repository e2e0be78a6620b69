// member_plan.cc -- what the unpacking does with each member of an archive.
// SPDX-License-Identifier: MIT
#include "untar/member_plan.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "bundle_layout/bundle_layout.h"
#include "untar/tar_format.h"

namespace {

constexpr unsigned kPermissionBits = 0777;
constexpr unsigned kSetIdAndSticky = 07000;
// mkdir takes the sticky bit and the permission bits; the set-ID bits it leaves alone.
constexpr unsigned kFolderModeBits = 01777;
// A symbolic link's mode means nothing on Linux; it is always this.
constexpr unsigned kLinkMode = 0777;

// What a member of a type that is not unpacked is, for a person.
std::string type_name(char type) {
  switch (type) {
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a FIFO";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(type);
  char text[32];
  if (byte >= 0x21 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "of type '%c'", type);
  } else {
    std::snprintf(text, sizeof text, "of type byte %u", byte);
  }
  return text;
}

// The first component of a normalised path, or "" for a path directly in the destination (which
// is no top folder's).
std::string top_folder(const std::string& path) {
  const std::string::size_type slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Why `path` (normalised) is longer than the system takes below a destination of `dest_length`
// bytes, or empty.
std::string length_problem(const std::string& path, std::size_t dest_length) {
  for (const std::string& part : path_components(path)) {
    if (part.size() > NAME_MAX) {
      return "a name in it has " + std::to_string(part.size()) + " bytes, more than the " +
             std::to_string(NAME_MAX) + " that file systems take";
    }
  }
  // PATH_MAX counts the terminating NUL.
  if (dest_length + path.size() >= PATH_MAX) {
    return "its path has " + std::to_string(dest_length + path.size()) + " bytes, more than the " +
           std::to_string(PATH_MAX - 1) + " that the system takes";
  }
  return std::string();
}

// True for the launcher's own folder in the bundle folder, and for anything below it.
bool is_launcher_own(const std::string& path) {
  static const std::string own = std::string(kBundleFolder) + "/" + kLauncherFolder;
  return path.compare(0, own.size(), own) == 0 &&
         (path.size() == own.size() || path[own.size()] == '/');
}

}  // namespace

MemberPlan UnpackPlanner::Plan(const ArchiveMember& member) {
  MemberPlan plan;
  plan.mtime = member.mtime;
  plan.mtime_nsec = member.mtime_nsec;
  const auto skip = [&plan](std::string why) {
    plan.action = MemberPlan::Action::kSkip;
    plan.why = std::move(why);
    return plan;
  };
  const auto refuse = [&plan](int error, std::string why) {
    plan.action = MemberPlan::Action::kRefuse;
    plan.error = error;
    plan.why = std::move(why);
    return plan;
  };

  if (member.kind == ArchiveMember::Kind::kOther) return skip(type_name(member.type));
  bool dot_dot = false;
  plan.path = normalised_path(member.name, &dot_dot);
  plan.leading_slash = !member.name.empty() && member.name.front() == '/';
  if (member.name.find('\0') != std::string_view::npos) {
    return refuse(EINVAL, "its name holds a zero byte");
  }
  if (dot_dot) {
    return refuse(EACCES, "a \"..\" in its name would put it outside the launcher file's folder");
  }
  if (is_launcher_own(plan.path)) {
    return refuse(EPERM, "the launcher keeps its record of the installed bundle under this name");
  }
  if (std::string too_long = length_problem(plan.path, dest_length_); !too_long.empty()) {
    return refuse(ENAMETOOLONG, std::move(too_long));
  }
  // A later member of the same path wins, whatever it is: an earlier link of that name is not
  // made. So does one below it, which needs a folder where the link would stand.
  if (const auto it = link_at_.find(plan.path); it != link_at_.end()) {
    links_[it->second].skip = kLaterMember;
    link_at_.erase(it);
  }
  for (std::string::size_type slash = plan.path.find('/');
       !link_at_.empty() && slash != std::string::npos; slash = plan.path.find('/', slash + 1)) {
    if (const auto it = link_at_.find(plan.path.substr(0, slash)); it != link_at_.end()) {
      links_[it->second].skip = "a later member needs a folder at its name";
      link_at_.erase(it);
    }
  }
  files_.erase(plan.path);

  switch (member.kind) {
    case ArchiveMember::Kind::kFolder:
      plan.action = MemberPlan::Action::kFolder;
      plan.mode = member.mode & kFolderModeBits;
      return plan;
    case ArchiveMember::Kind::kFile: {
      const std::string_view name = member.name;
      const std::size_t slash = name.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
      if (plan.path.empty() || name.back() == '/' || last == ".") {
        return refuse(EISDIR, "a file whose name ends in \"/\" or \".\"; it cannot be written");
      }
      plan.action = MemberPlan::Action::kFile;
      plan.mode = member.mode & kPermissionBits;
      plan.dropped_bits = (member.mode & kSetIdAndSticky) != 0;
      files_.insert(plan.path);
      return plan;
    }
    case ArchiveMember::Kind::kSymlink:
    case ArchiveMember::Kind::kHardLink:
      break;
    case ArchiveMember::Kind::kOther:
      return skip(type_name(member.type));
  }

  const bool hard = member.kind == ArchiveMember::Kind::kHardLink;
  plan.action = hard ? MemberPlan::Action::kHardLink : MemberPlan::Action::kSymlink;
  plan.mode = kLinkMode;
  LinkPlan link;
  link.hard = hard;
  link.path = plan.path;
  link.mtime = member.mtime;
  link.mtime_nsec = member.mtime_nsec;
  const std::string top = top_folder(plan.path);
  if (member.link.find('\0') != std::string_view::npos) {
    link.skip = "its target holds a zero byte";
  } else if (top.empty()) {
    link.skip = "it lies in the launcher file's folder, outside the bundle folder";
  } else if (hard) {
    bool link_dot_dot = false;
    link.link = normalised_path(member.link, &link_dot_dot);
    if (link_dot_dot || files_.count(link.link) == 0) {
      link.skip = "it names no file unpacked before it";
    } else if (top_folder(link.link) != top) {
      link.skip = "it names a file outside its bundle folder " + top;
    }
  } else {
    link.link = std::string(member.link);
    if (link.link.empty()) {
      link.skip = "its target is empty";
    } else if (link.link.front() == '/') {
      link.skip = "its target is absolute";
    } else if (link.link.size() >= PATH_MAX) {
      link.skip = "its target is longer than the system takes";
    }
  }
  plan.link = link.link;
  if (!link.skip.empty()) {
    plan.action = MemberPlan::Action::kSkip;
    plan.why = link.skip;
    return plan;
  }
  if (hard) files_.insert(plan.path);
  link_at_[plan.path] = links_.size();
  links_.push_back(std::move(link));
  return plan;
}

std::vector<LinkPlan> UnpackPlanner::Links() const {
  std::vector<LinkPlan> links = links_;
  // The archive's symbolic links, as the tree it makes will hold them: the latest of each path.
  const LinkLookup lookup = [this](const std::string& path, std::string* target) {
    const auto it = link_at_.find(path);
    if (it == link_at_.end() || links_[it->second].hard) return false;
    *target = links_[it->second].link;
    return true;
  };
  for (LinkPlan& link : links) {
    if (link.hard || !link.skip.empty()) continue;
    // Resolved from the link's folder, never above its top folder.
    std::vector<std::string> folder = path_components(link.path);
    folder.pop_back();
    const LinkResolution resolved = resolve_in_folder(folder, 1, link.link, lookup);
    switch (resolved.leads) {
      case LinkLeads::kInside:
        break;
      case LinkLeads::kEmpty:  // refused by Plan already
      case LinkLeads::kAbsolute:
      case LinkLeads::kOut:
        link.skip = "its target leads out of its bundle folder " + folder.front();
        break;
      case LinkLeads::kOutThrough:
        link.skip = "its target leads through the link " + resolved.through +
                    ", which leads out of its bundle folder";
        break;
      case LinkLeads::kLoop:
        link.skip = "its target runs through a loop of links";
        break;
    }
  }
  return links;
}
