// update_judge_test.cc -- the judge of an update: what it decides where a new tree meets an
// installed bundle on disk and its record, case by case.
// SPDX-License-Identifier: MIT
#include "untar/update_judge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "install_record/install_record.h"
#include "tests/untar_test_support.h"

namespace {

using untar_test::Tree;

// The record of `tree` as a launch that made it would write it: every entry as it is on disk.
InstallRecord record_of(const std::string& dest, const Tree& tree) {
  InstallRecord record;
  for (const auto& [path, what] : tree) {
    RecordedEntry entry;
    entry.path = path;
    struct stat st {};
    const std::string at = std::string(dest).append("/").append(path);
    EXPECT_EQ(lstat(at.c_str(), &st), 0) << path;
    entry.mode = st.st_mode & 07777;
    if (what == "dir") {
      entry.type = RecordedType::kFolder;
    } else if (what.rfind("link:", 0) == 0) {
      entry.type = RecordedType::kLink;
      entry.target = what.substr(5);
    } else {
      entry.type = RecordedType::kFile;
      const std::string content = what.substr(5);
      entry.size = content.size();
      entry.hash = hash_of(content);
    }
    record.entries.push_back(entry);
  }
  return record;
}

// What the judge says of the new tree `fresh` (path -> "dir", "file", "same" for a file whose
// content is the installed one's, or "link"), walked from the top as the staging check walks it:
// "path=verdict" for each path it reaches, then "-path=verdict" for each removal.
std::vector<std::string> judged(const std::string& dest, const InstallRecord* record,
                                const std::map<std::string, std::string>& fresh) {
  static const char* const kNames[] = {"add",    "keep",         "replace", "enter",
                                       "remove", "kept-changed", "leave",   "refuse"};
  const UniqueFd dest_fd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UpdateJudge judge(dest_fd.get(), record);
  std::vector<std::string> said;
  std::vector<std::string> stopped;  // below these the walk does not go
  for (const auto& [path, what] : fresh) {
    bool below = false;
    for (const std::string& stop : stopped) below |= path.rfind(stop + "/", 0) == 0;
    if (below) continue;
    const std::string::size_type slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? dest : dest + "/" + path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const UniqueFd parent(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EntryKind kind = EntryKind::kFile;
    if (what == "dir") kind = EntryKind::kFolder;
    if (what == "link") kind = EntryKind::kLink;
    const Judgement j = judge.Judge(parent.get(), name, path, kind, what == "same");
    std::string text = path + "=" + kNames[static_cast<int>(j.verdict)];
    for (const std::string& file : j.files) text += " " + file;
    if (j.error != 0) text += std::string(" ") + std::strerror(j.error);
    said.push_back(text);
    if (j.verdict != Verdict::kEnter) stopped.push_back(path);
  }
  for (const Removal& removal :
       judge.Removals([&](const std::string& path) { return fresh.count(path) != 0; })) {
    said.push_back("-" + removal.path + "=" + kNames[static_cast<int>(removal.verdict)]);
  }
  return said;
}

}  // namespace

// Each case: the bundle as installed (and recorded), what happened to it since, the new tree, and
// what the judge decides for each entry, in the order of the walk and then of the removals.
TEST(UpdateJudge, DecidesEachEntryOnce) {
  const Tree v1 = {
      {"corvexiaclientsos", "dir"},
      {"corvexiaclientsos/README", "file:v1 readme"},
      {"corvexiaclientsos/lib", "dir"},
      {"corvexiaclientsos/lib/old.so", "file:old"},
      {"corvexiaclientsos/lib/deep", "dir"},
      {"corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so", "file:plug-in"},
      {"corvexiaclientsos/plugins", "dir"},
      {"corvexiaclientsos/plugins/a.so", "file:a"},
      {"corvexiaclientsos/data", "file:data"},
      {"corvexiaclientsos/empty", "dir"},
      {"corvexiaclientsos/current", "link:README"},
  };
  // The new tree of the cases, unless one says otherwise: README changed, lib and its deep plug-in
  // gone but lib kept, plugins a file, data a folder, empty a link, current a folder.
  const std::map<std::string, std::string> v2 = {
      {"corvexiaclientsos", "dir"},        {"corvexiaclientsos/README", "file"},
      {"corvexiaclientsos/lib", "dir"},    {"corvexiaclientsos/plugins", "file"},
      {"corvexiaclientsos/data", "dir"},   {"corvexiaclientsos/data/x", "file"},
      {"corvexiaclientsos/empty", "link"}, {"corvexiaclientsos/current", "dir"},
  };
  struct Case {
    const char* name;
    Tree added;     // made after the install: the user's (or changes of what was installed)
    bool recorded;  // false: a bundle installed before records were kept
    std::map<std::string, std::string> fresh;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every kind of change",
       {},
       true,
       v2,
       {"corvexiaclientsos=enter", "corvexiaclientsos/README=replace",
        "corvexiaclientsos/current=replace", "corvexiaclientsos/data=replace",
        "corvexiaclientsos/empty=replace", "corvexiaclientsos/lib=enter",
        "corvexiaclientsos/plugins=replace",
        "-corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so=remove",
        "-corvexiaclientsos/lib/old.so=remove", "-corvexiaclientsos/lib/deep=remove"}},
      {"files the user added and changed",
       {{"corvexiaclientsos/lib/mine.txt", "file:mine"},
        {"corvexiaclientsos/lib/old.so", "file:changed by the user"},
        {"corvexiaclientsos/notes", "dir"},
        {"corvexiaclientsos/notes/n.txt", "file:n"}},
       true,
       v2,
       {"corvexiaclientsos=enter", "corvexiaclientsos/README=replace",
        "corvexiaclientsos/current=replace", "corvexiaclientsos/data=replace",
        "corvexiaclientsos/empty=replace", "corvexiaclientsos/lib=enter",
        "corvexiaclientsos/plugins=replace",
        "-corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so=remove",
        "-corvexiaclientsos/lib/old.so=kept-changed", "-corvexiaclientsos/lib/deep=remove"}},
      {"a folder that becomes a file, with the user's files in it",
       {{"corvexiaclientsos/plugins/mine.so", "file:mine"},
        {"corvexiaclientsos/plugins/a.so", "file:changed"},
        {"corvexiaclientsos/plugins/sub", "dir"}},
       true,
       v2,
       {"corvexiaclientsos=enter", "corvexiaclientsos/README=replace",
        "corvexiaclientsos/current=replace", "corvexiaclientsos/data=replace",
        "corvexiaclientsos/empty=replace", "corvexiaclientsos/lib=enter",
        // One verdict line that names three files, written on two lines.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "corvexiaclientsos/plugins=refuse corvexiaclientsos/plugins/a.so "
        "corvexiaclientsos/plugins/mine.so corvexiaclientsos/plugins/sub",
        "-corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so=remove",
        "-corvexiaclientsos/lib/old.so=remove", "-corvexiaclientsos/plugins/a.so=kept-changed",
        "-corvexiaclientsos/lib/deep=remove"}},
      {"unchanged files are kept, a recorded folder with the user's file left",
       {{"corvexiaclientsos/lib/deep/mine", "file:mine"}},
       true,
       {{"corvexiaclientsos", "dir"},
        {"corvexiaclientsos/README", "same"},
        {"corvexiaclientsos/lib", "dir"},
        {"corvexiaclientsos/lib/old.so", "same"},
        {"corvexiaclientsos/plugins", "dir"},
        {"corvexiaclientsos/plugins/a.so", "same"},
        {"corvexiaclientsos/data", "same"},
        {"corvexiaclientsos/empty", "dir"},
        {"corvexiaclientsos/current", "link"}},
       {"corvexiaclientsos=enter", "corvexiaclientsos/README=keep",
        "corvexiaclientsos/current=replace", "corvexiaclientsos/data=keep",
        "corvexiaclientsos/empty=enter", "corvexiaclientsos/lib=enter",
        "corvexiaclientsos/lib/old.so=keep", "corvexiaclientsos/plugins=enter",
        "corvexiaclientsos/plugins/a.so=keep",
        "-corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so=remove",
        "-corvexiaclientsos/lib/deep=leave"}},
      // Without a record nothing is removed, and a folder with anything in it stays a folder.
      {"a bundle installed before records were kept",
       {},
       false,
       v2,
       {"corvexiaclientsos=enter", "corvexiaclientsos/README=replace",
        "corvexiaclientsos/current=replace", "corvexiaclientsos/data=replace",
        "corvexiaclientsos/empty=replace", "corvexiaclientsos/lib=enter",
        "corvexiaclientsos/plugins=refuse corvexiaclientsos/plugins/a.so"}},
      // Outside the bundle folder nothing that is not the launch's own is met.
      {"a payload with members beside the bundle folder",
       {{"README", "file:the user's"}, {".config", "dir"}},
       true,
       {{".bashrc", "file"},
        {".config", "dir"},
        {".config/autostart", "dir"},
        {"README", "file"},
        {"corvexiaclientsos", "dir"}},
       {".bashrc=add", ".config=refuse", "README=refuse", "corvexiaclientsos=enter",
        "-corvexiaclientsos/README=remove", "-corvexiaclientsos/current=remove",
        "-corvexiaclientsos/data=remove",
        "-corvexiaclientsos/lib/deep/\xE6\x8F\x92\xE4\xBB\xB6.so=remove",
        "-corvexiaclientsos/lib/old.so=remove", "-corvexiaclientsos/plugins/a.so=remove",
        "-corvexiaclientsos/lib/deep=remove", "-corvexiaclientsos/empty=remove",
        "-corvexiaclientsos/lib=remove", "-corvexiaclientsos/plugins=remove"}},
      {"the bundle folder's name taken by a file",
       {},
       false,
       {{"corvexiaclientsos", "dir"}},
       {"corvexiaclientsos=refuse File exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    untar_test::TempDir tmp;
    const std::string dest = tmp / "dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    Tree installed = v1;
    if (std::string(c.name) == "the bundle folder's name taken by a file") {
      installed = {{"corvexiaclientsos", "file:not a bundle"}};
    }
    untar_test::make_tree(dest, installed);
    const InstallRecord record = record_of(dest, installed);
    for (const auto& [path, what] : c.added) {
      untar_test::remove_tree(std::string(dest).append("/").append(path));
      untar_test::make_tree(dest, {{path, what}});
    }
    EXPECT_EQ(judged(dest, c.recorded ? &record : nullptr, c.fresh), c.want);
  }
}

// The files that the launch needs: the first one missing, or of another kind, is named.
TEST(UpdateJudge, NamesTheFirstFileTheLaunchNeedsThatIsMissing) {
  const std::map<std::string, EntryKind> whole = {
      {"corvexiaclientsos/corvexia.desktop", EntryKind::kFile},
      {"corvexiaclientsos/bin/corvexiaclientsos", EntryKind::kFile},
      {"corvexiaclientsos/bin/corvexiaclient_desktop", EntryKind::kFile},
      {"corvexiaclientsos/res/icon/corvexia_client.png", EntryKind::kFile},
  };
  const auto missing = [](std::map<std::string, EntryKind> tree) {
    return UpdateJudge::MissingRequired([&tree](const std::string& path) {
      const auto it = tree.find(path);
      return it == tree.end() ? EntryKind::kNone : it->second;
    });
  };
  EXPECT_EQ(missing(whole), "");
  EXPECT_EQ(missing({}), "corvexiaclientsos/corvexia.desktop");
  std::map<std::string, EntryKind> link_client = whole;
  link_client["corvexiaclientsos/bin/corvexiaclientsos"] = EntryKind::kLink;
  EXPECT_EQ(missing(link_client), "corvexiaclientsos/bin/corvexiaclientsos");
}
