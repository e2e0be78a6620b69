// tree_path_test.cc -- where a symbolic link leads: one table of link trees, run over both trees
// that ask the rule, the bundle folder on disk as the packer walks it and the archive's tree as the
// unpacking's planner knows it.
// SPDX-License-Identifier: MIT
#include "untar/tree_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packaging/bundle.h"
#include "tests/untar_test_support.h"
#include "untar/member_plan.h"

namespace {

TEST(TreePath, ComponentsAndNormalisedNames) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
    const char* want_normalised;
    bool want_dot_dot;
  } cases[] = {
      {"", {}, "", false},
      {"/", {}, "", false},
      {"./a//b/", {"a", "b"}, "a/b", false},
      {"/abs/./x", {"abs", "x"}, "abs/x", false},
      {"a/../b", {"a", "..", "b"}, "a/../b", true},
      {"...", {"..."}, "...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.want);
    bool dot_dot = false;
    EXPECT_EQ(normalised_path(c.path, &dot_dot), c.want_normalised);
    EXPECT_EQ(dot_dot, c.want_dot_dot);
  }
}

// One link of a row's tree, where it lies below the bundle folder, and where it leads.
struct Link {
  const char* path;
  const char* target;
  LinkLeads want;
  // Where the archive's tree differs from the disk's: a link whose own target is absolute is never
  // made by the unpacking, so a link through it dangles inside instead of leading out.
  std::optional<LinkLeads> want_in_archive = std::nullopt;
};

struct Row {
  const char* name;
  std::vector<const char*> files;  // regular files below the bundle folder
  std::vector<Link> links;         // in archive order
};

const Row kRows[] = {
    {"a soname link and a .bin link",
     {"lib/libx.so.1.2", "node_modules/tool/cli.js"},
     {{"lib/libx.so.1", "libx.so.1.2", LinkLeads::kInside},
      {"node_modules/.bin/tool", "../tool/cli.js", LinkLeads::kInside}}},
    {"absolute", {}, {{"abs", "/etc/passwd", LinkLeads::kAbsolute}}},
    {"climbing out", {}, {{"up", "../../x", LinkLeads::kOut}}},
    {"climbing out from a folder", {}, {{"d/up", "../../b2/x", LinkLeads::kOut}}},
    {"to the bundle folder itself, and to its parent",
     {},
     {{"d/root", "..", LinkLeads::kInside},
      {"here", ".", LinkLeads::kInside},
      {"out", "..", LinkLeads::kOut}}},
    {"through another link that climbs",
     {},
     {{"a/b/up", "../..", LinkLeads::kInside}, {"esc", "a/b/up/a/b/up/../x", LinkLeads::kOut}}},
    // Taken word by word, "here/.." would be the bundle folder; through the link it is its parent.
    {"out through a link to its own folder",
     {"README"},
     {{"here", ".", LinkLeads::kInside}, {"res/esc", "../here/../README", LinkLeads::kOut}}},
    {"through another link that stays",
     {},
     {{"cur", "v1", LinkLeads::kInside}, {"tool", "cur/bin/tool", LinkLeads::kInside}}},
    {"through each other", {}, {{"a", "b/x", LinkLeads::kLoop}, {"b", "a/x", LinkLeads::kLoop}}},
    {"a loop at the end is judged on its own", {}, {{"s", "s", LinkLeads::kInside}}},
    // The last component is not followed, "/" after it or not: the link there is judged alone.
    {"a trailing slash",
     {},
     {{"dir", "sub/", LinkLeads::kInside}, {"sub", "../..", LinkLeads::kOut}}},
    // The packer meets "a-via" first, and "z-abs" on its way.
    {"through a link with an absolute target",
     {},
     {{"z-abs", "/etc", LinkLeads::kAbsolute},
      {"a-via", "z-abs/passwd", LinkLeads::kOutThrough, LinkLeads::kInside}}},
};

// The planner's words for each verdict (member_plan.cc), for the links of the bundle folder "b".
std::string planner_skip(LinkLeads leads, const std::string& through) {
  switch (leads) {
    case LinkLeads::kInside:
      return "";
    case LinkLeads::kEmpty:
      return "its target is empty";
    case LinkLeads::kAbsolute:
      return "its target is absolute";
    case LinkLeads::kOut:
      return "its target leads out of its bundle folder b";
    case LinkLeads::kOutThrough:
      return "its target leads through the link b/" + through +
             ", which leads out of its bundle folder";
    case LinkLeads::kLoop:
      return "its target runs through a loop of links";
  }
  return "?";
}

// The packer's words for each verdict (packaging/bundle.cc).
std::string packer_why(LinkLeads leads) {
  switch (leads) {
    case LinkLeads::kAbsolute:
      return "is absolute";
    case LinkLeads::kLoop:
      return "goes through more than " + std::to_string(kMaxLinkHops) + " links";
    default:
      return "leads out of the bundle folder";
  }
}

// Archive order as the packer lists a folder: entries sorted by name, each folder followed by
// what it holds.
bool before_in_scan(const std::string& a, const std::string& b) {
  return path_components(a) < path_components(b);
}

// In the archive: the links as members of the bundle folder "b", through the planner.
TEST(TreePath, LinksInTheArchive) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    UnpackPlanner planner(20);
    const auto plan = [&planner](ArchiveMember::Kind kind, const std::string& name,
                                 const std::string& link) {
      ArchiveMember member;
      member.kind = kind;
      member.name = name;
      member.link = link;
      member.mode = 0644;
      (void)planner.Plan(member);
    };
    plan(ArchiveMember::Kind::kFolder, "b/", "");
    for (const char* file : row.files)
      plan(ArchiveMember::Kind::kFile, std::string("b/") + file, "");
    for (const Link& link : row.links) {
      plan(ArchiveMember::Kind::kSymlink, std::string("b/") + link.path, link.target);
    }
    std::map<std::string, std::string> got;
    for (const MemberPlan& link : planner.Links()) {
      got[link.path] = link.action == MemberPlan::Action::kSkip ? link.why : "";
    }
    for (const Link& link : row.links) {
      SCOPED_TRACE(link.path);
      // Plan refuses an absolute target at once: Links never lists it.
      const LinkLeads want = link.want_in_archive.value_or(link.want);
      if (want == LinkLeads::kAbsolute) {
        EXPECT_EQ(got.count(std::string("b/") + link.path), 0U);
        continue;
      }
      EXPECT_EQ(got[std::string("b/") + link.path], planner_skip(want, ""));
    }
  }
}

// On disk: the links in a bundle folder, through the packer's scan, which refuses the first link
// in its order that does not stay inside.
TEST(TreePath, LinksOnDisk) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    untar_test::TempDir tmp;
    const std::string bundle = tmp / "bundle";
    std::map<std::string, std::string> tree;
    for (const char* file : row.files) tree[file] = "file:x";
    for (const Link& link : row.links) tree[link.path] = std::string("link:") + link.target;
    // make_tree wants the folders on the way too.
    for (const auto& [path, what] : std::map<std::string, std::string>(tree)) {
      for (std::size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        tree.emplace(path.substr(0, slash), "dir");
      }
    }
    ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
    untar_test::make_tree(bundle, tree);

    std::vector<const Link*> refused;
    for (const Link& link : row.links) {
      if (link.want != LinkLeads::kInside) refused.push_back(&link);
    }
    std::sort(refused.begin(), refused.end(),
              [](const Link* a, const Link* b) { return before_in_scan(a->path, b->path); });
    std::vector<BundleEntry> entries;
    std::string error;
    const int scanned = scan_bundle(bundle, false, &entries, &error);
    if (refused.empty()) {
      EXPECT_EQ(scanned, 0) << error;
      for (const Link& link : row.links) {
        const std::string member = kBundleMemberPrefix + std::string(link.path);
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const BundleEntry& e) {
          return e.member_name == member;
        });
        ASSERT_NE(found, entries.end()) << link.path;
        EXPECT_EQ(found->kind, TarKind::kSymlink);
        EXPECT_EQ(found->link, link.target);
      }
      continue;
    }
    const Link& first = *refused.front();
    EXPECT_EQ(scanned, -1);
    EXPECT_EQ(error, "cannot pack " + bundle + "/" + first.path + ": its link target " +
                         first.target + " " + packer_why(first.want) +
                         "; --dereference packs what it leads to instead");
  }
}

}  // namespace
