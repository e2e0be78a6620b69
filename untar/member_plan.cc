// member_plan.cc -- the one judge of each member of an archive.
// SPDX-License-Identifier: MIT
#include "untar/member_plan.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "bundle_layout/bundle_layout.h"
#include "untar/tar_format.h"

namespace {

// What a member may get of its mode: the permission bits, but never write permission for other
// users, who could then change the client under its user; set-ID and sticky bits never, as GNU
// tar gives them to an ordinary user.
constexpr unsigned kGivenBits = 0775;
constexpr unsigned kDroppedBits = 07002;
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

// The folder that holds the normalised `path`: "" for one directly in the destination.
std::string parent_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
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
  plan.member = member.number;
  plan.mtime = member.mtime;
  plan.mtime_nsec = member.mtime_nsec;
  const auto skip = [&plan](std::string why) {
    plan.action = MemberPlan::Action::kSkip;
    plan.why = std::move(why);
  };
  const auto refuse = [&plan](int error, std::string why) {
    plan.action = MemberPlan::Action::kRefuse;
    plan.error = error;
    plan.why = std::move(why);
  };
  // Without a destination in front of it, a name that begins with "/" is anywhere: whatever else
  // is decided about it but a skip, it is refused.
  const auto judged = [this, &plan]() -> MemberPlan& {
    if (!rooted_ && plan.leading_slash && plan.action != MemberPlan::Action::kSkip) {
      plan.action = MemberPlan::Action::kRefuse;
      plan.error = EACCES;
      plan.why = "its name begins with \"/\", and there is no destination folder";
    }
    return plan;
  };

  if (member.kind == ArchiveMember::Kind::kOther) {
    skip(type_name(member.type));
    return plan;
  }
  bool dot_dot = false;
  plan.path = normalised_path(member.name, &dot_dot);
  plan.leading_slash = !member.name.empty() && member.name.front() == '/';
  if (member.name.find('\0') != std::string_view::npos) {
    refuse(EINVAL, "its name holds a zero byte");
    return judged();
  }
  if (dot_dot) {
    refuse(EACCES, "a \"..\" in its name would put it outside the launcher file's folder");
    return judged();
  }
  if (is_launcher_own(plan.path)) {
    refuse(EPERM, "the launcher keeps its record of the installed bundle under this name");
    return judged();
  }
  if (std::string too_long = length_problem(plan.path, dest_length_); !too_long.empty()) {
    refuse(ENAMETOOLONG, std::move(too_long));
    return judged();
  }
  // A later member of the same path wins, whatever it is: an earlier link of that name is not
  // made. So does one below it, which needs a folder where the link would stand.
  if (const auto it = link_at_.find(plan.path); it != link_at_.end()) {
    MemberPlan& earlier = links_[it->second];
    earlier.action = MemberPlan::Action::kSkip;
    earlier.conflict = MemberPlan::Conflict::kLaterName;
    earlier.why = "a later member has its name";
    link_at_.erase(it);
  }
  for (std::string::size_type slash = plan.path.find('/');
       !link_at_.empty() && slash != std::string::npos; slash = plan.path.find('/', slash + 1)) {
    if (const auto it = link_at_.find(plan.path.substr(0, slash)); it != link_at_.end()) {
      MemberPlan& earlier = links_[it->second];
      earlier.action = MemberPlan::Action::kSkip;
      earlier.conflict = MemberPlan::Conflict::kLaterFolder;
      earlier.why = "a later member needs a folder at its name";
      link_at_.erase(it);
    }
  }

  switch (member.kind) {
    case ArchiveMember::Kind::kFolder:
      plan.action = MemberPlan::Action::kFolder;
      plan.mode = member.mode & kGivenBits;
      plan.dropped_bits = (member.mode & kDroppedBits) != 0;
      if (judged().action == MemberPlan::Action::kFolder) Place(&plan, Node::Kind::kFolder);
      return plan;
    case ArchiveMember::Kind::kFile: {
      const std::string_view name = member.name;
      const std::size_t slash = name.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
      if (plan.path.empty() || name.back() == '/' || last == ".") {
        refuse(EISDIR, "a file whose name ends in \"/\" or \".\"; it cannot be written");
        return judged();
      }
      plan.action = MemberPlan::Action::kFile;
      plan.mode = member.mode & kGivenBits;
      plan.dropped_bits = (member.mode & kDroppedBits) != 0;
      if (judged().action == MemberPlan::Action::kFile) Place(&plan, Node::Kind::kFile);
      return plan;
    }
    case ArchiveMember::Kind::kSymlink:
    case ArchiveMember::Kind::kHardLink:
      break;
    case ArchiveMember::Kind::kOther:
      skip(type_name(member.type));
      return plan;
  }

  const bool hard = member.kind == ArchiveMember::Kind::kHardLink;
  if (plan.path.empty()) {
    // "." or "./": the folder the archive is unpacked into, which is there already.
    refuse(EEXIST, "a link whose name is the folder it is unpacked into; it cannot be made");
    return judged();
  }
  plan.action = hard ? MemberPlan::Action::kHardLink : MemberPlan::Action::kSymlink;
  plan.mode = kLinkMode;
  const std::string top = top_folder(plan.path);
  if (member.link.find('\0') != std::string_view::npos) {
    skip("its target holds a zero byte");
  } else if (hard) {
    bool link_dot_dot = false;
    plan.link = normalised_path(member.link, &link_dot_dot);
    // A file of the archive: the latest member of its name is a file, or a second name of one
    // (this member, of its own name, is the latest now: it names nothing).
    const auto pending = link_at_.find(plan.link);
    const Node* node = Find(plan.link);
    const bool names_a_file = pending != link_at_.end()
                                  ? links_[pending->second].action == MemberPlan::Action::kHardLink
                                  : node != nullptr && node->kind == Node::Kind::kFile;
    if (link_dot_dot || plan.link == plan.path || !names_a_file) {
      skip("it names no file unpacked before it");
    } else if (!top.empty() && top_folder(plan.link) != top) {
      skip("it names a file outside its bundle folder " + top);
    }
  } else {
    plan.link = std::string(member.link);
    if (plan.link.empty()) {
      skip("its target is empty");
    } else if (plan.link.front() == '/') {
      skip("its target is absolute");
    } else if (plan.link.size() >= PATH_MAX) {
      skip("its target is longer than the system takes");
    }
  }
  if (judged().action == MemberPlan::Action::kSkip || plan.action == MemberPlan::Action::kRefuse) {
    return plan;
  }
  link_at_[plan.path] = links_.size();
  links_.push_back(plan);
  hard_.push_back(hard);
  return plan;
}

const UnpackPlanner::Node* UnpackPlanner::Find(const std::string& path) const {
  static const Node kDestination{Node::Kind::kFolder, false, 0};
  if (path.empty()) return &kDestination;
  const auto it = tree_.find(path);
  return it == tree_.end() ? nullptr : &it->second;
}

bool UnpackPlanner::MakeWay(const std::string& path, MemberPlan* plan) {
  // A node is only ever made where the way to it was clear, and a folder stays a folder: once the
  // folder that holds `path` is there, every folder above it is too. Else the deepest one there
  // is what stands in the way, or the top of the folders to make.
  std::string folder = parent_of(path);
  std::vector<std::string> missing;
  for (const Node* node = Find(folder);; node = Find(folder)) {
    if (node != nullptr) {
      if (node->kind == Node::Kind::kFolder) break;
      plan->action = MemberPlan::Action::kRefuse;
      plan->conflict = node->kind == Node::Kind::kFile ? MemberPlan::Conflict::kFileOnTheWay
                                                       : MemberPlan::Conflict::kLinkOnTheWay;
      plan->error = node->kind == Node::Kind::kFile ? ENOTDIR : ELOOP;
      plan->in_the_way = folder;
      plan->by = node->by;
      return false;
    }
    std::string above = parent_of(folder);
    missing.push_back(std::move(folder));
    folder = std::move(above);
  }
  for (std::string& made : missing) {
    tree_.emplace(std::move(made), Node{Node::Kind::kFolder, true, 0});
  }
  return true;
}

bool UnpackPlanner::Place(MemberPlan* plan, Node::Kind kind) {
  if (!MakeWay(plan->path, plan)) return false;
  const Node* there = Find(plan->path);
  const auto refuse = [plan, there](MemberPlan::Conflict conflict, int error) {
    plan->action = MemberPlan::Action::kRefuse;
    plan->conflict = conflict;
    plan->error = error;
    plan->in_the_way = plan->path;
    plan->by = there->by;
    return false;
  };
  if (kind == Node::Kind::kFolder) {
    if (there == nullptr) {
      tree_[plan->path] = Node{Node::Kind::kFolder, false, plan->member};
    } else if (there->kind != Node::Kind::kFolder) {
      return refuse(MemberPlan::Conflict::kFileThere, EEXIST);
    } else if (there->on_the_way) {
      // The folder that is there stays as it is; it is this member's now.
      plan->conflict = MemberPlan::Conflict::kKeepsMode;
      tree_[plan->path] = Node{Node::Kind::kFolder, false, plan->member};
    }
    return true;
  }
  if (there != nullptr && there->kind == Node::Kind::kFolder) {
    return refuse(MemberPlan::Conflict::kFolderThere, EISDIR);
  }
  if (there != nullptr) {
    plan->conflict = MemberPlan::Conflict::kReplaces;
    plan->in_the_way = plan->path;
    plan->by = there->by;
  }
  tree_[plan->path] = Node{kind, false, plan->member};
  return true;
}

std::vector<MemberPlan> UnpackPlanner::Links() {
  // The archive's symbolic links, as the tree it makes will hold them: the latest of each path.
  // (Whether or not it turns out to lead out: either way the tree holds no folder there.) Where
  // the archive makes nothing of a name, what the installed tree has there stays: its link, for
  // an update, leads on just as well (a link of an earlier version, or one the user made).
  const LinkLookup lookup = [this](const std::string& path, std::string* target) {
    const auto it = link_at_.find(path);
    if (it != link_at_.end()) {
      if (hard_[it->second]) return false;
      *target = links_[it->second].link;
      return true;
    }
    if (!installed_ || tree_.count(path) != 0) return false;
    return installed_(path, target);
  };
  for (MemberPlan& link : links_) {
    if (link.action != MemberPlan::Action::kSymlink) continue;
    // Resolved from the link's folder, never above its top folder (the destination, for a link
    // directly in it).
    std::vector<std::string> folder = path_components(link.path);
    folder.pop_back();
    const std::size_t boundary = folder.empty() ? 0 : 1;
    const std::string within = folder.empty() ? std::string("the launcher file's folder")
                                              : "its bundle folder " + folder.front();
    const LinkResolution resolved = resolve_in_folder(folder, boundary, link.link, lookup);
    switch (resolved.leads) {
      case LinkLeads::kInside:
        continue;
      case LinkLeads::kEmpty:  // skipped by Plan already
      case LinkLeads::kAbsolute:
      case LinkLeads::kOut:
        link.why = "its target leads out of " + within;
        break;
      case LinkLeads::kOutThrough:
        link.why = "its target leads through the link " + resolved.through +
                   ", which leads out of " + (folder.empty() ? within : "its bundle folder");
        break;
      case LinkLeads::kLoop:
        link.why = "its target runs through a loop of links";
        break;
    }
    link.action = MemberPlan::Action::kSkip;
  }

  // Made as the writer makes them, each against the tree as the ones before leave it.
  std::vector<MemberPlan> ordered;
  ordered.reserve(links_.size());
  for (const bool hard : {true, false}) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (hard_[i] != hard) continue;
      MemberPlan& link = links_[i];
      if (link.action == MemberPlan::Action::kHardLink) {
        const Node* file = Find(link.link);
        if (file == nullptr || file->kind != Node::Kind::kFile) {
          link.action = MemberPlan::Action::kRefuse;
          link.conflict = MemberPlan::Conflict::kNoFile;
          link.error = file == nullptr ? ENOENT : EISDIR;
          link.in_the_way = link.link;
          link.by = file == nullptr ? 0 : file->by;
        }
      }
      if (link.action == MemberPlan::Action::kHardLink) {
        Place(&link, Node::Kind::kFile);
      } else if (link.action == MemberPlan::Action::kSymlink) {
        Place(&link, Node::Kind::kLink);
      }
      ordered.push_back(std::move(link));
    }
  }
  links_.clear();
  hard_.clear();
  link_at_.clear();
  return ordered;
}
