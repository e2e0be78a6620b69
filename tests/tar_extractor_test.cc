// tar_extractor_test.cc -- the tar reader on archives made by real tools and by hand.
// SPDX-License-Identifier: MIT
#include "untar/tar_extractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "fileio/file_io.h"
#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace {

using untar_test::make_tar;
using untar_test::read_file;
using untar_test::snapshot;
using untar_test::tar_dir;
using untar_test::tar_file;
using untar_test::TarEntry;
using untar_test::TempDir;
using untar_test::Tree;

// Builds a member of the given type with mode 0644. The last field stays empty, so no row made
// here overrides the size field; rows that need a false size use Sized or fill in a TarEntry
// themselves.
TarEntry Typed(const std::string& name, char type, const std::string& data,
               const std::string& link_name = "") {
  return TarEntry{name, type, data, 0644, link_name, ""};
}
// Declares a size while carrying no data, so the header can claim more than the archive holds. The
// octal texts used below are powers of two in disguise: "20000000000" is 2 * 8^10 = 2^31,
// "40000000000" is 2^32, and "17777777777" is 2^31 - 1.
TarEntry Sized(const std::string& name, const std::string& size_field) {
  return TarEntry{name, tar::kTypeRegular, "", 0644, "", size_field};
}

// The header of `entry` with `change` applied afterwards (its checksum not recomputed).
std::string tweaked(const TarEntry& entry, void (*change)(std::string&)) {
  // The data comes from the untouched entry, so whatever `change` does to the header, the member
  // keeps its length and the next header still starts on a 512-byte boundary.
  std::string header = untar_test::tar_header(entry);
  change(header);
  return header + untar_test::tar_data(entry);
}

// Unpacks into `dest`, which must exist: a refused destination would put the entries in the
// working folder. Returns the reader's result, or -1 when `dest` was refused.
int untar_file_into(const std::string& tar_path, const std::string& dest) {
  TarExtractor extractor;
  extractor.set_destination(dest);
  // A refusal shows only in dest_dir not having taken the path, and the comparison is literal.
  // Callers therefore pass the folder exactly as the extractor is to hold it, with its trailing
  // slash. The -1 below cannot be mistaken for the reader's own 0 or 1.
  EXPECT_EQ(extractor.dest_dir, dest) << "the destination does not exist";
  if (extractor.dest_dir != dest) return -1;
  extractor.tar_path = tar_path;
  return extractor.untar_file();
}

// The same guard as in untar_file_into, for the in-memory reader. The archive is copied into a
// vector of exactly its own length, and the reader derives the end position from that length.
int untar_buffer_into(const std::string& archive, const std::string& dest) {
  TarExtractor extractor;
  extractor.set_destination(dest);
  EXPECT_EQ(extractor.dest_dir, dest) << "the destination does not exist";
  if (extractor.dest_dir != dest) return -1;
  return extractor.untar_buffer(std::vector<unsigned char>(archive.begin(), archive.end()));
}

// Pins the number parser that the checksum test below also leans on. Overflow is not reported:
// "40000000001" is 2^32 + 1 and yields 1, so a caller that must refuse large sizes cannot rely on
// this result alone. In the last row, byte 0xB7 is '7' with the top bit set; a parser that masked
// that bit would return 0712 where 012 is wanted.
TEST(ParseOctal, ReadsTheDigitsOfAField) {
  struct Case {
    const char* name;
    // Held as a std::string because some fields contain NULs; those rows give the length
    // explicitly, or the text would end at the first NUL.
    std::string text;
    // The number of bytes the parser may look at, which can be less than the text holds: "777777"
    // with width 3 gives 0777. Leading spaces use it up too, so "   7" with width 3 gives 0.
    std::size_t width;
    std::uint32_t want;
  } cases[] = {
      {"mode with NUL", std::string("0000775\0", 8), 8, 0775},
      {"spaces around", "   644 ", 7, 0644},
      {"checksum with NUL and space", std::string("014662\0 ", 8), 8, 014662},
      {"no digit", std::string("\0\0\0\0", 4), 4, 0},
      {"only spaces", "        ", 8, 0},
      {"stops at a non-digit", "12 7", 4, 012},
      {"stops at 8", "1289", 4, 012},
      {"width ends it", "777777", 3, 0777},
      {"width used up by leading spaces", "   7", 3, 0},
      {"largest 32-bit", "37777777777", 11, 0xFFFFFFFFu},
      {"wraps past 32 bits", "40000000001", 11, 1},
      {"bytes of 128 and more are not digits",
       "\xb7"
       "12",
       3, 012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TarExtractor::parse_octal(c.text.data(), c.width), c.want);
  }
}

// Derives several headers from two good ones, each differing in one respect, and checks which of
// them the sum accepts.
TEST(VerifyChecksum, SumsTheHeaderAsUnsignedBytes) {
  const std::string plain = untar_test::tar_header(tar_file("a", "x"));
  std::string high_unsigned = untar_test::tar_header(tar_file("caf\xc3\xa9", "x"));
  std::string high_signed = high_unsigned;
  // The name holds two bytes above 127. Counted as signed, each contributes 256 less, so this sum
  // is 512 below the unsigned one and must be refused.
  untar_test::set_checksum(high_signed, /*signed_bytes=*/true);
  std::string plain_signed = plain;
  // Every byte of this header is below 128, so both ways of summing give the same number and the
  // header must still pass.
  untar_test::set_checksum(plain_signed, /*signed_bytes=*/true);
  std::string changed = plain;
  // 'b' is one more than 'a', so the real sum is off by one from the stored text, the smallest
  // error a check can meet.
  changed[tar::kName.offset] = 'b';
  std::string spaces = plain;
  // A field without digits parses as 0. The sum counts the checksum field itself as eight spaces,
  // 8 * 32 = 256, so it cannot be 0 and a blank field must not pass as a match.
  spaces.replace(tar::kChecksum.offset, tar::kChecksum.size, tar::kChecksum.size, ' ');
  std::string nuls = plain;
  nuls.replace(tar::kChecksum.offset, tar::kChecksum.size, tar::kChecksum.size, '\0');
  std::string eight_digits = plain;  // "0001234 " style with a trailing space: still one number
  const std::uint32_t sum =
      TarExtractor::parse_octal(plain.data() + tar::kChecksum.offset, tar::kChecksum.size);
  char text[16];
  // Seven digits and a space make eight characters, exactly the field's width. The terminating NUL
  // that snprintf adds stays in `text`, because only kChecksum.size bytes are copied into the
  // header.
  std::snprintf(text, sizeof text, "%07o ", sum);
  eight_digits.replace(tar::kChecksum.offset, tar::kChecksum.size, text, tar::kChecksum.size);

  struct Case {
    const char* name;
    // A reference to one of the strings above, not a copy, so those strings must stay unchanged
    // and alive until the loop is done.
    const std::string& header;
    int want;
  } cases[] = {
      {"plain header", plain, 1},
      {"seven digits and a space", eight_digits, 1},
      {"byte of 128 or more, unsigned sum", high_unsigned, 1},
      {"byte of 128 or more, signed sum", high_signed, 0},
      {"signed sum without high bytes is the same", plain_signed, 1},
      {"a byte changed after summing", changed, 0},
      {"field only spaces", spaces, 0},
      {"field only NULs", nuls, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a pointer is handed over, with no length, so the string behind it must hold a whole
    // header block.
    EXPECT_EQ(
        TarExtractor::verify_checksum(reinterpret_cast<const unsigned char*>(c.header.data())),
        c.want);
  }
}

TEST(IsZeroBlock, LooksAtAll512Bytes) {
  std::string block = untar_test::zero_block();
  EXPECT_TRUE(TarExtractor::is_zero_block(reinterpret_cast<const unsigned char*>(block.data())));
  // Sets only the last byte of the block. A scan that stopped even one byte early would still call
  // the block zero.
  block[tar::kBlockSize - 1] = 1;
  EXPECT_FALSE(TarExtractor::is_zero_block(reinterpret_cast<const unsigned char*>(block.data())));
}

// A refused path must leave dest_dir as it was, not clear it. The row with a NUL matters because a
// system call would see only the part before it, an existing folder, and succeed; the path has to
// be refused before it is cut like that.
TEST(SetDestination, TakesOnlyAFolderThatOpens) {
  TempDir tmp;
  untar_test::write_bytes(tmp / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"folder with trailing slash", tmp.path() + "/", tmp.path() + "/"},
      {"empty keeps the earlier one", "", "earlier"},
      {"missing folder keeps the earlier one", tmp / "missing/", "earlier"},
      {"a file is not a folder", tmp / "file", "earlier"},
      {"NUL inside", tmp.path() + std::string("/\0x", 3), "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarExtractor extractor;
    // Seeds a value that no row passes in, so "kept the earlier one" can be told from "set to
    // empty".
    extractor.dest_dir = "earlier";
    extractor.set_destination(c.path);
    EXPECT_EQ(extractor.dest_dir, c.want);
  }
}

// Hand-made archives, good and hostile. Each row is unpacked into <tmp>/dest/ and the whole of
// <tmp> is compared afterwards, so that anything written beside the destination shows.
struct ArchiveCase {
  const char* name;
  std::string archive;  // without the end blocks where `end_blocks` is set
  // 1 when the reader reached the end with nothing refused, 0 otherwise. A 0 does not mean that
  // nothing was written: after a refused name the reader goes on, after a bad header it stops, and
  // `want_tree` tells the two apart. A skipped symbolic link still counts as 1.
  int want;
  Tree want_tree;          // below <tmp>, besides "dest" itself
  bool end_blocks = true;  // append two zero blocks; the row then also runs through untar_buffer
  Tree before = {{"dest", "dir"}};  // made before unpacking, as make_tree takes it
};

// The 0 asks for no end blocks, so pieces can be joined with + into one archive and the end added
// once, by the test that runs the row.
std::string entries(const std::vector<TarEntry>& list) { return make_tar(list, 0); }

// Size fields and pax lengths in these rows are exact. "1130" octal is 512 + 64 + 24 = 600. "14
// path=other\n" counts its own two digits: 2 + 1 + 5 + 5 + 1 = 14. In base-256 form, 0x80 in the
// first byte marks the form and the number sits at the end, so 0x80 followed by three zero bytes
// there is 2^31. Rows that refuse a member mostly put another after it, which shows whether the
// reader went on or stopped.
std::vector<ArchiveCase> archive_cases() {
  // Fills the name field to its last byte, leaving no room for a NUL. Reading it as a C string
  // would run on into the next field.
  const std::string name100(tar::kName.size, 'n');
  // Takes two data blocks, 1024 bytes with padding. A reader that skips a refused member without
  // skipping both would take data for the next header.
  const std::string data600 = untar_test::random_bytes(600, 6);
  // One byte over a block, so the second data block holds one byte and 511 bytes of padding that
  // must not reach the file.
  const std::string data513 = untar_test::random_bytes(513, 5);
  // As a member this is 512 + 1024 = 1536 bytes. Cut at 1024, the archive keeps the header and
  // only 512 of the 1000 bytes.
  const std::string data1000 = untar_test::random_bytes(1000, 10);
  // A good member to put before a bad one: its file must survive when the reader stops at what
  // follows.
  const std::string full = entries({tar_file("a", "x")});
  return {
      // Names.
      {"dot-dot first",
       entries({tar_file("../escape", "x"), tar_file("ok", "y")}),
       0,
       {{"dest/ok", "file:y"}}},
      {"dot-dot inside",
       entries({tar_file("a/../../escape", "x"), tar_file("ok", "y")}),
       0,
       {{"dest/ok", "file:y"}}},
      {"dot-dot folder",
       entries({tar_dir("../escdir/"), tar_dir("a/.."), tar_file("ok", "y")}),
       0,
       {{"dest/ok", "file:y"}}},
      {"dot-dot with data, next header in step",
       entries({tar_file("../escape", data600), tar_file("ok", "y")}),
       0,
       {{"dest/ok", "file:y"}}},
      {"dotted names that stay inside",
       entries({tar_file("./corvexiaclientsos/bin/x", "1"), tar_file("..hidden", "2"),
                tar_file("a..b/c", "3"), tar_dir("./.")}),
       1,
       {{"dest/corvexiaclientsos", "dir"},
        {"dest/corvexiaclientsos/bin", "dir"},
        {"dest/corvexiaclientsos/bin/x", "file:1"},
        {"dest/..hidden", "file:2"},
        {"dest/a..b", "dir"},
        {"dest/a..b/c", "file:3"}}},
      {"absolute name below a destination",
       entries({tar_file("/abs/x", "1")}),
       1,
       {{"dest/abs", "dir"}, {"dest/abs/x", "file:1"}}},
      {"repeated slashes",
       entries({tar_file("a//b///c", "1"), tar_dir("x//y//")}),
       1,
       {{"dest/a", "dir"},
        {"dest/a/b", "dir"},
        {"dest/a/b/c", "file:1"},
        {"dest/x", "dir"},
        {"dest/x/y", "dir"}}},
      {"100-byte name without NUL: all 100 bytes",
       entries({tar_file(name100, "1")}),
       1,
       {{"dest/" + name100, "file:1"}}},
      // Checksums.
      {"bad checksum stops the reader",
       full + tweaked(tar_file("b", "x"), [](std::string& h) { h[tar::kName.offset] = 'c'; }) +
           entries({tar_file("after", "z")}),
       0,
       {{"dest/a", "file:x"}}},
      {"checksum over signed bytes",
       full + tweaked(tar_file("caf\xc3\xa9", "x"),
                      [](std::string& h) { untar_test::set_checksum(h, true); }),
       0,
       {{"dest/a", "file:x"}}},
      {"checksum over unsigned bytes with a high byte",
       entries({tar_file("caf\xc3\xa9", "x")}),
       1,
       {{"dest/caf\xc3\xa9", "file:x"}}},
      {"checksum field all spaces",
       tweaked(tar_file("a", "x"),
               [](std::string& h) {
                 // Overwrites the stored sum after it was computed. The field then reads as 0,
                 // which no header sums to, so the very first member stops the reader and the tree
                 // stays empty.
                 h.replace(tar::kChecksum.offset, tar::kChecksum.size, tar::kChecksum.size, ' ');
               }),
       0,
       {}},
      // Sizes that do not fit a signed 32-bit count stop the reader before anything is made.
      {"size of 2^31",
       full + entries({Sized("big", "20000000000"), tar_file("after", "z")}),
       0,
       {{"dest/a", "file:x"}}},
      {"size of 4 GiB, which wraps to 0",
       full + entries({Sized("big", "40000000000"), tar_file("after", "z")}),
       0,
       {{"dest/a", "file:x"}}},
      {"size of 2^31 in base-256 form",
       full + entries({Sized("big", std::string("\x80\0\0\0\0\0\0\0\x80\0\0\0", 12)),
                       tar_file("after", "z")}),
       0,
       {{"dest/a", "file:x"}}},
      {"size in base-256 form",
       entries({TarEntry{"b", tar::kTypeRegular, "z", 0644, "",
                         std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12)},
                tar_file("after", "y")}),
       1,
       {{"dest/b", "file:z"}, {"dest/after", "file:y"}}},
      // A file whose data is cut short is never put in place.
      {"largest size that fits, cut short", entries({Sized("big", "17777777777")}), 0, {}, false},
      // Links: one that leads out is skipped; a second name of a file of the archive is made,
      // in the destination too.
      {"symbolic link out of the destination",
       entries({Typed("l", tar::kTypeSymlink, "", "/etc"), tar_file("b", "y")}),
       1,
       {{"dest/b", "file:y"}}},
      {"hard link in the destination",
       entries({tar_file("a", "x"), Typed("h", tar::kTypeHardLink, "", "a")}),
       1,
       {{"dest/a", "file:x"}, {"dest/h", "file:x"}}},
      // Extension members name the member after them.
      {"GNU long name",
       entries({Typed("././@LongLink", tar::kTypeGnuLongName, std::string(150, 'L') + '\0'),
                tar_file("b", "y")}),
       1,
       {{"dest/" + std::string(150, 'L'), "file:y"}}},
      {"pax headers",
       entries({Typed("PaxHeaders/g", tar::kTypePaxGlobal, "22 comment=0123456789\n"),
                Typed("PaxHeaders/b", tar::kTypePaxHeader, "14 path=other\n"), tar_file("b", "y")}),
       1,
       {{"dest/other", "file:y"}}},
      {"a device whose size field says 600 bytes: none follow",
       entries({TarEntry{"dev", '3', "", 0644, "", "1130"}, tar_file("b", "y")}),
       1,
       {{"dest/b", "file:y"}}},
      {"a type nobody defines, with 600 bytes: a regular file",
       entries({Typed("odd", 'Z', data600), tar_file("b", "y")}),
       1,
       {{"dest/odd", untar_test::file_entry(data600)}, {"dest/b", "file:y"}}},
      {"link, then a file named through it",
       entries({Typed("link", tar::kTypeSymlink, "", "../outside"), tar_file("link/x", "y")}),
       1,
       {{"dest/link", "dir"}, {"dest/link/x", "file:y"}, {"outside", "dir"}},
       true,
       {{"dest", "dir"}, {"outside", "dir"}}},
      // Sizes and block boundaries.
      {"empty file and 513 bytes",
       entries({tar_file("e", ""), tar_file("f", data513)}),
       1,
       {{"dest/e", "file:"}, {"dest/f", untar_test::file_entry(data513)}}},
      {"existing file emptied and written anew",
       entries({tar_file("f", "new")}),
       1,
       {{"dest/f", "file:new"}},
       true,
       {{"dest", "dir"}, {"dest/f", "file:a much longer old content"}}},
      // Files and folders that cannot be made: the rest is still unpacked, the result is 0.
      {"file where a folder is",
       entries({tar_dir("d/"), tar_file("d", "x"), tar_file("e", "y")}),
       0,
       {{"dest/d", "dir"}, {"dest/e", "file:y"}}},
      {"folder where a file is",
       entries({tar_file("f", "x"), tar_dir("f/"), tar_file("g", "y")}),
       0,
       {{"dest/f", "file:x"}, {"dest/g", "file:y"}}},
      {"file below a file",
       entries({tar_file("f", "x"), tar_file("f/x", "1"), tar_file("g", "y")}),
       0,
       {{"dest/f", "file:x"}, {"dest/g", "file:y"}}},
      // Where the archive ends.
      {"only an end block", untar_test::zero_block(), 1, {}, false},
      {"empty archive file", "", 0, {}, false},
      {"no end block: it ends after its member", full, 1, {{"dest/a", "file:x"}}, false},
      {"header cut short",
       full + untar_test::tar_header(tar_file("b", "y")).substr(0, 300),
       0,
       {{"dest/a", "file:x"}},
       false},
      {"data cut short", entries({tar_file("f", data1000)}).substr(0, 1024), 0, {}, false},
      {"data cut short over an earlier file",
       entries({tar_file("f", data1000)}).substr(0, 1024),
       0,
       {{"dest/f", "file:the earlier content"}},
       false,
       {{"dest", "dir"}, {"dest/f", "file:the earlier content"}}},
      {"nothing after the end block is read",
       full + untar_test::zero_block() + "garbage that is not a header",
       1,
       {{"dest/a", "file:x"}},
       false},
  };
}

TEST(UntarFile, HandMadeArchives) {
  for (const ArchiveCase& c : archive_cases()) {
    SCOPED_TRACE(c.name);
    // The archive lives outside the compared folder, so the snapshot holds nothing but what was
    // there before and what the reader made.
    TempDir archive_dir;
    TempDir tmp;
    untar_test::make_tree(tmp.path(), c.before);
    // Rows about the end of an archive bring their own ending and must reach the reader byte for
    // byte; the others get two zero blocks here.
    const std::string archive =
        c.end_blocks ? c.archive + untar_test::zero_block() + untar_test::zero_block() : c.archive;
    untar_test::write_bytes(archive_dir / "a.tar", archive);
    Tree want = c.want_tree;
    // The rows leave "dest" out of `want_tree`, but the snapshot is taken from its parent and
    // lists it.
    want["dest"] = "dir";

    EXPECT_EQ(untar_file_into(archive_dir / "a.tar", tmp / "dest/"), c.want);
    EXPECT_EQ(snapshot(tmp.path()), want);
  }
}

TEST(UntarBuffer, HandMadeArchivesWithTwoEndBlocks) {
  for (const ArchiveCase& c : archive_cases()) {
    // The in-memory reader works out the end from the buffer's size, so rows with another ending
    // mean something different to it. They are covered by the table in the next test.
    if (!c.end_blocks) continue;
    SCOPED_TRACE(c.name);
    TempDir tmp;
    untar_test::make_tree(tmp.path(), c.before);
    Tree want = c.want_tree;
    want["dest"] = "dir";

    EXPECT_EQ(untar_buffer_into(c.archive + untar_test::zero_block() + untar_test::zero_block(),
                                tmp / "dest/"),
              c.want);
    EXPECT_EQ(snapshot(tmp.path()), want);
  }
}

// The in-memory reader's own end rules; it must never read outside the buffer.
TEST(UntarBuffer, EndsExactlyTwoBlocksAfterTheLastEntry) {
  // 512 bytes of header and 100 bytes of data padded to 512: 1024 in all. With two zero blocks
  // that makes 2048, and the end position, size less 1024, falls exactly behind the member.
  const std::string one_file = make_tar({tar_file("f", untar_test::random_bytes(100, 1))}, 0);
  const std::string zero = untar_test::zero_block();
  // The finished buffer is 1536 bytes, so the end position is 512, right behind the header. The
  // declared 2000 bytes reach beyond both, and the reader must refuse before copying.
  std::string oversized = untar_test::tar_header(tar_file("f", untar_test::random_bytes(2000, 1)));
  oversized += zero + zero;  // declares 2000 bytes, holds none
  struct Case {
    const char* name;
    std::string archive;
    int want;
    // Kept apart from `want` because a late failure leaves earlier files in place. With a third
    // end block the end position is 1536, a zero block stands at 1024 below it, and the result is
    // 0 although "f" is already written. With one end block the end position is 512, the data does
    // not fit below it, and no file appears.
    bool want_file;
  } cases[] = {
      {"2048 bytes: header, data, two end blocks", one_file + zero + zero, 1, true},
      {"third end block", one_file + zero + zero + zero, 0, true},
      {"only two end blocks", zero + zero, 0, false},
      {"empty", "", 0, false},
      {"511 bytes", std::string(511, '\0'), 0, false},
      {"under 1024 bytes with a header", untar_test::tar_header(tar_file("f", "")) + "x", 0, false},
      {"data run into the end blocks", oversized, 0, false},
      // The entry fits before the end position, then a zero block stands below it.
      {"size not a multiple of 512", one_file + zero + zero + "x", 0, true},
      {"one end block only", one_file + zero, 0, false},
      {"zero block before the end", zero + one_file + zero + zero, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EXPECT_EQ(untar_buffer_into(c.archive, tmp.path() + "/"), c.want);
    EXPECT_EQ(access((tmp / "f").c_str(), F_OK) == 0, c.want_file);
  }
}

TEST(UntarFile, ModesOfFoldersAndFiles) {
  // The umask belongs to the whole process, so it is set to a known value here and put back before
  // the checks. 027 takes away group write and everything for others, which makes its effect
  // visible in nearly every row.
  const mode_t old_mask = umask(027);
  TempDir tmp;
  // Made before unpacking with a mode tighter than the archive's. If the reader applied the header
  // to it, it would end as 0777 & ~027 = 0750, not 0700.
  ASSERT_EQ(mkdir((tmp / "keep").c_str(), 0700), 0);
  untar_test::write_bytes(
      tmp / "a.tar",
      make_tar({tar_dir("./corvexiaclientsos/", 0775), tar_dir("./corvexiaclientsos/a/b/", 0700),
                tar_file("./corvexiaclientsos/x", "x", 0777),
                tar_file("./corvexiaclientsos/su", "s", 06755),
                tar_dir("./corvexiaclientsos/ro/", 0555),
                tar_file("./corvexiaclientsos/ro/f", "f", 0644), tar_dir("keep/", 0777)}));
  EXPECT_EQ(untar_file_into(tmp / "a.tar", tmp.path() + "/"), 1);
  umask(old_mask);
  // Expected modes are the header's permission bits & ~027: 0775 gives 0750, 0644 gives 0640, and
  // 06755 loses its set-ID bits first and then gives 0750. The "ro" folder has no write bit, so an
  // ordinary user could not create "ro/f" in it if 0555 were applied as soon as its header was
  // read.
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"corvexiaclientsos", 0750},    // the header's 0775 less the umask
      {"corvexiaclientsos/a", 0750},  // a missing parent: 0755 less the umask
      {"corvexiaclientsos/a/b", 0700},
      {"corvexiaclientsos/x", 0750},   // a file: the header's permission bits less the umask
      {"corvexiaclientsos/su", 0750},  // set-ID bits never
      {"corvexiaclientsos/ro", 0550},  // given once it is filled
      {"corvexiaclientsos/ro/f", 0640},
      {"keep", 0700},  // an existing folder keeps its mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(untar_test::mode_of(tmp / c.path), c.want);
  }
}

// Every regular file is written whole beside its target and renamed over it. Each row is run
// through both readers: the target as the row leaves it is replaced (never written through), an
// earlier file's mode survives, and hidden names of the writer's shape that a killed reader left
// are removed while every other name stays.
TEST(UntarFile, ReplacesFilesWhole) {
  // The prefix and 16 lower-case hex digits. The row on other shapes departs from this one step at
  // a time: capitals, 17 digits, 15 digits, the first character gone, and finally the right shape
  // on a symbolic link instead of a regular file.
  const std::string stale = std::string(tar::kPartialNamePrefix) + "0123456789abcdef";
  struct Case {
    const char* name;
    Tree before;                                            // below <tmp>, "dest" among them
    // Does what a Tree cannot describe, such as hard links, FIFOs, modes and locks. It may be
    // null; a row with nothing to hold open returns an empty descriptor.
    std::function<UniqueFd(const std::string& tmp)> setup;  // may hold a lock during the unpack
    std::vector<TarEntry> entries;
    Tree want;                              // below <tmp>
    // Names only the paths whose mode matters to the row; an empty map checks none.
    std::map<std::string, int> want_modes;  // below <tmp>
  } cases[] = {
      {"symbolic link at the target: replaced, its target untouched",
       {{"dest", "dir"},
        {"outside", "dir"},
        {"outside/secret", "file:secret"},
        {"dest/f", "link:../outside/secret"}},
       nullptr,
       {tar_file("f", "new")},
       {{"dest", "dir"},
        {"dest/f", "file:new"},
        {"outside", "dir"},
        {"outside/secret", "file:secret"}},
       {{"dest/f", 0644}}},
      {"dangling link at the target: replaced, nothing made where it pointed",
       {{"dest", "dir"}, {"dest/f", "link:../nowhere"}},
       nullptr,
       {tar_file("f", "new")},
       {{"dest", "dir"}, {"dest/f", "file:new"}},
       {}},
      {"hard link to a file elsewhere: that file untouched",
       {{"dest", "dir"}, {"outside", "dir"}, {"outside/x", "file:old"}},
       [](const std::string& tmp) {
         // Both names now share one inode. Truncating or writing "dest/f" in place would change
         // "outside/x" as well, so its old content shows that the name was replaced rather than
         // the file rewritten.
         EXPECT_EQ(link((tmp + "/outside/x").c_str(), (tmp + "/dest/f").c_str()), 0);
         return UniqueFd();
       },
       {tar_file("f", "new")},
       {{"dest", "dir"}, {"dest/f", "file:new"}, {"outside", "dir"}, {"outside/x", "file:old"}},
       {}},
      {"FIFO at the target: replaced, never waited on",
       {{"dest", "dir"}},
       [](const std::string& tmp) {
         // Opening a FIFO for writing blocks until somebody reads from it. A reader that opened
         // the target itself would hang here instead of failing.
         EXPECT_EQ(mkfifo((tmp + "/dest/f").c_str(), 0644), 0);
         return UniqueFd();
       },
       {tar_file("f", "new")},
       {{"dest", "dir"}, {"dest/f", "file:new"}},
       {}},
      {"every file gets the archive's mode less the umask, an earlier one's mode or not",
       {{"dest", "dir"}, {"dest/private", "file:old"}, {"dest/tool", "file:old"}},
       [](const std::string& tmp) {
         // The two earlier modes differ from what the archive gives in opposite directions.
         // "private" goes from 0600 to 0777 & ~022 = 0755, and "tool" goes from 04751 to 0644,
         // losing its set-ID bit: the new file takes its mode from the header, not from the file
         // it replaces.
         EXPECT_EQ(chmod((tmp + "/dest/private").c_str(), 0600), 0);
         EXPECT_EQ(chmod((tmp + "/dest/tool").c_str(), 04751), 0);
         return UniqueFd();
       },
       {tar_file("private", "new", 0777), tar_file("tool", "new", 0644),
        tar_file("fresh", "new", 0777)},
       {{"dest", "dir"},
        {"dest/private", "file:new"},
        {"dest/tool", "file:new"},
        {"dest/fresh", "file:new"}},
       {{"dest/private", 0755}, {"dest/tool", 0644}, {"dest/fresh", 0755}}},
      {"hidden name a killed reader left: removed where a file is written",
       {{"dest", "dir"},
        {"dest/sub", "dir"},
        {"dest/sub/" + stale, "file:half a file"},
        {"dest/other", "dir"},
        {"dest/other/" + stale, "file:not written here"}},
       nullptr,
       {tar_file("sub/f", "new")},
       {{"dest", "dir"},
        {"dest/sub", "dir"},
        {"dest/sub/f", "file:new"},
        {"dest/other", "dir"},
        {"dest/other/" + stale, "file:not written here"}},
       {}},
      {"hidden name a running writer holds: kept",
       {{"dest", "dir"}, {"dest/" + stale, "file:being written"}},
       [stale](const std::string& tmp) {
         // An flock lock belongs to the open file description, not to the process. The reader
         // under test opens the name anew and so meets the lock although it runs in this same
         // process; an fcntl record lock would not conflict here. Read access is enough to take
         // it.
         UniqueFd held(open((tmp + "/dest/" + stale).c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
         // Handing the descriptor back keeps the lock; closing it here would release it before the
         // unpack starts.
         return held;
       },
       {tar_file("f", "new")},
       {{"dest", "dir"}, {"dest/" + stale, "file:being written"}, {"dest/f", "file:new"}},
       {}},
      {"names of other shapes: kept",
       {{"dest", "dir"},
        {"dest/.corvexia-new-xyz", "file:1"},
        {"dest/.corvexia-new-0123456789ABCDEF", "file:2"},
        {"dest/" + stale + "0", "file:3"},
        {"dest/" + stale.substr(1), "file:4"},
        {"dest/.corvexia-new-0123456789abcde", "file:5"},
        {"target", "file:the link's target"},
        {"dest/.corvexia-new-fedcba9876543210", "link:../target"}},
       nullptr,
       {tar_file("f", "new")},
       {{"dest", "dir"},
        {"dest/.corvexia-new-xyz", "file:1"},
        {"dest/.corvexia-new-0123456789ABCDEF", "file:2"},
        {"dest/" + stale + "0", "file:3"},
        {"dest/" + stale.substr(1), "file:4"},
        {"dest/.corvexia-new-0123456789abcde", "file:5"},
        {"target", "file:the link's target"},
        {"dest/.corvexia-new-fedcba9876543210", "link:../target"},
        {"dest/f", "file:new"}},
       {}},
  };
  // Fixed for the whole table, because the expected modes are worked out from it: 0777 & ~022 =
  // 0755.
  const mode_t old_mask = umask(022);
  for (const Case& c : cases) {
    // Both readers start from a freshly built tree. The first run replaces the target and may
    // remove stale names, so the second would otherwise test nothing.
    for (const bool in_memory : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_memory ? ", untar_buffer" : ", untar_file"));
      TempDir archive_dir;
      TempDir tmp;
      untar_test::make_tree(tmp.path(), c.before);
      // Must stay alive until the unpack has returned: its destructor would drop the lock the row
      // depends on.
      const UniqueFd held = c.setup ? c.setup(tmp.path()) : UniqueFd();
      const std::string archive = make_tar(c.entries);
      untar_test::write_bytes(archive_dir / "a.tar", archive);
      EXPECT_EQ(in_memory ? untar_buffer_into(archive, tmp / "dest/")
                          : untar_file_into(archive_dir / "a.tar", tmp / "dest/"),
                1);
      EXPECT_EQ(snapshot(tmp.path()), c.want);
      for (const auto& [path, mode] : c.want_modes) {
        EXPECT_EQ(untar_test::mode_of(tmp / path), mode) << path;
      }
    }
  }
  umask(old_mask);
}

// Another user's file of the writer's hidden shape is never removed, though nobody holds it.
TEST(UntarFile, KeepsAnotherUsersHiddenName) {
  // chown to another user needs root, and without a foreign owner this would be the ordinary stale
  // name, which the reader is meant to remove.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t kOtherUser = 65534;  // nobody
  const std::string stale = std::string(tar::kPartialNamePrefix) + "0123456789abcdef";
  TempDir tmp;
  untar_test::make_tree(tmp.path(), {{"dest", "dir"}, {"dest/" + stale, "file:theirs"}});
  // The name has the right shape and no lock on it, so the owner is the only thing left that can
  // save it. Root could delete the file, which means the reader must compare owners itself and
  // cannot count on the system to refuse.
  ASSERT_EQ(chown((tmp / "dest/" + stale).c_str(), kOtherUser, kOtherUser), 0);
  const std::string archive = make_tar({tar_file("f", "new")});
  untar_test::write_bytes(tmp / "a.tar", archive);
  EXPECT_EQ(untar_file_into(tmp / "a.tar", tmp / "dest/"), 1);
  EXPECT_EQ(snapshot(tmp / "dest"), (Tree{{stale, "file:theirs"}, {"f", "file:new"}}));
}

// With no destination the names stand relative to the working folder; an absolute name would
// then write anywhere, so it is refused.
TEST(UntarFile, AbsoluteNameWithoutDestination) {
  TempDir tmp;
  char old_cwd[4096];
  // Saved first because the working folder is shared by the whole process, and later tests must
  // not start in a folder that this one deletes.
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(mkdir((tmp / "cwd").c_str(), 0755), 0);
  ASSERT_EQ(chdir((tmp / "cwd").c_str()), 0);
  // Points beside the working folder but inside the temporary one, so a wrongly accepted name
  // would show up in the snapshot and do no harm elsewhere.
  const std::string absolute = tmp / "abs/x";
  // The temporary folder's path can be of any length. The whole name has to fit in the header, or
  // the test would no longer be about an absolute name.
  ASSERT_LE(absolute.size(), tar::kMaxNameLength);
  const std::string archive = make_tar({tar_file(absolute, "1"), tar_file("rel/y", "2")});
  untar_test::write_bytes(tmp / "a.tar", archive);

  // One extractor serves both readers. The empty path sets nothing, so dest_dir keeps its initial
  // state, and the second run simply replaces "rel/y" with the same content.
  TarExtractor extractor;
  extractor.set_destination("");
  extractor.tar_path = tmp / "a.tar";
  const int file_result = extractor.untar_file();
  const int buffer_result =
      extractor.untar_buffer(std::vector<unsigned char>(archive.begin(), archive.end()));
  // The results are stored and checked only after the return to the old folder, so no failing
  // check can leave the process in the temporary one.
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(file_result, 0);
  EXPECT_EQ(buffer_result, 0);
  EXPECT_EQ(snapshot(tmp.path()), (Tree{{"a.tar", untar_test::file_entry(archive)},
                                        {"cwd", "dir"},
                                        {"cwd/rel", "dir"},
                                        {"cwd/rel/y", "file:2"}}));
}

// Names of any length below the destination: a path the system takes is written, however long;
// one with a name over NAME_MAX, or a path over PATH_MAX, is refused rather than cut, and the rest
// of the archive is still unpacked.
TEST(UntarFile, LongNamesAndTheSystemsLimits) {
  TempDir tmp;
  const std::string dest = tmp / "dest/";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  // Ten rounds of 100 bytes give exactly 1000. No single name exceeds 99 bytes, so only the whole
  // path is long, and it is one the system accepts.
  std::string deep;  // about 1,000 bytes in names of 99
  while (deep.size() < 1000) deep += std::string(99, 'd') + "/";
  const std::string fits = deep + "f";
  // 256 bytes is one more than NAME_MAX on Linux. The short parent "n" is there to show whether
  // anything was created before the refusal.
  const std::string long_name = "n/" + std::string(256, 'g');
  // 41 rounds make 4100 bytes, over the 4096 of PATH_MAX on Linux, although each name by itself is
  // allowed.
  std::string too_deep;
  while (too_deep.size() < 4100) too_deep += std::string(99, 'p') + "/";
  // A pax extended header naming the file after it: "LEN path=NAME\n", LEN counting itself.
  const auto pax_named = [](const std::string& name, const std::string& data) {
    const std::string record = " path=" + name + "\n";
    // The length includes its own digits, so it is searched for rather than computed at once. For
    // NAME "other" the record part has 12 bytes: 13 fails, since 2 + 12 = 14, and then 14 fits.
    // For the 1001-byte name the part has 1008 bytes and the search ends at 1012.
    std::size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    // Every pair uses the same name in its plain header, so the long names reach the reader only
    // through the pax record.
    return std::vector<TarEntry>{Typed("PaxHeader", 'x', std::to_string(length) + record),
                                 tar_file("short-name", data)};
  };
  std::vector<TarEntry> entries;
  for (const auto& [name, data] :
       {std::pair<std::string, std::string>{fits, "1"}, {long_name, "2"}, {too_deep + "x", "3"}}) {
    for (TarEntry& entry : pax_named(name, data)) entries.push_back(std::move(entry));
  }
  // Comes after the refused names, so its file proves that the reader went on past them.
  entries.push_back(tar_file("z", "3"));
  const std::string archive = make_tar(entries);
  untar_test::write_bytes(tmp / "a.tar", archive);
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "untar_buffer" : "untar_file");
    // Starts the second reader from an empty folder; otherwise the files left by the first would
    // satisfy its checks.
    untar_test::remove_tree(dest);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    EXPECT_EQ(in_memory ? untar_buffer_into(archive, dest) : untar_file_into(tmp / "a.tar", dest),
              0);
    EXPECT_EQ(read_file(dest + fits), "1");
    EXPECT_EQ(read_file(dest + "z"), "3");
    // Not even the parent folder may exist: the name has to be refused before any folder on its
    // way is made.
    EXPECT_NE(access((dest + "n").c_str(), F_OK), 0);
  }
}

// Cuts one archive at and around every block boundary and gives each piece to both readers. The
// layout is "d/" at 0, the header of "d/a" at 512, its 700 bytes padded to 1024, and "b" from 2048
// to 3072, followed by two end blocks up to 4096.
TEST(UntarFile, TruncationSweep) {
  const std::string a = untar_test::random_bytes(700, 7);
  const std::string full = make_tar({tar_dir("d/"), tar_file("d/a", a), tar_file("b", "hello")});
  const std::size_t entry_ends[] = {512, 2048, 3072};  // after d/, d/a and b
  // untar_file needs only the first end block, so from 3584 bytes on the archive is complete for
  // it and the missing rest goes unnoticed.
  const std::size_t complete = full.size() - tar::kBlockSize;
  TempDir archive_dir;
  for (std::size_t block = 0; block * tar::kBlockSize <= full.size(); ++block) {
    // On the boundary, just after it, inside the block and just before the next one: 0 tests whole
    // blocks, the others a block that is partly there.
    for (const std::size_t offset : {0, 1, 100, 511}) {
      const std::size_t cut = block * tar::kBlockSize + offset;
      if (cut > full.size()) continue;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      TempDir tmp;
      ASSERT_EQ(mkdir((tmp / "dest").c_str(), 0755), 0);
      const std::string archive = full.substr(0, cut);
      untar_test::write_bytes(archive_dir / "a.tar", archive);
      // untar_buffer takes the last 1024 bytes for the end without looking at them, so it succeeds
      // when an entry ends right before them. At a cut of 1536 that position is 512: it unpacks
      // "d/" and answers 1, though the tail is really the start of "d/a". Below 1024 the unsigned
      // subtraction wraps to a huge number that matches no entry end.
      const bool buffer_ok = std::find(std::begin(entry_ends), std::end(entry_ends), cut - 1024) !=
                             std::end(entry_ends);
      // Cut where an entry ends, the archive ends there; anywhere else it is cut short.
      const bool at_entry_end =
          std::find(std::begin(entry_ends), std::end(entry_ends), cut) != std::end(entry_ends);
      EXPECT_EQ(untar_file_into(archive_dir / "a.tar", tmp / "dest/"),
                cut >= complete || at_entry_end ? 1 : 0);
      // Runs over what untar_file left in the same folder, so the checks below look at the
      // combined outcome of both readers.
      EXPECT_EQ(untar_buffer_into(archive, tmp / "dest/"), buffer_ok ? 1 : 0);
      for (const auto& [path, kind] : snapshot(tmp.path())) {
        // rfind with start 0 can match only at the beginning, so this asks whether the path starts
        // with "dest", that is, whether anything was written beside it.
        ASSERT_EQ(path.rfind("dest", 0), 0u) << path;
      }
      // A file is there whole or not at all; none is ever left cut short.
      const std::string got_a = read_file(tmp / "dest/d/a");
      const std::string got_b = read_file(tmp / "dest/b");
      EXPECT_TRUE(got_a.empty() || got_a == a) << got_a.size() << " bytes of d/a";
      EXPECT_TRUE(got_b.empty() || got_b == "hello") << got_b;
    }
  }
}

// Archives made by the real tools, unpacked file for file as GNU tar unpacks them.
class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bundle-like tree: nested and empty folders, files across block boundaries, a name of
    // 99 bytes in the archive, executables.
    const std::string b = src_ / "corvexiaclientsos";
    // Parents come before their children, since mkdir makes one level only; the empty string makes
    // the root of the bundle.
    for (const char* dir :
         {"", "/bin", "/res", "/res/icon", "/log", "/lib", "/lib/a", "/lib/a/b"}) {
      ASSERT_EQ(mkdir((b + dir).c_str(), 0775), 0);
    }
    // 511, 512 and 513 surround one block, 1024 fills two exactly, and 0 and 1 are the smallest
    // cases. The two large files end inside a block.
    const std::pair<const char*, std::size_t> files[] = {{"/bin/corvexiaclientsos", 100000},
                                                         {"/bin/corvexiaclient_desktop", 70001},
                                                         {"/res/icon/corvexia_client.png", 513},
                                                         {"/README", 511},
                                                         {"/corvexia.desktop", 512},
                                                         {"/empty", 0},
                                                         {"/lib/a/b/one", 1},
                                                         {"/lib/a/block2", 1024}};
    unsigned seed = 0;
    // Every file gets a seed of its own, so contents ending up under the wrong name would not
    // compare equal.
    for (const auto& [name, size] : files)
      untar_test::write_bytes(b + name, untar_test::random_bytes(size, ++seed));
    chmod((b + "/bin/corvexiaclientsos").c_str(), 0755);
    // "./corvexiaclientsos/" + name: 99 bytes, the longest name the reader takes whole.
    const std::string longest = "/" + std::string(99 - 20 - 1, 'n');
    untar_test::write_bytes(b + longest, "longest");
  }

  // Packs the tree with `command` (run in the source folder, writing "$OUT"), unpacks the result
  // with GNU tar and with the reader under test, and compares the two trees.
  void check(const std::string& command, bool in_memory) {
    const std::string archive = tmp_ / "a.tar";
    // An ASSERT in this helper returns from the helper only; run_all then carries on with the next
    // tool. The packing log is printed with the failure.
    ASSERT_EQ(
        untar_test::run({"sh", "-c", "cd " + src_.path() + " && OUT=" + archive + " && " + command},
                        tmp_ / "pack.log"),
        0)
        << untar_test::read_file(tmp_ / "pack.log");
    for (const char* dir : {"ref", "got"}) ASSERT_EQ(mkdir((tmp_ / dir).c_str(), 0755), 0);
    // GNU tar's result is the reference, so the test does not repeat by hand what each format
    // should unpack to.
    ASSERT_EQ(untar_test::run({"tar", "-xf", archive, "-C", tmp_ / "ref"}), 0);
    if (in_memory) {
      EXPECT_EQ(untar_buffer_into(read_file(archive), tmp_ / "got/"), 1);
    } else {
      EXPECT_EQ(untar_file_into(archive, tmp_ / "got/"), 1);
    }
    const Tree want = snapshot(tmp_ / "ref");
    EXPECT_EQ(snapshot(tmp_ / "got"), want);
    // Two empty trees would compare equal, so one known file has to be in the reference.
    EXPECT_EQ(want.count("corvexiaclientsos/bin/corvexiaclientsos"), 1u);  // not empty by mistake
  }

  // Runs every row of kToolCases with `blocking_factor`; a missing tool skips the test at the
  // end, after the rows whose tools are there.
  void run_all(const char* blocking_factor, bool in_memory);

  // Holds the tree to pack, built anew for each test; tmp_ takes the archive, the log and the two
  // unpacked trees.
  TempDir src_;
  TempDir tmp_;
};

// `program` is what gets looked up before the row is run. `command` is shell text in which $BF and
// $OUT are real shell variables, while $PY is a mark that tool_command replaces.
struct ToolCase {
  const char* name;
  const char* program;
  const char* command;
};

// "-b 1" / RECORDSIZE: two end blocks and no fill to a whole record, as untar_buffer wants.
const char kPythonTar[] =
    "python3 -c 'import sys, tarfile; tarfile.RECORDSIZE = 512 * int(sys.argv[2]); "
    "t = tarfile.open(sys.argv[1], \"w\", format=getattr(tarfile, sys.argv[3])); "
    "t.add(\"./corvexiaclientsos\"); t.close()' \"$OUT\"";

// The Python rows expand to a script followed by "$OUT", the blocking factor and the name of a
// format constant, which arrive as sys.argv[1] to [3]. A factor of 1 gives a record of 512 bytes,
// 20 gives 10240.
const ToolCase kToolCases[] = {
    {"GNU tar v7", "tar", "tar --format=v7 -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"GNU tar oldgnu", "tar", "tar --format=oldgnu -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"GNU tar gnu", "tar", "tar --format=gnu -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"GNU tar ustar", "tar", "tar --format=ustar -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"GNU tar posix", "tar", "tar --format=posix -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"bsdtar default", "bsdtar", "bsdtar -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"bsdtar ustar", "bsdtar", "bsdtar --format=ustar -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"bsdtar pax", "bsdtar", "bsdtar --format=pax -b $BF -cf \"$OUT\" ./corvexiaclientsos"},
    {"python tarfile pax", "python3", "$PY $BF PAX_FORMAT"},
    {"python tarfile gnu", "python3", "$PY $BF GNU_FORMAT"},
    {"python tarfile ustar", "python3", "$PY $BF USTAR_FORMAT"},
};

// Puts the assignment of BF in front of the row's command. check() then prepends its own steps, so
// the same shell sees OUT and BF before the tool's arguments are expanded.
std::string tool_command(const ToolCase& c, const char* blocking_factor) {
  std::string command = std::string("BF=") + blocking_factor + " && " + c.command;
  const std::string::size_type py = command.find("$PY");
  // The script is pasted in as text because it carries its own quotes; quotes inside a shell
  // variable would not be parsed again. The 3 is the length of "$PY".
  if (py != std::string::npos) command.replace(py, 3, kPythonTar);
  return command;
}

void RealTools::run_all(const char* blocking_factor, bool in_memory) {
  std::string missing;
  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(c.name);
    if (!untar_test::have_program(c.program)) {
      // Noted once per row, so a program with several rows appears several times in the message.
      missing += std::string(" ") + c.program;
      continue;
    }
    check(tool_command(c, blocking_factor), in_memory);
    // check() makes both folders with mkdir, which fails if they exist, so they have to be gone
    // before the next row.
    untar_test::remove_tree(tmp_ / "ref");
    untar_test::remove_tree(tmp_ / "got");
  }
  if (!missing.empty()) {
    // Skipping ends the function, so it comes after the loop; done inside, it would drop the
    // remaining tools.
    GTEST_SKIP() << "not installed:" << missing << " (scripts/packages-test.txt lists them)";
  }
}

TEST_F(RealTools, UntarFileMatchesGnuTar) {
  // The fill leaves more than two zero blocks at the end, which does not matter here: untar_file
  // stops at the first.
  run_all("20", /*in_memory=*/false);  // whole records of 20 blocks, as the tools write them
}

// The factor must be 1. Filling to 20 blocks could leave a third zero block before the end
// position, and untar_buffer answers 0 for that.
TEST_F(RealTools, UntarBufferMatchesGnuTar) { run_all("1", /*in_memory=*/true); }

// A file system that fills up while a file is written over an earlier one: the earlier file
// stays exactly as it was (nothing cut short, no hidden name left), the reader goes on with the
// rest and answers 0 at the end.
TEST(UntarFile, FullFileSystem) {
  TempDir tmp;
  TempDir disk;
  const std::string why = untar_test::mount_small_tmpfs(disk.path(), 256);
  // The helper returns its reason as text, and an empty string means the mount is in place.
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string first = untar_test::random_bytes(std::size_t{64} * 1024, 1);
  const std::string big = untar_test::random_bytes(std::size_t{512} * 1024, 2);
  // The order carries the test: "first" fits, "big" at 512 KiB does not, and the two members after
  // it need no data space, so they can succeed only if the reader goes on after the failure.
  const std::string archive = make_tar(
      {tar_file("first", first), tar_file("big", big), tar_file("empty", ""), tar_dir("later/")});
  untar_test::write_bytes(tmp / "a.tar", archive);
  const Tree earlier = {{"first", "file:the earlier first"}, {"big", "file:the earlier big"}};

  Tree trees[2];  // what untar_file and untar_buffer left
  int results[2];
  for (int in_memory = 0; in_memory < 2; ++in_memory) {
    // The second reader needs the earlier files again, since the first replaced one of them. The
    // file system stays mounted between the passes.
    untar_test::make_tree(disk.path(), earlier);
    results[in_memory] = in_memory != 0 ? untar_buffer_into(archive, disk.path() + "/")
                                        : untar_file_into(tmp / "a.tar", disk.path() + "/");
    trees[in_memory] = snapshot(disk.path());
    // Removes the expected names only. A hidden name left by the first reader would stay and show
    // in the second snapshot too.
    for (const char* name : {"first", "big", "empty", "later"})
      untar_test::remove_tree(disk / name);
  }
  // Results and trees are already copied out, so the file system can go before anything is
  // compared.
  untar_test::unmount(disk.path());

  for (int in_memory = 0; in_memory < 2; ++in_memory) {
    SCOPED_TRACE(in_memory != 0 ? "untar_buffer" : "untar_file");
    EXPECT_EQ(results[in_memory], 0);
    EXPECT_EQ(trees[in_memory], (Tree{{"first", untar_test::file_entry(first)},
                                      {"big", "file:the earlier big"},
                                      {"empty", "file:"},
                                      {"later", "dir"}}));
  }
}

// untar_file streams: its peak memory does not grow with the archive. Measured on the stage run
// as a process of its own, with a 1 MiB and a 64 MiB file.
long peak_kib_of_untar(const std::string& archive, const std::string& dest) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(UNTAR_TOOL_PATH, "untar_tool", "untar", archive.c_str(), dest.c_str(), nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the buffers that the child inherited from the test process.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
  // all children waited for, and two runs could not be told apart.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Writes the archive in pieces of 1 MiB, so the test itself does not hold the large file in memory
// either.
void write_big_archive(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  TarEntry entry = tar_file("big", "");
  char size_text[16];
  // Eleven octal digits with leading zeros, set by hand because the entry carries no data: 64 MiB
  // is 2^26, written "00400000000".
  std::snprintf(size_text, sizeof size_text, "%011zo", size);
  entry.size_field = size_text;
  out << untar_test::tar_header(entry);
  const std::string chunk = untar_test::random_bytes(1 << 20, 3);
  for (std::size_t left = size; left > 0;) {
    // The last piece may be shorter than the chunk, so sizes that are no multiple of 1 MiB work as
    // well.
    const std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Fills the last data block, which adds nothing for the two sizes used here. One zero block is
  // enough, since untar_file stops there.
  out << std::string(tar::block_padding(size), '\0') << untar_test::zero_block();
}

TEST(UntarFile, MemoryDoesNotGrowWithTheArchive) {
  TempDir tmp;
  write_big_archive(tmp / "small.tar", 1 << 20);
  write_big_archive(tmp / "large.tar", 64 << 20);
  const long small = peak_kib_of_untar(tmp / "small.tar", tmp.path() + "/");
  // Unpacks over the "big" of the first run, so the size checked at the end is that of the large
  // archive.
  const long large = peak_kib_of_untar(tmp / "large.tar", tmp.path() + "/");
  // Catches the -1 of a failed run, which would otherwise make the difference below meaningless.
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  // The archives differ by 63 MiB. A reader that held a file in memory would exceed 1 MiB of
  // growth many times over, while ordinary variation between runs fits within it.
  EXPECT_LT(large - small, 1024) << "peak " << small << " KiB for 1 MiB, " << large
                                 << " KiB for 64 MiB";
  struct stat st {};
  ASSERT_EQ(stat((tmp / "big").c_str(), &st), 0);
  // Confirms that the small peak belongs to a run that really wrote the full 64 MiB.
  EXPECT_EQ(st.st_size, 64 << 20);
}

}  // namespace
