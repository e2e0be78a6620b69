// member_plan_test.cc -- what the unpacking decides for each member: names, modes and the links
// it makes or skips.
// SPDX-License-Identifier: MIT
#include "untar/member_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Input {
  ArchiveMember::Kind kind;
  const char* name;
  const char* link = "";
  unsigned mode = 0644;
};

ArchiveMember member_of(const Input& in) {
  ArchiveMember member;
  member.kind = in.kind;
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
      {"a folder keeps its sticky bit, as mkdir does",
       {kFolder, "b/t/", "", 03775},
       MemberPlan::Action::kFolder,
       "b/t",
       01775,
       0},
      {"a dot-dot climbs out", {kFile, "b/../../x"}, MemberPlan::Action::kRefuse, "", 0, EACCES},
      {"a file that names a folder", {kFile, "b/x/"}, MemberPlan::Action::kRefuse, "", 0, EISDIR},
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
TEST(MemberPlan, LinksStayInsideTheirBundleFolder) {
  struct Case {
    const char* name;
    std::vector<Input> members;
    // The links to make, "path -> link" each, in order; a skipped one as "path: skip".
    std::vector<std::string> want;
  } cases[] = {
      // Where a symbolic link's target leads: tree_path_test.cc, on disk and in the archive.
      {"at the top, outside every bundle folder", {{kSymlink, "top", "b/x"}}, {}},
      {"a later member takes the name",
       {{kSymlink, "b/x", "y"}, {kFile, "b/x"}, {kSymlink, "b/z", "y"}},
       {"b/z -> y"}},
      {"hard links to files of the archive only",
       {{kFile, "b/f"},
        {kHardLink, "b/g", "./b/f"},
        {kHardLink, "b/h", "b/missing"},
        {kHardLink, "b/i", "../etc/passwd"},
        {kHardLink, "b/j", "/etc/passwd"}},
       {"b/g => b/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackPlanner planner(20);
    for (const Input& in : c.members) (void)planner.Plan(member_of(in));
    std::vector<std::string> made;
    for (const LinkPlan& link : planner.Links()) {
      if (link.skip.empty()) made.push_back(link.path + (link.hard ? " => " : " -> ") + link.link);
    }
    EXPECT_EQ(made, c.want);
  }
}

}  // namespace
