// tar_writer_test.cc -- the packaging tool's header writer, read back by the launch's own tar
// reader: every kind of member, names and link targets on both sides of the header's 100 bytes,
// and what it refuses.
// SPDX-License-Identifier: MIT
#include "packaging/tar_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "untar/tar_format.h"
#include "untar/tar_reader.h"
#include "untar/tree_room.h"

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
      {"a folder",
       {"./b/", TarKind::kFolder, 0775, 0, 1, "", {}},
       "",
       1,
       ArchiveMember::Kind::kFolder},
      {"a file",
       {"./b/f", TarKind::kFile, 0664, 5, 1700000000, "", {}},
       "hello",
       1,
       ArchiveMember::Kind::kFile},
      {"the latest time",
       {"./b/t", TarKind::kFile, 0664, 0, kMaxMtime, "", {}},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name of 99 bytes",
       {name99, TarKind::kFile, 0775, 0, 0, "", {}},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name that fills its field",
       {name100, TarKind::kFile, 0775, 0, 0, "", {}},
       "",
       1,
       ArchiveMember::Kind::kFile},
      {"a name of 101 bytes",
       {name101, TarKind::kFile, 0775, 0, 0, "", {}},
       "",
       3,
       ArchiveMember::Kind::kFile},
      {"a name of 300 bytes",
       {name300, TarKind::kFile, 0775, 1, 0, "", {}},
       "x",
       3,
       ArchiveMember::Kind::kFile},
      {"a link target that fills its field",
       {"./b/l", TarKind::kSymlink, 0777, 0, 0, target100, {}},
       "",
       1,
       ArchiveMember::Kind::kSymlink},
      {"a link target of 150 bytes",
       {"./b/m", TarKind::kSymlink, 0777, 0, 0, target150, {}},
       "",
       3,
       ArchiveMember::Kind::kSymlink},
      {"a long name and a long target",
       {name300, TarKind::kSymlink, 0777, 0, 0, target150, {}},
       "",
       3,
       ArchiveMember::Kind::kSymlink},
      {"a hard link",
       {"./b/h", TarKind::kHardLink, 0664, 0, 0, "./b/f", {}},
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

// Rebuilds each member's whole content from the data and holes the reader hands on.
class Content : public ArchiveSink {
 public:
  void Member(const ArchiveMember& m) override {
    names.emplace_back(m.name);
    sizes.push_back(m.size);
    sparse.push_back(m.sparse);
    content.emplace_back();
  }
  void Data(const unsigned char* data, std::size_t size) override {
    content.back().append(reinterpret_cast<const char*>(data), size);
  }
  void Hole(std::uint64_t size) override { content.back().append(size, '\0'); }
  void MemberEnd() override {}
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::vector<bool> sparse;
  std::vector<std::string> content;
};

// The data of a sparse file of 20000 bytes: a block at its start, "middle" at 9216, a hole to
// its end, as the packer's scan lists it (an empty segment at the end of a file that a hole
// ends). Every segment but the last holds whole blocks, as the file system's blocks make them.
const std::string kFirstBlock = "head" + std::string(tar::kBlockSize - 4, 'h');

TarMember sparse_member(const std::string& name) {
  return {name, TarKind::kFile, 0664, 20000, 1700000000, "", {{0, 512}, {9216, 6}, {20000, 0}}};
}

std::string sparse_content() {
  std::string content(20000, '\0');
  content.replace(0, kFirstBlock.size(), kFirstBlock);
  content.replace(9216, 6, "middle");
  return content;
}

// The archive of `member` whose data segments hold `data`, with its end blocks.
std::string archive_of(const TarMember& member, const std::string& data) {
  std::string archive;
  EXPECT_EQ(append_tar_headers(member, &archive), 0);
  archive += data;
  archive.append(tar::block_padding(data.size()) + 2 * tar::kBlockSize, '\0');
  return archive;
}

TEST(TarWriter, LargeAndSparseFiles) {
  // 9 GiB: more than the octal size field holds. Only the headers are read back.
  const std::uint64_t big = std::uint64_t{9} << 30;
  std::string headers;
  ASSERT_EQ(append_tar_headers({"./b/big.bin", TarKind::kFile, 0664, big, 0, "", {}}, &headers), 0);
  EXPECT_NE(headers.find(tar::format_pax_record(tar::kPaxSize, std::to_string(big))),
            std::string::npos);
  std::int64_t field = 0;
  ASSERT_TRUE(tar::parse_numeric(reinterpret_cast<const unsigned char*>(headers.data()) +
                                     headers.size() - tar::kBlockSize + tar::kSize.offset,
                                 tar::kSize.size, &field));
  EXPECT_EQ(static_cast<std::uint64_t>(field), big);  // GNU's base-256, for readers without pax
  Content big_read;
  TarReader big_reader(&big_read);
  big_reader.Feed(reinterpret_cast<const unsigned char*>(headers.data()), headers.size());
  ASSERT_EQ(big_read.sizes, std::vector<std::uint64_t>{big});

  // A sparse file: its real name and size, its holes, its data alone in the archive.
  const TarMember member = sparse_member("./b/disk.img");
  EXPECT_EQ(tar_data_size(member), 518u);
  const std::string archive = archive_of(member, kFirstBlock + "middle");
  Content read;
  TarReader reader(&read);
  reader.Feed(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  ASSERT_EQ(reader.Finish(), TarReader::State::kEnded) << reader.error();
  ASSERT_EQ(read.names, std::vector<std::string>{"./b/disk.img"});
  EXPECT_EQ(read.sizes.front(), 20000u);
  EXPECT_TRUE(read.sparse.front());
  EXPECT_TRUE(read.content.front() == sparse_content());

  // GNU tar and bsdtar restore it as well, with its holes.
  char work[] = "/tmp/tar_writer_test.XXXXXX";
  ASSERT_NE(mkdtemp(work), nullptr);
  const std::string dir = work;
  std::ofstream(dir + "/a.tar", std::ios::binary) << archive;
  for (const char* tool : {"tar", "bsdtar"}) {
    SCOPED_TRACE(tool);
    const std::string out = dir + "/" + tool;
    const std::string command = std::string("mkdir ").append(out).append(" && cd ").append(out) +
                                " && " + tool + " -xf ../a.tar";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(out + "/b/disk.img", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == sparse_content()) << got.size() << " bytes differ";
  }
  ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

// The room record that begins the packer's archives: the launch reads it back; the tar reader,
// GNU tar and bsdtar pass it by without a word.
TEST(TarWriter, RoomHeaderThatTheToolsPassBy) {
  TreeRoom room;
  for (unsigned i = 0; i < TreeRoom::kBlockSizes; ++i) room.blocks[i] = (i + 1) << 20;
  room.names = 123;
  std::string archive;
  ASSERT_EQ(append_global_header(format_tree_room(room), &archive), 0);
  const std::string file = archive_of({"./b/f", TarKind::kFile, 0664, 3, 0, "", {}}, "abc");
  archive += file;
  TreeRoom read;
  ASSERT_TRUE(parse_tree_room(archive, &read));
  EXPECT_EQ(read.names, 123u);
  EXPECT_EQ(read.blocks[TreeRoom::kBlockSizes - 1], std::uint64_t{TreeRoom::kBlockSizes} << 20);

  Content members;
  TarReader reader(&members);
  reader.Feed(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  ASSERT_EQ(reader.Finish(), TarReader::State::kEnded) << reader.error();
  EXPECT_EQ(members.names, std::vector<std::string>{"./b/f"});

  char work[] = "/tmp/tar_writer_test.XXXXXX";
  ASSERT_NE(mkdtemp(work), nullptr);
  const std::string dir = work;
  std::ofstream(dir + "/a.tar", std::ios::binary) << archive;
  const std::string listing = " -tf " + dir + "/a.tar >" + dir + "/list 2>" + dir + "/said";
  for (const char* tool : {"tar", "bsdtar"}) {
    SCOPED_TRACE(tool);
    const std::string command = tool + listing;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream list(dir + "/list");
    std::ifstream said(dir + "/said");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(list), {}), "./b/f\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}), "");
  }
  ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(TarWriter, RefusesWhatTheLaunchCannotRead) {
  struct Case {
    const char* name;
    TarMember member;
  } cases[] = {
      {"no name", {"", TarKind::kFile, 0664, 0, 0, "", {}}},
      {"2^63 bytes", {"./b/big", TarKind::kFile, 0664, std::uint64_t{1} << 63, 0, "", {}}},
      {"a time past the octal digits", {"./b/t", TarKind::kFile, 0664, 0, kMaxMtime + 1, "", {}}},
      {"a sparse map out of order", {"./b/s", TarKind::kFile, 0664, 100, 0, "", {{50, 1}, {0, 1}}}},
      {"a sparse map past the size", {"./b/s", TarKind::kFile, 0664, 100, 0, "", {{99, 2}}}},
      // GNU tar reads each segment from a block of its own.
      {"a sparse segment of part of a block before another",
       {"./b/s", TarKind::kFile, 0664, 2000, 0, "", {{0, 100}, {1024, 100}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = "before";
    EXPECT_EQ(append_tar_headers(c.member, &archive), -1);
    EXPECT_EQ(archive, "before");
    unsigned char block[tar::kBlockSize];
    EXPECT_EQ(make_tar_header(c.member, block), -1);
  }
}

}  // namespace
