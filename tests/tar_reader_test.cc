// tar_reader_test.cc -- the tar reader on archives made by GNU tar, bsdtar and Python's tarfile,
// and on hand-made ones, through a sink that records what it is handed.
// SPDX-License-Identifier: MIT
#include "untar/tar_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace {

using untar_test::TarEntry;
using untar_test::TempDir;

// ---- What the reader hands on -------------------------------------------------------------

// One member as the sink got it, its data and holes put together.
struct Got {
  // Member fills the fields from here down to `offset`, and the other four stay at their defaults
  // until Data, Hole and MemberEnd change them.
  ArchiveMember::Kind kind = ArchiveMember::Kind::kOther;
  char type = 0;
  std::string name;
  std::string link;
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mtime_nsec = 0;
  bool sparse = false;
  std::uint64_t number = 0;
  std::uint64_t offset = 0;
  std::string content;       // Data, and Hole as zeros, in order (when the sink keeps them)
  // Counted even when the content is not kept, so MemberEnd can still compare what came with the
  // announced size in tests that drop the bytes.
  std::uint64_t handed = 0;  // bytes of Data and Hole
  // Tells a hole that was handed on as a Hole from one that came as zero bytes through Data;
  // `content` looks the same in both cases.
  int holes = 0;             // Hole calls
  // Closes the record: once it is set, Current refuses further Data, Hole or MemberEnd calls until
  // Member pushes the next one. It stays false for a member that a cut archive leaves open.
  bool ended = false;        // MemberEnd came
};

// Records each call, and fails the test where the calls break the sink's contract: data outside
// a file, holes outside a sparse file, empty calls, more bytes than the size, a file that ends
// short, a member before the last one ended.
class RecordingSink : public ArchiveSink {
 public:
  /// Without `keep_content`, data and holes are only counted.
  explicit RecordingSink(bool keep_content = true) : keep_content_(keep_content) {}

  // Opens a new record at the back of `members`, where the calls that follow add to it. A previous
  // record that has not ended is reported, but the new one is still pushed, so one breach does not
  // hide the rest of the sequence. Name and link become strings of the record's own and do not
  // depend on how long the reader keeps its buffers.
  void Member(const ArchiveMember& member) override {
    if (!members.empty() && !members.back().ended) {
      ADD_FAILURE() << "member " << member.name << " before the end of " << members.back().name;
    }
    Got got;
    got.kind = member.kind;
    got.type = member.type;
    got.name = std::string(member.name);
    got.link = std::string(member.link);
    got.mode = member.mode;
    got.size = member.size;
    got.mtime = member.mtime;
    got.mtime_nsec = member.mtime_nsec;
    got.sparse = member.sparse;
    got.number = member.number;
    got.offset = member.offset;
    // The permission bits with set-ID and sticky are all a mode may hold. A header that says
    // 0177777 must arrive here as 07777.
    EXPECT_LE(member.mode, 07777u) << member.name;
    EXPECT_LT(member.mtime_nsec, 1000000000u) << member.name;
    // A member without data must say size 0 whatever its header claims, since MemberEnd expects
    // `size` bytes to have come. A hard link whose size field holds 19, for example, has no data
    // blocks and has to be handed on with 0.
    EXPECT_TRUE(member.kind == ArchiveMember::Kind::kFile || member.size == 0) << member.name;
    EXPECT_TRUE(!member.sparse || member.kind == ArchiveMember::Kind::kFile) << member.name;
    members.push_back(got);
  }

  // Adds a piece of the current file. A piece that would pass the announced size is reported and
  // dropped whole, neither counted nor kept, so `content` cannot outgrow `size`.
  void Data(const unsigned char* data, std::size_t size) override {
    Got* got = Current("Data");
    if (got == nullptr) return;
    EXPECT_GT(size, 0u) << got->name;
    EXPECT_EQ(got->kind, ArchiveMember::Kind::kFile) << got->name;
    if (got->handed + size > got->size) {
      ADD_FAILURE() << got->name << ": more data than its size";
      return;
    }
    got->handed += size;
    if (keep_content_) got->content.append(reinterpret_cast<const char*>(data), size);
  }

  // Counts a hole like data, so that `handed` reaches the unpacked size and not the stored one.
  // With "ab" at 2 and "cd" at 6 of 10 bytes, the holes give 2 + 2 + 2 and the data 4, together
  // 10. A hole after the last piece therefore has to be handed on too, or MemberEnd finds the file
  // short.
  void Hole(std::uint64_t size) override {
    Got* got = Current("Hole");
    if (got == nullptr) return;
    EXPECT_GT(size, 0u) << got->name;
    EXPECT_TRUE(got->sparse) << got->name;
    if (got->handed + size > got->size) {
      ADD_FAILURE() << got->name << ": a hole past its size";
      return;
    }
    got->handed += size;
    // Writes the hole out as real zeros, so a sparse member costs its full unpacked size in memory
    // while content is kept.
    if (keep_content_) got->content.append(static_cast<std::size_t>(size), '\0');
    ++got->holes;
  }

  // Takes the end of a member of any kind. For folders, links and the like both sides of the
  // comparison are 0, as no Data or Hole may come for them.
  void MemberEnd() override {
    Got* got = Current("MemberEnd");
    if (got == nullptr) return;
    EXPECT_EQ(got->handed, got->size) << got->name;
    got->ended = true;
  }

  std::vector<Got> members;

 private:
  bool keep_content_;

  // Finds the member that a call belongs to, or reports the call and returns null when none is
  // open; callers then return without recording anything. The pointer leads into `members` and
  // holds only until the next Member call, whose push_back may move the records.
  Got* Current(const char* call) {
    if (members.empty() || members.back().ended) {
      ADD_FAILURE() << call << " outside a member";
      return nullptr;
    }
    return &members.back();
  }
};

// What a test looks at after the reader and its sink are gone: read_archive copies the reader's
// final state and counters here and moves the members in.
struct ReadResult {
  TarReader::State state = TarReader::State::kReading;
  std::string error;
  std::vector<Got> members;
  // The offset where the archive proper ends: just past the first zero block, or the size of the
  // input when no such block is there.
  std::uint64_t end = 0;
  // Bytes fed beyond `end`, which take in the second zero block and whatever filling a tool adds;
  // the next field counts those among them that are not zero.
  std::uint64_t after_end = 0;
  std::uint64_t nonzero_after_end = 0;
};

// Feeds `archive` in pieces of `piece` bytes, then says it ends.
ReadResult read_archive(const std::string& archive,
                        std::size_t piece = std::numeric_limits<std::size_t>::max()) {
  // The sink is declared before the reader that holds its address, so it also outlives it.
  RecordingSink sink;
  TarReader reader(&sink);
  const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
  // `piece` must not be 0, or the loop would not advance. With the default, the largest size_t,
  // min() picks the whole archive and `at` then jumps past its end, so there is one Feed. With
  // pieces of 511, 1200 bytes go in as 511, 511 and 178. An empty archive gets no Feed at all,
  // just Finish. The state is not looked at in between, so bytes after the end block, or after a
  // failure, are fed as well.
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    reader.Feed(data + at, std::min(piece, archive.size() - at));
  }
  ReadResult result;
  // Finish has to come before the other getters are read: it settles whether input that simply
  // stopped is complete or cut short, and so can still set the error.
  result.state = reader.Finish();
  result.error = reader.error();
  result.members = std::move(sink.members);
  // Compares with the moved-out vector, as the sink's own one has been emptied by the move. The
  // counts must agree for failed archives too: a member refused before it was handed on is not
  // counted.
  EXPECT_EQ(reader.members(), result.members.size());
  result.end = reader.end();
  result.after_end = reader.bytes_after_end();
  result.nonzero_after_end = reader.nonzero_after_end();
  return result;
}

// Up to 40 bytes are shown as they are, with NULs as dots so that holes can be read in a table:
// "ab" at 2 and "cd" at 6 of 10 bytes give "..ab..cd..". Longer content is replaced by what
// file_entry makes of it, so an expected line for such a member must go through file_entry as
// well.
std::string shown_data(const std::string& content) {
  constexpr std::size_t kShown = 40;
  if (content.size() > kShown) return untar_test::file_entry(content);
  std::string text = content;
  std::replace(text.begin(), text.end(), '\0', '.');
  return text;
}

// One line per member for the tables: kind, name, link, mode, size, time, sparse, data.
std::string summary(const Got& got, bool with_data = true) {
  // Indexed by the numeric value of the kind, so the words must stand in the order of
  // ArchiveMember::Kind; a kind added in the middle of that enum needs its word at the same place.
  static const char* const kKinds[] = {"file", "folder", "symlink", "hardlink", "other"};
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", got.mode);
  std::string text = kKinds[static_cast<int>(got.kind)] + std::string(" ") + got.name;
  if (!got.link.empty()) text += " -> " + got.link;
  text +=
      std::string(" ") + mode + " " + std::to_string(got.size) + " @" + std::to_string(got.mtime);
  // The plain count of nanoseconds, left out when zero and not filled to nine digits. A quarter
  // second prints as .250000000, but 5 nanoseconds would print as .5, so read it as a number and
  // not as a fraction.
  if (got.mtime_nsec != 0) text += "." + std::to_string(got.mtime_nsec);
  if (got.sparse) text += " sparse";
  if (with_data && !got.content.empty()) text += " " + shown_data(got.content);
  return text;
}

// Turns the whole list into text, so that one comparison checks the number of members, their order
// and their fields together, and a mismatch prints both lists.
std::vector<std::string> summaries(const std::vector<Got>& members) {
  std::vector<std::string> lines;
  lines.reserve(members.size());
  for (const Got& got : members) lines.push_back(summary(got));
  return lines;
}

// ---- Hand-made archives -------------------------------------------------------------------

void put(std::string& block, tar::Field field, const std::string& text) {
  // Overwrites without changing the block's length. Text longer than the field is cut to it, and
  // shorter text replaces just as many bytes as it has, leaving the rest of the field as it was.
  // That is how a test fills a name or prefix field to its last byte without a NUL.
  block.replace(field.offset, std::min(text.size(), field.size), text, 0, field.size);
}

// Gives width - 1 digits filled with zeros, without a NUL of its own; put() leaves the field's
// last byte alone. octal(1234, 12) is the eleven characters "00000002322". The width is a minimum
// for printf, so a value that needs more digits comes back longer than asked.
std::string octal(unsigned long long value, std::size_t width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
  return text;
}

// The header of `entry`, changed by `change` and summed again, and its data blocks.
std::string member(const TarEntry& entry, const std::function<void(std::string&)>& change = {}) {
  // tar_header returns a header that is already summed, so an edit by `change` would make it
  // invalid; the sum is therefore set again after the edit. Without `change` the header is used as
  // it came. A test that wants a bad checksum has to edit the header itself and not go through
  // here.
  std::string header = untar_test::tar_header(entry);
  if (change) {
    change(header);
    untar_test::set_checksum(header);
  }
  return header + untar_test::tar_data(entry);
}

TarEntry file(const std::string& name, const std::string& data, int mode = 0644) {
  return untar_test::tar_file(name, data, mode);
}

// An entry of any type with mode 0644. Its data can be the payload of an extension member, such as
// pax records or a long name, as well as a file's bytes.
TarEntry typed(const std::string& name, char type, const std::string& data,
               const std::string& link = "") {
  return TarEntry{name, type, data, 0644, link, ""};
}

// One pax record: its length counts its own digits.
std::string record(const std::string& key, const std::string& value) {
  // The length is part of what it counts, so it is searched for: start one above the rest and go
  // up until digits plus rest equal it. For path=pax the rest is 10; 11 fails because two digits
  // make 12, and 12 fits, which gives "12 path=pax" and its newline. When another digit is needed
  // the search steps over one length: a rest of 9 tries 10 and settles on 11.
  const std::size_t rest = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Wraps the text in an extension member without looking at it, so malformed records can be passed
// in as they stand. `type` selects a header for the next member, a global one, or Solaris'
// variant.
std::string pax(const std::string& records, char type = tar::kTypePaxHeader) {
  return member(typed("PaxHeaders/x", type, records));
}

// The usual two zero blocks. The reader's `end` lies after the first, so the second counts among
// the bytes that follow the end.
std::string end_blocks() { return untar_test::zero_block() + untar_test::zero_block(); }

// One run of stored data: where it belongs in the unpacked file and how long it is. What no
// segment covers is a hole.
struct Segment {
  unsigned long long offset;
  unsigned long long size;
};

// Writes entries one after another from `at`, which lets the same code serve the header's table
// and that of an extension block. Slots past the last entry keep the zero bytes they had. The
// caller must not pass more entries than the table holds, as the next fields of the block would be
// overwritten.
void put_entries(std::string& block, std::size_t at, const std::vector<Segment>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t entry = at + i * tar::kSparseEntrySize;
    put(block, {entry + tar::kSparseEntryOffset.offset, tar::kSparseEntryOffset.size},
        octal(entries[i].offset, tar::kSparseEntryOffset.size));
    put(block, {entry + tar::kSparseEntryNumBytes.offset, tar::kSparseEntryNumBytes.size},
        octal(entries[i].size, tar::kSparseEntryNumBytes.size));
  }
}

// GNU's old sparse member: the first four entries in its header, the others in extension blocks,
// then `data`, the segments' bytes.
std::string old_sparse(const std::string& name, unsigned long long real_size,
                       std::vector<Segment> entries, const std::string& data,
                       bool gnu_magic = true) {
  // Splits the map over the header and as many extension blocks as needed. With 30 entries, four
  // go in the header, 21 in the first extension block and the remaining five in the second.
  const std::size_t in_header = std::min(entries.size(), tar::kGnuSparseHeaderEntries);
  std::vector<std::vector<Segment>> blocks;
  for (std::size_t i = in_header; i < entries.size(); i += tar::kSparseExtBlockEntries) {
    blocks.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(i),
                        entries.begin() + static_cast<std::ptrdiff_t>(std::min(
                                              entries.size(), i + tar::kSparseExtBlockEntries)));
  }
  // Must come after the slices above have been taken, since it drops the entries they copy. The
  // vector is a parameter taken by value, so the caller's list stays whole.
  entries.resize(in_header);
  // The size field counts the stored segments alone; neither the extension blocks nor the holes
  // are in it.
  const TarEntry entry = typed(name, tar::kTypeGnuSparse, data);
  std::string archive = member(entry, [&](std::string& header) {
    // GNU's magic is written with its own length because it covers the version bytes too. Without
    // it the sparse fields below are still set, but the header does not say that they may be read
    // that way.
    if (gnu_magic)
      put(header, {tar::kMagic.offset, sizeof tar::kMagicGnu},
          std::string(tar::kMagicGnu, sizeof tar::kMagicGnu));
    put_entries(header, tar::kGnuSparse.offset, entries);
    // A binary flag, 0 or 1 and not a digit character: it tells the reader whether an extension
    // block stands between this header and the data.
    header[tar::kGnuIsExtended.offset] = blocks.empty() ? 0 : 1;
    put(header, tar::kGnuRealSize, octal(real_size, tar::kGnuRealSize.size));
  });
  std::string extensions;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::string block = untar_test::zero_block();
    put_entries(block, tar::kSparseExtEntries.offset, blocks[b]);
    // The chain of extension blocks has no count. The flag is set in all but the last one, and a
    // reader that missed it would take map bytes for file data or the other way round.
    block[tar::kSparseExtIsExtended.offset] = b + 1 < blocks.size() ? 1 : 0;
    extensions += block;
  }
  // The extensions go right after the one header block and before the data. As the checksum covers
  // the header alone, it stays valid.
  return archive.insert(tar::kBlockSize, extensions);
}

// A format 1.0 sparse map as it starts the data: the numbers, filled to a whole block.
std::string map_1_0(const std::vector<unsigned long long>& numbers) {
  // The list is written just as given: first the number of entries, then an offset and a size for
  // each. {2, 2, 2, 6, 2} becomes ten bytes of text and 502 NULs. Nothing checks that the count
  // fits what follows, so a test can pass {1} to get a map that stops too early.
  std::string text;
  for (const unsigned long long n : numbers) text += std::to_string(n) + "\n";
  return text + std::string(tar::block_padding(text.size()), '\0');
}

// These records name the format, the file and its unpacked size but carry no map, so the member
// that follows must begin its data with one from map_1_0.
std::string sparse_1_0_records(const std::string& name, unsigned long long real_size) {
  return record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
         record("GNU.sparse.name", name) + record("GNU.sparse.realsize", std::to_string(real_size));
}

// `value`, or -`value`, in GNU's base-256 form, as wide as a size or time field.
std::string base256(unsigned long long value, bool negative = false) {
  // Starts with the sign's filling in all bytes, so the loop can stop once the value has run out.
  // A negative number must not be given as 0, since one is subtracted first. For -1000 the value
  // becomes 999, 0x3e7; its bytes inverted are 0xfc 0x18 at the end of the field, with 0xff before
  // them.
  std::string field(tar::kSize.size, negative ? '\xff' : '\0');
  // Two's complement: -n is the bits of n - 1 inverted.
  if (negative) --value;
  // Runs from the last byte down to index 1, lowest byte first, and leaves index 0 to the marker
  // set below. For -1 the value is already 0 here and the field simply stays all 0xff.
  for (std::size_t i = field.size(); i-- > 1 && value != 0; value >>= 8) {
    field[i] = static_cast<char>(negative ? ~(value & 0xff) : value & 0xff);
  }
  field[0] = static_cast<char>(negative ? 0xff : 0x80);
  return field;
}

// One archive and the summary() line of each member it should yield. It is used twice, with end
// blocks appended and without, which is why it must not bring its own.
struct GoodCase {
  const char* name;
  std::string archive;  // without end blocks
  std::vector<std::string> want;
};

// Builds the table anew for each test that calls it. Extension headers appear in `archive` but
// have no line in `want`: they change the member after them and are not handed on themselves.
std::vector<GoodCase> good_cases() {
  const std::string name100(tar::kName.size, 'n');
  // Longer than the name and prefix fields together, so it has to travel in an extension member.
  const std::string long_name(300, 'L');
  return {
      // Names.
      {"100-byte name field without NUL",
       member(file(name100, "x")),
       {"file " + name100 + " 0644 1 @0 x"}},
      {"prefix under the POSIX magic",
       member(file("name", "x"), [](std::string& h) { put(h, tar::kPrefix, "pre/fix"); }),
       {"file pre/fix/name 0644 1 @0 x"}},
      {"prefix field of 155 bytes without NUL",
       member(file("name", "x"),
              [](std::string& h) { put(h, tar::kPrefix, std::string(155, 'p')); }),
       {"file " + std::string(155, 'p') + "/name 0644 1 @0 x"}},
      {"no prefix under GNU's magic: those bytes are its times",
       member(file("name", "x"),
              [](std::string& h) {
                // Takes in the version bytes after the magic as well; the field is built from the
                // magic's offset and the constant's own length.
                put(h, {tar::kMagic.offset, sizeof tar::kMagicGnu},
                    std::string(tar::kMagicGnu, sizeof tar::kMagicGnu));
                // These digits lie where a POSIX header has its prefix. A reader that did not look
                // at the magic would hand on "00000002322/name".
                put(h, tar::kGnuAtime, octal(1234, tar::kGnuAtime.size));
              }),
       {"file name 0644 1 @0 x"}},
      {"GNU long name and long link",
       member(typed("././@LongLink", tar::kTypeGnuLongName, long_name + '\0')) +
           member(typed("././@LongLink", tar::kTypeGnuLongLink, "target/" + long_name + '\0')) +
           member(typed("short", tar::kTypeSymlink, "", "short-target")),
       {"symlink " + long_name + " -> target/" + long_name + " 0644 0 @0"}},
      {"GNU long name up to its first NUL, of exactly 1 MiB",
       member(typed("././@LongLink", tar::kTypeGnuLongName,
                    "cut" + std::string(1, '\0') + std::string((1 << 20) - 4, 'x'))) +
           member(file("short", "y")),
       {"file cut 0644 1 @0 y"}},
      {"pax path wins over a GNU long name, linkpath over a long link",
       member(typed("././@LongLink", tar::kTypeGnuLongName, "gnu-name")) +
           member(typed("././@LongLink", tar::kTypeGnuLongLink, "gnu-link")) +
           pax(record("path", "pax-name") + record("linkpath", "pax-link")) +
           member(typed("field", tar::kTypeHardLink, "", "field-link")),
       {"hardlink pax-name -> pax-link 0644 0 @0"}},
      {"extensions apply to the next member only",
       member(typed("././@LongLink", tar::kTypeGnuLongName, "long")) +
           pax(record("path", "pax") + record("mtime", "7")) + member(file("one", "1")) +
           member(file("two", "2")),
       {"file pax 0644 1 @7 1", "file two 0644 1 @0 2"}},
      {"of pax headers one after another, the last alone describes the member",
       pax(record("path", "first") + record("mtime", "1")) + pax(record("path", "second")) +
           member(file("field", "x")),
       {"file second 0644 1 @0 x"}},
      {"global records apply until another global header",
       pax(record("path", "g1") + record("mtime", "100"), tar::kTypePaxGlobal) +
           member(file("a", "1")) + pax(record("path", "own")) + member(file("b", "2")) +
           member(file("c", "3")) + pax(record("mtime", "200"), tar::kTypePaxGlobal) +
           member(file("d", "4")),
       {"file g1 0644 1 @100 1", "file own 0644 1 @100 2", "file g1 0644 1 @100 3",
        "file g1 0644 1 @200 4"}},
      {"empty values: a global one cancels, a member's one leaves the header's field",
       pax(record("path", "g"), tar::kTypePaxGlobal) + pax(record("path", "")) +
           member(file("field", "1")) + member(file("b", "2")) +
           pax(record("path", ""), tar::kTypePaxGlobal) + member(file("c", "3")),
       {"file field 0644 1 @0 1", "file g 0644 1 @0 2", "file c 0644 1 @0 3"}},
      {"unknown records and Solaris' X header",
       pax(record("comment", "a=b=c") + record("SCHILY.xattr.user.x", std::string("v\0w", 3)) +
               record("path", "named"),
           tar::kTypePaxSolaris) +
           member(file("field", "x")),
       {"file named 0644 1 @0 x"}},
      {"empty name field: handed on", member(file("", "x")), {"file  0644 1 @0 x"}},
      // Numbers.
      {"pax size wins over the size field",
       pax(record("size", "5")) + member(TarEntry{"f", '0', "hello", 0644, "", octal(0, 12)}),
       {"file f 0644 5 @0 hello"}},
      {"pax times: fraction, negative, more than nine digits",
       pax(record("mtime", "1600000000.25")) + member(file("a", "")) +
           pax(record("mtime", "-1.25")) + member(file("b", "")) + pax(record("mtime", "-5")) +
           member(file("c", "")) + pax(record("mtime", "3.1234567899")) + member(file("d", "")),
       {"file a 0644 0 @1600000000.250000000", "file b 0644 0 @-2.750000000", "file c 0644 0 @-5",
        "file d 0644 0 @3.123456789"}},
      {"base-256 size and times",
       member(TarEntry{"s", '0', "xyz", 0644, "", base256(3)}) +
           member(file("neg", ""),
                  [](std::string& h) { put(h, tar::kMtime, base256(1000, true)); }) +
           member(file("late", ""),
                  [](std::string& h) { put(h, tar::kMtime, base256(1ull << 40)); }),
       {"file s 0644 3 @0 xyz", "file neg 0644 0 @-1000", "file late 0644 0 @1099511627776"}},
      {"mode with set-ID and sticky bits, and bits past them",
       member(file("m", "", 07755)) +
           member(file("w", ""), [](std::string& h) { put(h, tar::kMode, "0177777"); }),
       {"file m 7755 0 @0", "file w 7777 0 @0"}},
      // Kinds.
      {"kinds",
       member(typed("contiguous", '7', "c")) + member(typed("old", '\0', "o")) +
           member(typed("old-folder/", '\0', "")) +
           member(TarEntry{"folder/", '5', "", 0755, "", octal(600, 12)}) +
           member(typed("symlink", '2', "", "../target")) +
           // Header-only types: no data follow, whatever the size field says.
           member(TarEntry{"hardlink", '1', "", 0644, "contiguous", octal(19, 12)}) +
           member(typed("fifo", '6', "")) +
           member(TarEntry{"device", '3', "", 0644, "", octal(600, 12)}) +
           member(typed("volume", 'V', "")) + member(file("after", "a")),
       {"file contiguous 0644 1 @0 c", "file old 0644 1 @0 o", "folder old-folder/ 0644 0 @0",
        "folder folder/ 0755 0 @0", "symlink symlink -> ../target 0644 0 @0",
        "hardlink hardlink -> contiguous 0644 0 @0", "other fifo 0644 0 @0",
        "other device 0644 0 @0", "other volume 0644 0 @0", "file after 0644 1 @0 a"}},
      // Sparse files: "ab" at 2, "cd" at 6 of 10 bytes.
      {"pax sparse 0.0",
       pax(record("GNU.sparse.size", "10") + record("GNU.sparse.numblocks", "2") +
           record("GNU.sparse.offset", "2") + record("GNU.sparse.numbytes", "2") +
           record("GNU.sparse.offset", "6") + record("GNU.sparse.numbytes", "2") +
           record("path", "zero")) +
           member(file("field", "abcd")),
       {"file zero 0644 10 @0 sparse ..ab..cd.."}},
      {"pax sparse 0.1",
       pax(record("GNU.sparse.size", "10") + record("GNU.sparse.numblocks", "2") +
           record("GNU.sparse.name", "one") + record("GNU.sparse.map", "2,2,6,2") +
           record("path", "GNUSparseFile.1/one")) +
           member(file("field", "abcd")),
       {"file one 0644 10 @0 sparse ..ab..cd.."}},
      {"pax sparse 1.0",
       pax(sparse_1_0_records("ten", 10)) +
           member(file("GNUSparseFile.1/ten", map_1_0({2, 2, 2, 6, 2}) + "abcd")),
       {"file ten 0644 10 @0 sparse ..ab..cd.."}},
      {"pax sparse 1.0, a map of two blocks",
       [] {
         // A hundred one-byte segments, ten bytes apart, make 201 numbers and 593 bytes of text: 4
         // for the count, 389 for the offsets and 200 for the sizes. The first block ends right
         // after the digits of 860, and the newline that closes this number opens the second, so
         // the reader must carry a half-read number across blocks.
         std::vector<unsigned long long> numbers = {100};
         std::string data;
         for (unsigned long long i = 0; i < 100; ++i) {
           numbers.push_back(i * 10);
           numbers.push_back(1);
           data += static_cast<char>('A' + i % 26);
         }
         const std::string map = map_1_0(numbers);
         // Guards the point of the case: if the numbers were changed so that the map fits one
         // block, the case would still pass without testing a second one.
         EXPECT_EQ(map.size(), 2 * tar::kBlockSize);
         return pax(sparse_1_0_records("wide", 1000)) + member(file("x", map + data));
       }(),
       {"file wide 0644 1000 @0 sparse " + untar_test::file_entry([] {
          // Builds the expected bytes from zeros, apart from the archive's own strings. At 1000
          // bytes they are past what a summary shows, hence file_entry.
          std::string content(1000, '\0');
          for (std::size_t i = 0; i < 100; ++i) content[i * 10] = static_cast<char>('A' + i % 26);
          return content;
        }())}},
      {"old GNU sparse, data at both ends",
       old_sparse("gnu", 10, {{0, 2}, {8, 2}}, "abcd") + member(file("after", "z")),
       {"file gnu 0644 10 @0 sparse ab......cd", "file after 0644 1 @0 z"}},
      {"old GNU sparse with two extension blocks",
       [] {
         // Segments of one byte at 1, 4, 7 and so on up to 88. With a size of 91 the file begins
         // with a hole of one byte and ends with one of two, so both edges are covered along with
         // the chain of blocks.
         std::vector<Segment> entries;
         std::string data;
         for (unsigned long long i = 0; i < 30; ++i) {
           entries.push_back({i * 3 + 1, 1});
           data += static_cast<char>('a' + i % 26);
         }
         // The member after it shows that the reader steps over both extension blocks and the
         // filled data block, and finds the next header.
         return old_sparse("many", 91, entries, data) + member(file("after", "z"));
       }(),
       {"file many 0644 91 @0 sparse " + untar_test::file_entry([] {
          std::string content(91, '\0');
          for (int i = 0; i < 30; ++i) content[i * 3 + 1] = static_cast<char>('a' + i % 26);
          return content;
        }()),
        "file after 0644 1 @0 z"}},
      {"sparse files of holes only",
       old_sparse("empty-gnu", 5, {{5, 0}}, "") +
           pax(record("GNU.sparse.size", "6") + record("GNU.sparse.map", "6,0")) +
           member(file("empty-0.1", "")) + pax(sparse_1_0_records("empty-1.0", 7)) +
           member(file("x", map_1_0({0}))),
       {"file empty-gnu 0644 5 @0 sparse .....", "file empty-0.1 0644 6 @0 sparse ......",
        "file empty-1.0 0644 7 @0 sparse ......."}},
      // Types.
      {"GNU's dumped folder, its volume label, and types nobody defines as files",
       member(typed("dumped/", 'D', std::string("Ydata\0\0\0", 8))) +
           member(typed("label", 'V', "")) + member(typed("vendor", 'Z', "vendor")) +
           member(typed("acl", 'A', "acl")),
       {"folder dumped/ 0644 0 @0", "other label 0644 0 @0", "file vendor 0644 6 @0 vendor",
        "file acl 0644 3 @0 acl"}},
      {"sparse records on a member that is not a file: ignored",
       pax(record("GNU.sparse.map", "0,1") + record("GNU.sparse.size", "9")) +
           member(typed("folder/", '5', "")),
       {"folder folder/ 0644 0 @0"}},
  };
}

TEST(TarReader, HandMadeArchives) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.name);
    const ReadResult got = read_archive(c.archive + end_blocks());
    EXPECT_EQ(got.state, TarReader::State::kEnded) << got.error;
    EXPECT_EQ(summaries(got.members), c.want);
    // One block more than the members take: the end lies behind the first zero block, although two
    // were appended.
    EXPECT_EQ(got.end, c.archive.size() + tar::kBlockSize);
    // Numbers start at 1 and count the members handed on. Extension headers do not use one up, so
    // the numbers run without gaps.
    for (std::size_t i = 0; i < got.members.size(); ++i) EXPECT_EQ(got.members[i].number, i + 1);
  }
}

// An archive that ends cleanly after a member, without end blocks, is complete as well.
TEST(TarReader, EndsWithoutEndBlocks) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.name);
    const ReadResult got = read_archive(c.archive);
    EXPECT_EQ(got.state, TarReader::State::kEnded) << got.error;
    EXPECT_EQ(summaries(got.members), c.want);
    // With no zero block to step over, the end is the size of the input itself.
    EXPECT_EQ(got.end, c.archive.size());
  }
}

// An archive that must fail, with the exact line it must fail with.
struct BadCase {
  const char* name;
  std::string archive;  // fed whole, then Finish
  // How many members the sink had been given by then. A file cut inside its data counts, as it was
  // announced before its bytes came; one with a bad sparse map does not, as the map is checked
  // before the member is handed on.
  std::size_t want_members;
  std::string want_error;
};

// Each case has one defect, and its expected line tells which check found it. The sparse 1.0 maps
// made of a hundred times 1000000 take 800 bytes of text, so a single block of such a map ends in
// the middle of it. Whether the member's size or the archive runs out there decides between "runs
// past its data" and "cut short".
std::vector<BadCase> bad_cases() {
  // A header block and one filled data block, 1024 bytes. Its first 600 bytes hold the header, the
  // one byte of data and a part of the fill.
  const std::string one = member(file("a", "x"));
  // What the format 0.1 cases share; each adds its own map. "0,100,50,10" fails because the second
  // piece starts at 50, before the first has ended at 100. "0,10,1995,10" fails because 1995 + 10
  // is 2005, past the 2000 given here.
  const std::string sparse_0_1 =
      record("GNU.sparse.size", "2000") + record("GNU.sparse.name", "sp");
  // One byte above the limit, as a size field. The entries that use it carry no data: the reader
  // has to refuse them on the header alone, before it waits for or stores the bytes.
  const std::string more_than_1_mib = octal((1 << 20) + 1, tar::kSize.size);
  const std::string bad_pax = "member 1 of the tar archive has a bad pax header: ";
  return {
      // pax records.
      {"pax record longer than the header", pax("99 path=x\n") + one + end_blocks(), 0,
       bad_pax + "a record's length, 99, does not end it"},
      {"pax record length one short", pax("8 path=x\n") + one + end_blocks(), 0,
       bad_pax + "a record's length, 8, does not end it"},
      {"pax record length zero", pax("0 path=x\n") + one + end_blocks(), 0,
       bad_pax + "a record's length, 0, does not end it"},
      {"pax record without \"=\"", pax("11 pathxyz\n") + one + end_blocks(), 0,
       bad_pax + "a record has no \"key=\""},
      {"pax record without a length", pax("path=x\n") + one + end_blocks(), 0,
       bad_pax + "a record does not begin with its length"},
      {"pax record after a good one, with a sign", pax(record("path", "p") + "+9 a=bcd\n") + one, 0,
       bad_pax + "a record does not begin with its length"},
      {"pax size that is not a number", pax(record("size", "1x")) + one + end_blocks(), 0,
       bad_pax + "\"size=1x\" is not a size"},
      {"pax time that is not a number", pax(record("mtime", "1.2.3")) + one + end_blocks(), 0,
       bad_pax + "\"mtime=1.2.3\" is not a time"},
      {"pax path with a NUL", pax(record("path", std::string("a\0b", 3))) + one + end_blocks(), 0,
       bad_pax + "the record \"path\" holds a NUL"},
      {"pax global header, after a member",
       one + pax("7 a=b\n", tar::kTypePaxGlobal) + one + end_blocks(), 1,
       "member 2 of the tar archive has a bad pax global header: a record's length, 7, does not "
       "end it"},
      // Extension members held in memory.
      {"GNU long name of more than 1 MiB",
       member(TarEntry{"././@LongLink", tar::kTypeGnuLongName, "", 0644, "", more_than_1_mib}), 0,
       "member 1 of the tar archive has a GNU long name of 1048577 bytes; the launcher reads "
       "those of up to 1 MiB"},
      {"pax header of more than 1 MiB",
       one + member(TarEntry{"h", tar::kTypePaxHeader, "", 0644, "", more_than_1_mib}), 1,
       "member 2 of the tar archive has a pax header of 1048577 bytes; the launcher reads those "
       "of up to 1 MiB"},
      // Sizes: any that 63 bits hold; an archive that lacks the data its size says is cut short.
      {"size of 8 GiB in octal, its data missing",
       member(TarEntry{"big", '0', "", 0644, "", "100000000000"}), 1,
       "the tar archive is cut short inside member big"},
      {"pax size of 2^62, its data missing", pax(record("size", "4611686018427387904")) + one, 1,
       "the tar archive is cut short inside member a"},
      {"negative size", member(TarEntry{"neg", '0', "", 0644, "", base256(1, true)}), 0,
       "member neg: its size is negative"},
      // Sparse maps.
      {"sparse map out of order",
       pax(sparse_0_1 + record("GNU.sparse.map", "1000,10,0,10")) +
           member(file("f", std::string(20, 'd'))) + end_blocks(),
       0, "member sp: its sparse map is out of order"},
      {"sparse map overlapping",
       pax(sparse_0_1 + record("GNU.sparse.map", "0,100,50,10")) +
           member(file("f", std::string(110, 'd'))) + end_blocks(),
       0, "member sp: its sparse map is out of order"},
      {"sparse map past the real size",
       pax(sparse_0_1 + record("GNU.sparse.map", "0,10,1995,10")) +
           member(file("f", std::string(20, 'd'))) + end_blocks(),
       0, "member sp: its sparse map runs past the file's size of 2000 bytes"},
      {"sparse map not matching the stored data",
       pax(sparse_0_1 + record("GNU.sparse.map", "0,10")) +
           member(file("f", std::string(20, 'd'))) + end_blocks(),
       0, "member sp: its sparse map holds 10 bytes of data, but the archive stores 20"},
      {"sparse map with an odd count of numbers",
       pax(sparse_0_1 + record("GNU.sparse.map", "0,10,20")) + member(file("f", "")) + end_blocks(),
       0, "member sp: its sparse map has an offset without a size"},
      {"sparse map that is not numbers",
       pax(sparse_0_1 + record("GNU.sparse.map", "0,x")) + member(file("f", "")) + end_blocks(), 0,
       "member sp: its sparse map is not a list of numbers"},
      {"sparse map count not the record's",
       pax(sparse_0_1 + record("GNU.sparse.numblocks", "2") + record("GNU.sparse.map", "0,1")) +
           member(file("f", "x")) + end_blocks(),
       0, "member sp: its sparse map has 1 entries, not the 2 its record says"},
      {"sparse 0.0 size before its offset",
       pax(record("GNU.sparse.size", "9") + record("GNU.sparse.numbytes", "1")) +
           member(file("f", "x")) + end_blocks(),
       0, bad_pax + "\"GNU.sparse.numbytes=1\" is out of order"},
      {"sparse 0.0 offset without its size",
       pax(record("GNU.sparse.size", "9") + record("GNU.sparse.offset", "1")) +
           member(file("f", "")) + end_blocks(),
       0, "member f: its sparse map has an offset without a size"},
      {"sparse file without its size",
       pax(record("GNU.sparse.map", "0,1")) + member(file("f", "x")), 0,
       "member f: a sparse file without a readable size"},
      {"sparse format 2.0",
       pax(record("GNU.sparse.major", "2") + record("GNU.sparse.minor", "0") +
           record("GNU.sparse.realsize", "1")) +
           member(file("f", "x")),
       0, "member f: GNU sparse format 2.0, which the launcher does not read"},
      {"sparse 1.0 map not matching the stored data",
       pax(sparse_1_0_records("sp", 100)) + member(file("f", map_1_0({1, 0, 10}) + "0123456789x")) +
           end_blocks(),
       0, "member sp: its sparse map holds 10 bytes of data, but the archive stores 11"},
      {"sparse 1.0 map that is not numbers",
       pax(sparse_1_0_records("sp", 100)) + member(file("f", map_1_0({1}))) + end_blocks(), 0,
       "member sp: its sparse map is not a list of numbers"},
      {"sparse 1.0 map longer than the data",
       pax(sparse_1_0_records("sp", 100)) +
           member(file(
               "f",
               map_1_0(std::vector<unsigned long long>(100, 1000000)).substr(0, tar::kBlockSize))) +
           end_blocks(),
       0, "member sp: its sparse map runs past its data"},
      {"sparse 1.0 member shorter than a block",
       pax(sparse_1_0_records("sp", 100)) + member(file("f", "1\n")) + end_blocks(), 0,
       "member sp: its sparse map runs past its data"},
      {"old GNU sparse out of order",
       old_sparse("sp", 100, {{50, 1}, {10, 1}}, "ab") + end_blocks(), 0,
       "member sp: its sparse map is out of order"},
      {"old GNU sparse past the real size",
       old_sparse("sp", 100, {{0, 1}, {99, 2}}, "abc") + end_blocks(), 0,
       "member sp: its sparse map runs past the file's size of 100 bytes"},
      {"old GNU sparse not matching, in an extension block",
       old_sparse("sp", 100, {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}}, "abcd") + end_blocks(), 0,
       "member sp: its sparse map holds 5 bytes of data, but the archive stores 4"},
      {"old GNU sparse without GNU's magic",
       old_sparse("sp", 10, {{0, 1}}, "a", /*gnu_magic=*/false) + end_blocks(), 0,
       "member sp: an old GNU sparse file without GNU's header magic"},
      // Where the archive ends.
      {"bad checksum after a member",
       one +
           [] {
             // Changes the name after the header was summed, which puts the stored checksum off by
             // one. Going through member() with a change would sum it again and hide the defect.
             std::string header = untar_test::tar_header(file("b", "y"));
             header[tar::kName.offset] = 'c';
             return header;
           }() +
           end_blocks(),
       1, "member 2 of the tar archive has a bad header checksum"},
      {"empty", "", 0, "the tar archive is empty"},
      {"cut inside a header", one + member(file("b", "y")).substr(0, 100), 1,
       "the tar archive is cut short inside the header of member 2"},
      {"cut inside a member's data", member(file("a", std::string(1000, 'a'))).substr(0, 1000), 1,
       "the tar archive is cut short inside member a"},
      {"cut inside a member's fill", one.substr(0, 600), 1,
       "the tar archive is cut short inside member a"},
      {"cut inside a GNU long name",
       one + member(typed("././@LongLink", tar::kTypeGnuLongName, std::string(700, 'L')))
                 .substr(0, 1000),
       1, "the tar archive is cut short inside the header of member 2"},
      {"cut after a pax header", pax(record("path", "p")), 0,
       "the tar archive is cut short inside the header of member 1"},
      {"cut inside an old GNU sparse header's extension blocks",
       old_sparse("sp", 100, {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}}, "abcde")
           .substr(0, tar::kBlockSize),
       0, "the tar archive is cut short inside member sp"},
      {"cut inside a sparse 1.0 map",
       pax(sparse_1_0_records("sp", 1000)) +
           member(file("f", map_1_0(std::vector<unsigned long long>(100, 1000000))))
               .substr(0, 2 * tar::kBlockSize),
       0, "the tar archive is cut short inside member sp"},
  };
}

TEST(TarReader, BadArchivesStopWithALine) {
  for (const BadCase& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    // Fed as it stands, with no end blocks added: the cases that need them bring their own, and in
    // the cut ones it is the missing end that is tested.
    const ReadResult got = read_archive(c.archive);
    EXPECT_EQ(got.state, TarReader::State::kFailed);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_EQ(got.members.size(), c.want_members);
  }
}

TEST(TarReader, CountsWhatFollowsTheEndBlock) {
  // A header, a data block and one zero block, 1536 bytes, so `end` falls exactly at its size. Of
  // the 703 bytes that follow, the three letters are the ones that are not zero. Neither kind of
  // trailing byte makes the archive fail.
  const std::string archive = member(file("a", "x")) + untar_test::zero_block();
  const ReadResult got = read_archive(archive + std::string(700, '\0') + "abc");
  EXPECT_EQ(got.state, TarReader::State::kEnded);
  EXPECT_EQ(got.end, archive.size());
  EXPECT_EQ(got.after_end, 703u);
  EXPECT_EQ(got.nonzero_after_end, 3u);
}

// ---- Archives of the real tools -----------------------------------------------------------

// What the source tree holds at one path, as lstat and the file's bytes give it.
struct Source {
  ArchiveMember::Kind kind = ArchiveMember::Kind::kOther;
  unsigned mode = 0;
  std::int64_t mtime = 0;
  std::uint32_t mtime_nsec = 0;
  std::string content;
  std::string link;
  // Shared by the names of one file; this is how a hard link in an archive is matched with the
  // member it should point to.
  ino_t inode = 0;
};

// Walks the tree depth first and keys each entry by its path below `root`, such as
// "t/basic/plain", which is also how the tools name their members. lstat does not follow symlinks,
// so a link is recorded as itself. A failed assertion leaves just the current call, so a caller
// that depends on the result should ask HasFatalFailure.
void scan(const std::string& root, const std::string& rel, std::map<std::string, Source>* out) {
  struct stat st {};
  const std::string path = root + "/" + rel;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  Source source;
  source.mode = st.st_mode & 07777;
  source.mtime = st.st_mtim.tv_sec;
  source.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  source.inode = st.st_ino;
  if (S_ISDIR(st.st_mode)) {
    source.kind = ArchiveMember::Kind::kFolder;
    DIR* dir = opendir(path.c_str());
    ASSERT_NE(dir, nullptr);
    // The names are collected and the folder closed before going down, so a deep tree does not
    // hold one open handle per level.
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names)
      scan(root, std::string(rel).append("/").append(name), out);
  } else if (S_ISLNK(st.st_mode)) {
    source.kind = ArchiveMember::Kind::kSymlink;
    char target[4096];
    // readlink puts no NUL after the target, so the returned count gives its length. An error, -1,
    // leaves the link empty, and the comparison with the archive then shows it.
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    source.link.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else {
    source.kind = ArchiveMember::Kind::kFile;
    // Holes read as zeros here, which is the same form in which the sink puts a sparse member
    // together.
    source.content = untar_test::read_file(path);
  }
  (*out)[rel] = source;
}

// Writing at an offset past the end leaves the gap unwritten, and that gap is the hole. The
// assertion also catches a short write.
void write_at(int fd, std::uint64_t offset, const std::string& data) {
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(data.size()));
}

// A file of `size` bytes whose only data are `pieces` (offset, bytes): the rest are holes.
void write_sparse(const std::string& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, data] : pieces) write_at(fd, offset, data);
  // Sets the final size after the pieces are written. It makes the hole behind the last piece, and
  // the whole file when there are no pieces. `size` must reach to the end of the last piece, or
  // this would cut it off.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// Sets access and modification time alike, and for a symlink those of the link itself. Following
// it would change the target's time, or fail for the links here whose targets do not exist.
void set_time(const std::string& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                    {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree the tools pack, below `root`/t: what each format can hold in a subfolder of its own.
//   basic   names of up to 99 bytes, links, modes with set-ID and sticky bits (every format);
//   ustar   names of 100, 101 and 200 bytes that the POSIX prefix can hold;
//   long    names of 108, 207 and 300 bytes, link targets of 101 and 150 bytes, a sparse file;
//   times   modification times before 1970 and after 2242;
//   sparse  files with holes.
// Files and folders get times of whole and half seconds (exact in Python's floats).
void make_source_tree(const std::string& root) {
  const std::string t = root + "/t";
  // The mode is set by chmod because the process's umask takes bits away from the one given to
  // mkdir, and the sticky bit may be ignored there. An assertion in this lambda ends the lambda
  // and not make_source_tree, which is why the tests ask HasFatalFailure afterwards.
  const auto dir = [&](const std::string& rel, mode_t mode) {
    ASSERT_EQ(mkdir((t + "/" + rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod((t + "/" + rel).c_str(), mode), 0) << rel;
  };
  // chmod comes after the write: writing to a file can clear its set-ID bits, and the umask would
  // limit a mode given at creation.
  const auto put_file = [&](const std::string& rel, const std::string& content, mode_t mode) {
    untar_test::write_bytes(t + "/" + rel, content);
    ASSERT_EQ(chmod((t + "/" + rel).c_str(), mode), 0) << rel;
  };
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  dir("basic", 0755);
  put_file("basic/plain", untar_test::random_bytes(1000, 1), 0644);
  put_file("basic/empty", "", 0644);
  put_file("basic/block", untar_test::random_bytes(512, 2), 0600);
  put_file("basic/exec", untar_test::random_bytes(513, 3), 0755);
  put_file("basic/setid", "set-ID", 06755);
  put_file("basic/" + std::string(91, 'p'), "99-byte name", 0644);  // "t/basic/" + 91
  dir("basic/sticky", 01777);
  ASSERT_EQ(symlink("plain", (t + "/basic/link").c_str()), 0);
  ASSERT_EQ(symlink("../basic/plain", (t + "/basic/uplink").c_str()), 0);
  // Two names for one inode. A tool stores the one it meets first as a file and the other as a
  // link to it, and which is first depends on the order it reads the folder in, so the checks do
  // not expect a certain one.
  ASSERT_EQ(link((t + "/basic/plain").c_str(), (t + "/basic/hard").c_str()), 0);

  dir("ustar", 0750);
  put_file("ustar/" + std::string(92, 'a'), "100", 0644);  // "t/ustar/" + 92: 100 bytes
  dir("ustar/" + std::string(40, 'b'), 0755);
  put_file("ustar/" + std::string(40, 'b') + "/" + std::string(52, 'c'), "101", 0644);
  dir("ustar/" + std::string(99, 'd'), 0755);
  put_file("ustar/" + std::string(99, 'd') + "/" + std::string(92, 'e'), "200", 0644);

  dir("long", 0755);
  // The last component alone is longer than the name field, so splitting the path at a slash for
  // the POSIX prefix cannot help; the path needs a long-name extension.
  put_file("long/" + std::string(101, 'i'), "a 101-byte last name", 0644);
  put_file("long/" + std::string(200, 'j'), "207", 0644);
  dir("long/" + std::string(150, 'g'), 0755);
  put_file("long/" + std::string(150, 'g') + "/" + std::string(142, 'h'), "300", 0644);
  // The link field holds 100 bytes, so this is the shortest target that does not fit. It need not
  // exist, as the tools store the text of the link.
  ASSERT_EQ(symlink(std::string(101, 'k').c_str(), (t + "/long/link101").c_str()), 0);
  ASSERT_EQ(symlink(("../long/" + std::string(142, 'k')).c_str(), (t + "/long/link150").c_str()),
            0);
  // Both names of this file are too long for the link field, 108 and 127 bytes, so the second one
  // packed needs an extension for its name and another for its link.
  ASSERT_EQ(link((t + "/long/" + std::string(101, 'i')).c_str(),
                 (t + "/long/" + std::string(120, 'm')).c_str()),
            0);
  // A path of 127 bytes on a file with holes: the long name and the sparse map have to be applied
  // to the same member.
  write_sparse(
      t + "/long/" + std::string(120, 'q'), 150000,
      {{0, untar_test::random_bytes(1000, 4)}, {100000, untar_test::random_bytes(1000, 5)}});

  dir("times", 0755);
  put_file("times/old", "1938", 0644);
  put_file("times/future", "2242", 0644);

  dir("sparse", 0755);
  std::vector<std::pair<std::uint64_t, std::string>> pieces;
  // Thirty pieces of 1000 bytes, one in each 64 KiB and starting 8 KiB into it. That is more than
  // the four entries an old GNU header holds, so those formats need extension blocks. The seeds
  // differ, so pieces that were swapped would be noticed.
  for (unsigned i = 0; i < 30; ++i) {
    pieces.emplace_back(std::uint64_t{i} * 65536 + 8192, untar_test::random_bytes(1000, 10 + i));
  }
  write_sparse(t + "/sparse/holes", 30 * 65536 + 32768, pieces);
  // Ends with data at its last byte, in contrast to the file above, which ends with a hole.
  write_sparse(t + "/sparse/tail", 200000 + 3000, {{200000, untar_test::random_bytes(3000, 6)}});
  write_sparse(t + "/sparse/allhole", 300000, {});

  // Times last, children before their folders.
  std::map<std::string, Source> all;
  // Used here just for the list of paths. The times it reads are replaced below, so the tests scan
  // again once the tree is finished.
  scan(root, "t", &all);
  std::int64_t second = 1600000000;
  // A folder's path is the beginning of its children's paths and sorts before them, so going
  // backwards reaches the children first. Hard links share an inode and get a time twice; the last
  // one set counts for both names.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    second += 1000;
    // Half a second for paths of even length and a quarter for odd ones. Both are sums of powers
    // of two, so they survive a writer that keeps times as floating-point numbers.
    set_time(root + "/" + it->first, second, it->first.size() % 2 == 0 ? 500000000 : 250000000);
  }
  // These two must follow the loop, which has just given the same files ordinary times. A negative
  // time cannot be written in plain octal digits.
  set_time(t + "/times/old", -1000000000, 0);
  set_time(t + "/times/future", 8589934593, 0);  // past 11 octal digits
}

// Which members keep the nanoseconds of their times (in pax records).
enum class Fractions {
  kNone,
  kAll,
  kSome,  // bsdtar: those that have a pax header anyway
};

// One way to make an archive, with what its format can be expected to keep. The last two fields
// tell check_against_source how strict to be.
struct ToolCase {
  const char* name;
  // Looked up before the command runs, so that a tool that is not installed is skipped and not
  // counted as a failure.
  const char* program;
  const char* command;               // "$OUT" the archive, "$PY" Python's writer
  std::vector<const char*> folders;  // below t/
  Fractions fractions;
  bool sparse;  // stores files with holes as sparse files
};

// The script sits in single quotes for the shell and so uses double quotes inside. Its arguments
// are the archive, the name of a tarfile format constant, which getattr turns into the value, and
// then the folders. It ends after "$OUT" so that the text following $PY in a command, such as
// PAX_FORMAT, becomes the second argument.
const char kPythonTar[] =
    "python3 -c 'import sys, tarfile; "
    "t = tarfile.open(sys.argv[1], \"w\", format=getattr(tarfile, sys.argv[2])); "
    "[t.add(p) for p in sys.argv[3:]]; t.close()' \"$OUT\"";

// The folder lists stand before kToolCases because its entries copy them while statics are
// initialised, which goes in order of definition within a source file.
const std::vector<const char*> kBasic = {"basic", "sparse"};
const std::vector<const char*> kUstar = {"basic", "ustar", "sparse"};
const std::vector<const char*> kAll = {"basic", "ustar", "long", "times", "sparse"};

// A row's folders must suit its format: v7 has no prefix for longer paths, and ustar has no room
// for the long names or the times out of octal range. The rest have extensions for these and get
// everything. "-S" makes GNU tar look for holes.
const ToolCase kToolCases[] = {
    {"GNU tar v7", "tar", "tar --format=v7 -cf \"$OUT\"", kBasic, Fractions::kNone, false},
    {"GNU tar ustar", "tar", "tar --format=ustar -cf \"$OUT\"", kUstar, Fractions::kNone, false},
    {"GNU tar oldgnu", "tar", "tar --format=oldgnu -S -cf \"$OUT\"", kAll, Fractions::kNone, true},
    {"GNU tar gnu", "tar", "tar --format=gnu -S -cf \"$OUT\"", kAll, Fractions::kNone, true},
    {"GNU tar gnu, not sparse", "tar", "tar --format=gnu -cf \"$OUT\"", kAll, Fractions::kNone,
     false},
    {"GNU tar posix, sparse 0.0", "tar", "tar --format=posix -S --sparse-version=0.0 -cf \"$OUT\"",
     kAll, Fractions::kAll, true},
    {"GNU tar posix, sparse 0.1", "tar", "tar --format=posix -S --sparse-version=0.1 -cf \"$OUT\"",
     kAll, Fractions::kAll, true},
    {"GNU tar posix, sparse 1.0", "tar", "tar --format=posix -S --sparse-version=1.0 -cf \"$OUT\"",
     kAll, Fractions::kAll, true},
    {"bsdtar default", "bsdtar", "bsdtar -cf \"$OUT\"", kAll, Fractions::kSome, true},
    {"bsdtar, not sparse", "bsdtar", "bsdtar --no-read-sparse -cf \"$OUT\"", kAll, Fractions::kSome,
     false},
    {"bsdtar ustar", "bsdtar", "bsdtar --format=ustar -cf \"$OUT\"", kUstar, Fractions::kNone,
     false},
    {"python tarfile pax", "python3", "$PY PAX_FORMAT", kAll, Fractions::kAll, false},
    {"python tarfile gnu", "python3", "$PY GNU_FORMAT", kAll, Fractions::kNone, false},
    {"python tarfile ustar", "python3", "$PY USTAR_FORMAT", kUstar, Fractions::kNone, false},
};

// $PY is replaced here, as text, while $OUT is left for the shell, where the caller sets it. The
// folders come last and are relative, so the command has to run inside the source root.
std::string pack_command(const ToolCase& c) {
  std::string command = c.command;
  const std::string::size_type py = command.find("$PY");
  if (py != std::string::npos) command.replace(py, 3, kPythonTar);
  for (const char* folder : c.folders) command += std::string(" t/") + folder;
  return command;
}

// The path a member stands for in the source tree.
std::string source_path(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Folders are stored as "t/basic/" by some writers, while the source map has "t/basic". A name
  // of a single slash is left alone and does not become empty.
  return name;
}

// Checks every member that `got` holds against the source tree: each path once, its kind, mode,
// time, size, bytes (data and holes), link target, and a hard link's earlier member.
void check_against_source(const ToolCase& c, const std::map<std::string, Source>& source,
                          const ReadResult& got) {
  std::map<std::string, Source> want;
  for (const auto& [path, entry] : source) {
    for (const char* folder : c.folders) {
      const std::string top = std::string("t/") + folder;
      // Takes the folder itself and what lies below it. The slash in the second test keeps out a
      // neighbour whose name merely begins the same way. "t" is not included, since the tools are
      // given its subfolders.
      if (path == top || path.rfind(top + "/", 0) == 0) want[path] = entry;
    }
  }
  // Points into `got.members`, which does not change during the check. It serves three purposes:
  // finding duplicates, looking up the file behind a hard link, and showing at the end which paths
  // are missing.
  std::map<std::string, const Got*> seen;
  for (const Got& member : got.members) {
    const std::string path = source_path(member.name);
    SCOPED_TRACE(member.name);
    const auto it = want.find(path);
    if (it == want.end()) {
      ADD_FAILURE() << "not in the source tree";
      continue;
    }
    EXPECT_TRUE(seen.emplace(path, &member).second) << "twice";
    const Source& s = it->second;
    EXPECT_TRUE(member.ended);
    EXPECT_EQ(member.mode, s.mode);
    EXPECT_EQ(member.mtime, s.mtime);
    if (c.fractions == Fractions::kSome) {
      // Either the fraction was dropped, or it must be exactly the source's; a rounded or shifted
      // one fails.
      EXPECT_TRUE(member.mtime_nsec == 0 || member.mtime_nsec == s.mtime_nsec) << member.mtime_nsec;
    } else {
      EXPECT_EQ(member.mtime_nsec, c.fractions == Fractions::kAll ? s.mtime_nsec : 0u);
    }
    // Handled apart because lstat sees a plain file with content here, whereas the archive has a
    // link of size 0; the comparisons of kind, size and bytes below would not fit. Its mode and
    // time have been checked above.
    if (member.kind == ArchiveMember::Kind::kHardLink) {
      // The second name of a file: its link names an earlier member of the same inode.
      EXPECT_EQ(s.kind, ArchiveMember::Kind::kFile);
      const auto earlier = seen.find(source_path(member.link));
      ASSERT_NE(earlier, seen.end()) << "links to " << member.link;
      // The member itself is already in `seen`, so a link to its own name would be found; asking
      // for a file rejects that, and also a link to another link.
      EXPECT_EQ(earlier->second->kind, ArchiveMember::Kind::kFile);
      // The paths in `seen` were all found in `want` before, so the subscript finds an entry and
      // does not add one.
      EXPECT_EQ(want[earlier->first].inode, s.inode);
      continue;
    }
    EXPECT_EQ(member.kind, s.kind);
    EXPECT_EQ(member.link, s.link);
    if (s.kind == ArchiveMember::Kind::kFile) {
      EXPECT_EQ(member.size, s.content.size());
      EXPECT_EQ(untar_test::file_entry(member.content), untar_test::file_entry(s.content));
      const bool has_data_and_holes = path == "t/sparse/holes" || path == "t/sparse/tail" ||
                                      path == "t/long/" + std::string(120, 'q');
      // Checks that holes arrived as holes. The bytes compared above would be equal even if the
      // map had been ignored by the tool and the zeros stored.
      if (c.sparse && has_data_and_holes) {
        EXPECT_TRUE(member.sparse);
        EXPECT_GT(member.holes, 0);
      }
      if (!c.sparse) {
        EXPECT_FALSE(member.sparse);
      }
    }
  }
  for (const auto& [path, entry] : want) EXPECT_EQ(seen.count(path), 1u) << "missing " << path;
}

// The offsets where members begin (their first extension member), and of the end block.
std::set<std::uint64_t> boundaries(const ReadResult& whole) {
  // `whole.end` lies behind the first zero block, so one block less is where that block starts.
  // This needs an archive that has an end block. Offset 0 is usually the first member's as well,
  // which a set holds once.
  std::set<std::uint64_t> at = {0, whole.end - tar::kBlockSize};
  for (const Got& member : whole.members) at.insert(member.offset);
  return at;
}

TEST(TarReader, ArchivesOfTheRealTools) {
  TempDir src;
  TempDir out;
  make_source_tree(src.path());
  if (HasFatalFailure()) return;
  std::map<std::string, Source> source;
  // The tree is scanned again after its times are set; this is the state the tools pack.
  scan(src.path(), "t", &source);
  std::string missing;
  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(c.name);
    if (!untar_test::have_program(c.program)) {
      // Noted and reported at the end, so the tools that are there still get tested before the
      // test is marked as skipped.
      missing += std::string(" ") + c.name;
      continue;
    }
    const std::string archive_path = out / "a.tar";
    ASSERT_EQ(
        untar_test::run(
            {"sh", "-c", "cd " + src.path() + " && OUT=" + archive_path + " && " + pack_command(c)},
            out / "pack.log"),
        0)
        << untar_test::read_file(out / "pack.log");
    const std::string archive = untar_test::read_file(archive_path);
    const ReadResult whole = read_archive(archive);
    ASSERT_EQ(whole.state, TarReader::State::kEnded) << whole.error;
    // The bytes are compared with the source once, on the archive fed whole; the runs in pieces
    // need just agree with this result.
    check_against_source(c, source, whole);

    // The same members whatever pieces the bytes come in.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{511}, std::size_t{513}, std::size_t{4096 + 7}}) {
      // None of these sizes divides evenly into blocks, apart from single bytes, which stop at
      // every position. 511 and 513 shift by one byte per piece against the blocks, and 4103 is
      // eight blocks and seven bytes, so headers, maps and records get split at changing places.
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const ReadResult pieces = read_archive(archive, piece);
      EXPECT_EQ(pieces.state, TarReader::State::kEnded) << pieces.error;
      EXPECT_EQ(summaries(pieces.members), summaries(whole.members));
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

// An archive cut at every block boundary: no crash, the members before the cut as in the whole
// archive, a boundary exactly where a member or the end block begins, and after Finish a line
// for every cut before the end block.
TEST(TarReader, CutAtEveryBlock) {
  TempDir src;
  TempDir out;
  make_source_tree(src.path());
  if (HasFatalFailure()) return;
  // These pack "t" as a whole. Between them they use a map at the start of the data, one in the
  // header with extension blocks, and one in pax records, so cuts fall inside all three.
  const char* const commands[] = {
      "tar --format=posix -S --sparse-version=1.0 -cf \"$OUT\" t",
      "tar --format=gnu -S -cf \"$OUT\" t",
      "tar --format=posix -S --sparse-version=0.0 -cf \"$OUT\" t",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string archive_path = out / "a.tar";
    ASSERT_EQ(untar_test::run(
                  {"sh", "-c", "cd " + src.path() + " && OUT=" + archive_path + " && " + command},
                  out / "pack.log"),
              0)
        << untar_test::read_file(out / "pack.log");
    const std::string archive = untar_test::read_file(archive_path);
    const ReadResult whole = read_archive(archive);
    ASSERT_EQ(whole.state, TarReader::State::kEnded) << whole.error;
    const std::set<std::uint64_t> members_begin = boundaries(whole);
    std::vector<std::string> all;
    // Without the data, because the sink below does not keep any and its summaries have to read
    // the same.
    for (const Got& got : whole.members) all.push_back(summary(got, /*with_data=*/false));
    const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
    // Starts with nothing fed and stops before `whole.end`, so the last cut is right before the
    // end block. The archive is read from its beginning for each cut, and counting the bytes
    // without keeping them saves filling memory with file content each time.
    for (std::size_t cut = 0; cut < whole.end; cut += tar::kBlockSize) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      RecordingSink sink(/*keep_content=*/false);
      TarReader reader(&sink);
      reader.Feed(data, cut);
      // A missing rest is no error while more may come, and even at a boundary the reader does not
      // take the archive as ended by itself. Finish decides that.
      EXPECT_EQ(reader.state(), TarReader::State::kReading);
      // Cut where a member begins, the archive ends there, as GNU tar takes it; anywhere else
      // it is cut short.
      const bool at_member = members_begin.count(cut) == 1;
      EXPECT_EQ(reader.AtMemberBoundary(), at_member);
      // Offset 0 is a boundary, but an archive of no bytes is empty and fails.
      const bool ends = at_member && cut > 0;
      EXPECT_EQ(reader.Finish(), ends ? TarReader::State::kEnded : TarReader::State::kFailed);
      EXPECT_EQ(reader.error().empty(), ends);
      // Every member handed on is the whole archive's, the last maybe unfinished.
      ASSERT_LE(sink.members.size(), all.size());
      for (std::size_t i = 0; i < sink.members.size(); ++i) {
        // A member with another behind it must have ended, or the sink would have reported it; for
        // the last one the sink's own mark is asked.
        const bool finished = i + 1 < sink.members.size() || sink.members[i].ended;
        if (finished) {
          EXPECT_EQ(summary(sink.members[i]), all[i]);
        }
      }
    }
  }
}

}  // namespace
