// tar_writer_test.cc -- the packaging tool's header writer, read back by the launch's own tar
// reader: every kind of member, names and link targets on both sides of the header's 100 bytes,
// and what it refuses.
// SPDX-License-Identifier: MIT
#include "packaging/tar_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "untar/tar_format.h"
#include "untar/tar_reader.h"

namespace {

// What the reader handed on for one member.
struct Read {
  ArchiveMember::Kind kind;
  std::string name;
  std::string link;
  unsigned mode;
  std::uint64_t size;
  std::int64_t mtime;
  std::string data;
};

class Recorder : public ArchiveSink {
 public:
  void Member(const ArchiveMember& m) override {
    members.push_back(
        Read{m.kind, std::string(m.name), std::string(m.link), m.mode, m.size, m.mtime, ""});
  }
  void Data(const unsigned char* data, std::size_t size) override {
    members.back().data.append(reinterpret_cast<const char*>(data), size);
  }
  void Hole(std::uint64_t /*size*/) override { ADD_FAILURE() << "a hole"; }
  void MemberEnd() override {}
  std::vector<Read> members;
};

TEST(TarWriter, HeadersReadBackByTheLaunchsReader) {
  const std::string name99 = "./b/" + std::string(95, 'n');
  const std::string name100 = "./b/" + std::string(96, 'n');
  const std::string name101 = "./b/" + std::string(97, 'n');
  const std::string name300 = "./b/" + std::string(100, 'a') + "/" + std::string(195, 'z');
  const std::string target100(100, 't');
  const std::string target150 = "../" + std::string(147, 't');
  struct Case {
    const char* name;
    TarMember member;
    std::string data;
    std::size_t want_blocks;  // header blocks written
    ArchiveMember::Kind want_kind;
  } cases[] = {
      {"a folder", {"./b/", TarKind::kFolder, 0775, 0, 1, ""}, "", 1, ArchiveMember::Kind::kFolder},
      {"a file",
       {"./b/f", TarKind::kFile, 0664, 5, 1700000000, ""},
       "hello",
       1,
       ArchiveMember::Kind::kFile},
      {"the latest time",
       {"./b/t", TarKind::kFile, 0664, 0, kMaxMtime, ""},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name of 99 bytes",
       {name99, TarKind::kFile, 0775, 0, 0, ""},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name that fills its field",
       {name100, TarKind::kFile, 0775, 0, 0, ""},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name of 101 bytes",
       {name101, TarKind::kFile, 0775, 0, 0, ""},
       "",
       3,
       ArchiveMember::Kind::kFile},
      {"a name of 300 bytes",
       {name300, TarKind::kFile, 0775, 1, 0, ""},
       "x",
       3,
       ArchiveMember::Kind::kFile},
      {"a link target that fills its field",
       {"./b/l", TarKind::kSymlink, 0777, 0, 0, target100},
       "",
       1,
       ArchiveMember::Kind::kSymlink},
      {"a link target of 150 bytes",
       {"./b/m", TarKind::kSymlink, 0777, 0, 0, target150},
       "",
       3,
       ArchiveMember::Kind::kSymlink},
      {"a long name and a long target",
       {name300, TarKind::kSymlink, 0777, 0, 0, target150},
       "",
       3,
       ArchiveMember::Kind::kSymlink},
      {"a hard link",
       {"./b/h", TarKind::kHardLink, 0664, 0, 0, "./b/f"},
       "",
       1,
       ArchiveMember::Kind::kHardLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive;
    ASSERT_EQ(append_tar_headers(c.member, &archive), 0);
    EXPECT_EQ(archive.size(), c.want_blocks * tar::kBlockSize);
    if (c.want_blocks > 1) {
      // The pax header is named as GNU tar names it: its member's folder, "PaxHeaders", its
      // member's last name, cut to the field.
      const std::string& name = c.member.name;
      const std::string want =
          (name.substr(0, name.rfind('/')) + "/PaxHeaders/" + name.substr(name.rfind('/') + 1))
              .substr(0, tar::kName.size);
      EXPECT_EQ(archive.substr(0, want.size()), want);
      EXPECT_EQ(archive[tar::kTypeFlag.offset], tar::kTypePaxHeader);
    }
    archive += c.data;
    archive.append(tar::block_padding(c.data.size()), '\0');
    archive.append(2 * tar::kBlockSize, '\0');

    Recorder recorder;
    TarReader reader(&recorder);
    reader.Feed(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    ASSERT_EQ(reader.Finish(), TarReader::State::kEnded) << reader.error();
    ASSERT_EQ(recorder.members.size(), 1U);
    const Read& got = recorder.members.front();
    EXPECT_EQ(got.kind, c.want_kind);
    EXPECT_EQ(got.name, c.member.name);
    EXPECT_EQ(got.link, c.member.link);
    EXPECT_EQ(got.mode, c.member.mode);
    EXPECT_EQ(got.size, c.member.kind == TarKind::kFile ? c.member.size : 0);
    EXPECT_EQ(got.mtime, static_cast<std::int64_t>(c.member.mtime));
    EXPECT_EQ(got.data, c.data);
  }
}

TEST(TarWriter, RefusesWhatTheLaunchCannotRead) {
  struct Case {
    const char* name;
    TarMember member;
  } cases[] = {
      {"no name", {"", TarKind::kFile, 0664, 0, 0, ""}},
      {"2 GiB", {"./b/big", TarKind::kFile, 0664, tar::kMaxMemberSize + 1, 0, ""}},
      {"a time past the octal digits", {"./b/t", TarKind::kFile, 0664, 0, kMaxMtime + 1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = "before";
    EXPECT_EQ(append_tar_headers(c.member, &archive), -1);
    EXPECT_EQ(archive, "before");
    unsigned char block[tar::kBlockSize];
    EXPECT_EQ(make_tar_header(c.member, block), -1);
  }
  // The largest file it packs is the largest the launch unpacks.
  std::string archive;
  EXPECT_EQ(
      append_tar_headers({"./b/big", TarKind::kFile, 0664, tar::kMaxMemberSize, 0, ""}, &archive),
      0);
}

}  // namespace
