// member_plan_test.cc -- what the unpacking decides for each member: names, modes, what earlier
// members stand in the way of, and the links it makes or skips.
// SPDX-License-Identifier: MIT
#include "untar/member_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Feeds hand-made archive members to an UnpackPlanner and checks what it decides, without an
// archive to read. Table rows are written as Input and turned into ArchiveMember by member_of. The
// first test looks at what Plan returns for a single member, the second at what Links reports once
// a whole list of members has gone through Plan. Each row gets its own planner, because a
// planner's answers about links depend on the members it saw before.
struct Input {
  ArchiveMember::Kind kind;
  const char* name;
  const char* link = "";
  // Rows that leave the mode out get this one, which is why plain files in the first table expect
  // 0644.
  unsigned mode = 0644;
};

ArchiveMember member_of(const Input& in) {
  ArchiveMember member;
  member.kind = in.kind;
  // Kinds not named here, kOther among them, fall through to '0', the flag of a regular file. The
  // device row is thus told apart by its kind alone.
  member.type = in.kind == ArchiveMember::Kind::kSymlink    ? '2'
                : in.kind == ArchiveMember::Kind::kHardLink ? '1'
                : in.kind == ArchiveMember::Kind::kFolder   ? '5'
                                                            : '0';
  member.name = in.name;
  member.link = in.link;
  member.mode = in.mode;
  return member;
}

constexpr auto kFile = ArchiveMember::Kind::kFile;
constexpr auto kFolder = ArchiveMember::Kind::kFolder;
constexpr auto kSymlink = ArchiveMember::Kind::kSymlink;
constexpr auto kHardLink = ArchiveMember::Kind::kHardLink;

// One verdict as a line: "path: action", then the conflict, its errno, what is in the way and the
// member that made it, where they matter.
std::string described(const MemberPlan& plan) {
  static const char* const kActions[] = {"folder",    "file", "symlink",
                                         "hard link", "skip", "refuse"};
  static const char* const kConflicts[] = {"",
                                           "replaces",
                                           "keeps its mode",
                                           "later name",
                                           "later folder",
                                           "file on the way",
                                           "link on the way",
                                           "folder there",
                                           "file there",
                                           "no file"};
  std::string line = plan.path + ": " + kActions[static_cast<int>(plan.action)];
  if (plan.conflict != MemberPlan::Conflict::kNone) {
    line += std::string(", ") + kConflicts[static_cast<int>(plan.conflict)];
  }
  if (plan.action == MemberPlan::Action::kRefuse) {
    line += std::string(", ") + strerrorname_np(plan.error);
  }
  if (!plan.in_the_way.empty()) {
    line += ", " + plan.in_the_way + " by " + std::to_string(plan.by);
  }
  return line;
}

// Names below the destination, and what refuses them.
TEST(MemberPlan, NamesModesAndRefusals) {
  const std::string name_max = "b/" + std::string(256, 'n');  // one name of 256 bytes
  std::string path_max = "b";                                 // 4,100 bytes in names of 99
  while (path_max.size() < 4100) path_max += "/" + std::string(99, 'p');
  struct Case {
    const char* name;
    Input in;
    MemberPlan::Action want;
    const char* want_path;
    unsigned want_mode;
    int want_error;
  } cases[] = {
      {"dot and doubled slashes go",
       {kFile, "./b//bin/./x"},
       MemberPlan::Action::kFile,
       "b/bin/x",
       0644,
       0},
      {"a leading slash goes", {kFile, "/b/x"}, MemberPlan::Action::kFile, "b/x", 0644, 0},
      {"set-ID and sticky bits are never given",
       {kFile, "b/su", "", 07755},
       MemberPlan::Action::kFile,
       "b/su",
       0755,
       0},
      {"a folder gets neither set-ID nor sticky bits, as GNU tar gives it",
       {kFolder, "b/t/", "", 03775},
       MemberPlan::Action::kFolder,
       "b/t",
       0775,
       0},
      {"nobody else may write a file",
       {kFile, "b/w", "", 0666},
       MemberPlan::Action::kFile,
       "b/w",
       0664,
       0},
      {"nobody else may write a folder",
       {kFolder, "b/o/", "", 0777},
       MemberPlan::Action::kFolder,
       "b/o",
       0775,
       0},
      {"a dot-dot climbs out", {kFile, "b/../../x"}, MemberPlan::Action::kRefuse, "", 0, EACCES},
      {"a file that names a folder", {kFile, "b/x/"}, MemberPlan::Action::kRefuse, "", 0, EISDIR},
      {"a link named \".\", the destination itself",
       {kSymlink, "./", "b"},
       MemberPlan::Action::kRefuse,
       "",
       0,
       EEXIST},
      {"a hard link named \".\"",
       {kHardLink, ".", "b/x"},
       MemberPlan::Action::kRefuse,
       "",
       0,
       EEXIST},
      {"a name longer than NAME_MAX",
       {kFile, name_max.c_str()},
       MemberPlan::Action::kRefuse,
       "",
       0,
       ENAMETOOLONG},
      {"a path longer than PATH_MAX",
       {kFile, path_max.c_str()},
       MemberPlan::Action::kRefuse,
       "",
       0,
       ENAMETOOLONG},
      {"a device is skipped",
       {ArchiveMember::Kind::kOther, "b/dev"},
       MemberPlan::Action::kSkip,
       "",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackPlanner planner(20);
    const MemberPlan plan = planner.Plan(member_of(c.in));
    EXPECT_EQ(plan.action, c.want);
    EXPECT_EQ(plan.error, c.want_error);
    if (c.want == MemberPlan::Action::kFile || c.want == MemberPlan::Action::kFolder) {
      EXPECT_EQ(plan.path, c.want_path);
      EXPECT_EQ(plan.mode, c.want_mode);
    }
  }
}

// Which links are made at the end, and why the others are not, beyond where their targets lead.
// Over an earlier install, the installed tree's links count where the archive makes nothing of
// their names (the launch's planner is told them; a checker, which knows no disk, is not).
TEST(MemberPlan, LinksStayInsideTheirBundleFolder) {
  struct Case {
    const char* name;
    std::vector<Input> members;
    // The links to make, "path -> link" each, in order; a skipped one as "path: skip".
    std::vector<std::string> want;
    std::map<std::string, std::string> installed;  // the earlier install's links: path -> target
  } cases[] = {
      // Where a symbolic link's target leads: tree_path_test.cc, on disk and in the archive.
      // Directly in the destination, a link belongs to it: it may lead anywhere inside it.
      {"at the top, into a folder", {{kSymlink, "top", "b/x"}}, {"top -> b/x"}, {}},
      {"at the top, out of the destination",
       {{kSymlink, "top", "../x"}, {kSymlink, "t2", "/x"}},
       {},
       {}},
      {"a later member takes the name",
       {{kSymlink, "b/x", "y"}, {kFile, "b/x"}, {kSymlink, "b/z", "y"}},
       {"b/z -> y"},
       {}},
      {"hard links to files of the archive only",
       {{kFile, "b/f"},
        {kHardLink, "b/g", "./b/f"},
        {kHardLink, "b/h", "b/missing"},
        {kHardLink, "b/i", "../etc/passwd"},
        {kHardLink, "b/j", "/etc/passwd"}},
       {"b/g => b/f"},
       {}},
      // A second name in the destination of any file of the archive; one inside a bundle folder
      // only of a file of that folder.
      {"hard links at the top and into another folder",
       {{kFile, "top.txt"},
        {kFile, "b/f"},
        {kHardLink, "hard", "top.txt"},
        {kHardLink, "hard-b", "b/f"},
        {kHardLink, "c/g", "b/f"}},
       {"hard => top.txt", "hard-b => b/f"},
       {}},
      // A version 2 over a version 1 that holds b/a/c/l -> ../.. (the bundle folder itself).
      {"judged against the archive alone, a/c/l is a folder",
       {{kSymlink, "b/bin/x", "../a/c/l/../../secret"}},
       {"b/bin/x -> ../a/c/l/../../secret"},
       {}},
      {"through the installed link a/c/l, out of the bundle folder",
       {{kSymlink, "b/bin/x", "../a/c/l/../../secret"}},
       {},
       {{"b/a/c/l", "../.."}}},
      {"an installed link that the archive replaces by a folder leads nowhere",
       {{kFolder, "b/a/c/l/"}, {kSymlink, "b/bin/x", "../a/c/l/../../secret"}},
       {"b/bin/x -> ../a/c/l/../../secret"},
       {{"b/a/c/l", "../.."}}},
      {"an installed link that the archive replaces by a link of its own",
       {{kSymlink, "b/a/c/l", "."}, {kSymlink, "b/bin/x", "../a/c/l/../../secret"}},
       {"b/a/c/l -> .", "b/bin/x -> ../a/c/l/../../secret"},
       {{"b/a/c/l", "../.."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackPlanner planner(20);
    if (!c.installed.empty()) {
      planner.SetInstalledLinks([&c](const std::string& path, std::string* target) {
        const auto it = c.installed.find(path);
        if (it == c.installed.end()) return false;
        *target = it->second;
        return true;
      });
    }
    for (const Input& in : c.members) (void)planner.Plan(member_of(in));
    std::vector<std::string> made;
    for (const MemberPlan& link : planner.Links()) {
      if (link.action == MemberPlan::Action::kSymlink)
        made.push_back(link.path + " -> " + link.link);
      if (link.action == MemberPlan::Action::kHardLink)
        made.push_back(link.path + " => " + link.link);
    }
    EXPECT_EQ(made, c.want);
  }
}

// What earlier members stand in the way of, judged as the writer meets it in a folder of its own:
// each member's verdict, then the links' in the order they are made. Members are numbered from 1.
TEST(MemberPlan, EarlierMembersInTheWay) {
  struct Case {
    const char* name;
    std::vector<Input> members;
    std::vector<std::string> want;  // described(), each member's, then each link's
    bool rooted = true;
  } cases[] = {
      {"a file where a folder was made",
       {{kFolder, "b/"}, {kFolder, "b/d/"}, {kFile, "b/d"}},
       {"b: folder", "b/d: folder", "b/d: refuse, folder there, EISDIR, b/d by 2"}},
      {"a file where a folder was made for the members inside it",
       {{kFile, "b/d/x"}, {kFile, "b/d"}},
       {"b/d/x: file", "b/d: refuse, folder there, EISDIR, b/d by 0"}},
      {"a folder where a file is",
       {{kFile, "b/f"}, {kFolder, "b/f/"}},
       {"b/f: file", "b/f: refuse, file there, EEXIST, b/f by 1"}},
      {"a file below a file",
       {{kFile, "b/f"}, {kFile, "b/f/g/x"}},
       {"b/f: file", "b/f/g/x: refuse, file on the way, ENOTDIR, b/f by 1"}},
      {"a name twice",
       {{kFile, "b/f"}, {kFile, "./b//f"}, {kFolder, "b/d"}, {kFolder, "b/d/"}},
       {"b/f: file", "b/f: file, replaces, b/f by 1", "b/d: folder", "b/d: folder"}},
      {"a folder that was made for a member inside it",
       {{kFile, "b/d/x"}, {kFolder, "b/d/", "", 0700}, {kFile, "b/d"}},
       {"b/d/x: file", "b/d: folder, keeps its mode",
        "b/d: refuse, folder there, EISDIR, b/d by 2"}},
      {"links against the tree as the links before them leave it",
       {{kFolder, "b/d/"},
        {kFile, "b/f"},
        {kSymlink, "b/d", "f"},
        {kSymlink, "b/f/l", "x"},
        {kSymlink, "b/s", "f"},
        {kHardLink, "b/h", "b/f"},
        {kHardLink, "b/s", "b/f"},
        {kSymlink, "b/f", "h"}},
       {"b/d: folder", "b/f: file", "b/d: symlink", "b/f/l: symlink", "b/s: symlink",
        "b/h: hard link", "b/s: hard link", "b/f: symlink",
        // Second names first, then symbolic links, each in archive order.
        "b/h: hard link", "b/s: hard link", "b/d: refuse, folder there, EISDIR, b/d by 1",
        "b/f/l: refuse, file on the way, ENOTDIR, b/f by 2", "b/s: skip, later name",
        "b/f: symlink, replaces, b/f by 2"}},
      {"a second name of its own name",
       {{kFile, "b/f"}, {kHardLink, "b/f", "b/f"}},
       {"b/f: file", "b/f: skip"}},
      {"a second name whose file a later member took away",
       {{kFile, "b/f"},
        {kHardLink, "b/h1", "b/f"},
        {kHardLink, "b/h2", "b/h1"},
        {kFolder, "b/h1/"},
        {kHardLink, "b/g1", "b/f"},
        {kHardLink, "b/g2", "b/g1"},
        {kSymlink, "b/g1", "f"}},
       {"b/f: file", "b/h1: hard link", "b/h2: hard link", "b/h1: folder", "b/g1: hard link",
        "b/g2: hard link", "b/g1: symlink", "b/h1: skip, later name",
        "b/h2: refuse, no file, EISDIR, b/h1 by 4", "b/g1: skip, later name",
        "b/g2: refuse, no file, ENOENT, b/g1 by 0", "b/g1: symlink"}},
      // With the working folder for a destination, "/" is its root: anything else than a skip is
      // refused, and no link of such a name is made.
      {"names from the root without a destination",
       {{kFile, "/b/x"},
        {kSymlink, "/b/l", "x"},
        {ArchiveMember::Kind::kOther, "/b/dev"},
        {kSymlink, "b/abs", "/etc"}},
       {"b/x: refuse, EACCES", "b/l: refuse, EACCES", ": skip", "b/abs: skip"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackPlanner planner(20, c.rooted);
    std::vector<std::string> got;
    std::uint64_t number = 0;
    for (const Input& in : c.members) {
      ArchiveMember member = member_of(in);
      member.number = ++number;
      got.push_back(described(planner.Plan(member)));
    }
    for (const MemberPlan& link : planner.Links()) got.push_back(described(link));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
