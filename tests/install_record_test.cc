// install_record_test.cc -- the install record's format, written and read back, and the content
// hash it keeps.
// SPDX-License-Identifier: MIT
#include "install_record/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"
#include "install_record/content_hash.h"

namespace {

// Builds install records in memory, turns them into text and parses that text back, then does the
// same through real files in a bundle folder, and checks the hashes that such records carry.
// Records in the tests are put together from the items made here, whose fixed times make the
// expected text predictable. Parsing fills a caller's record and an error string, so the tests
// check the return code first and the filled values after it. The hash tests compare one-go
// results with results fed in portions.
RecordedEntry entry(RecordedType type, const std::string& path, const std::string& content = "",
                    std::string target = "") {
  RecordedEntry e;
  e.type = type;
  e.path = path;
  // The modes are octal. A link gets 0777, the mode Linux reports for symbolic links, and what is
  // neither file nor link gets 0755.
  e.mode = type == RecordedType::kFile ? 0644 : (type == RecordedType::kLink ? 0777 : 0755);
  e.mtime = 1704403200;
  e.mtime_nsec = 123456789;
  // Only a file carries a size and a hash. Folders and links keep the defaults, which the text
  // form shows as "-" in the hash field.
  if (type == RecordedType::kFile) {
    e.size = content.size();
    e.hash = hash_of(content);
  }
  e.target = std::move(target);
  return e;
}

// Pieces are left out of this comparison, so a test that sets them must compare them itself, as
// the round-trip test does.
bool same(const RecordedEntry& a, const RecordedEntry& b) {
  return a.type == b.type && a.path == b.path && a.mode == b.mode && a.size == b.size &&
         a.mtime == b.mtime && a.mtime_nsec == b.mtime_nsec && a.hash == b.hash &&
         a.target == b.target;
}

// A scratch folder, removed at the end.
struct Scratch {
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/install_record_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~Scratch() { static_cast<void>(std::system(("rm -rf '" + path + "'").c_str())); }
  std::string path;
};

// The ASSERT macros return from the function they stand in, so this helper has to return void. A
// failure here ends the helper but not the test that called it.
void write_text(const std::string& path, const std::string& text) {
  // O_TRUNC lets a second call replace a longer text completely. The open follows a link at the
  // path, so a caller that wants a plain file there must remove the link first.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

}  // namespace

// Every kind of item, with names that hold what a line must not (tabs, line ends, backslashes,
// control bytes) and names in other scripts, comes back as it was written.
TEST(InstallRecord, ReadsBackWhatItWrote) {
  InstallRecord record;
  record.entries = {
      entry(RecordedType::kFolder, "corvexiaclientsos"),
      entry(RecordedType::kFile, "corvexiaclientsos/README", "read me\n"),
      entry(RecordedType::kFile, "corvexiaclientsos/empty"),
      entry(RecordedType::kFile, "corvexiaclientsos/tab\there/new\nline/cr\rback\\slash\x01\x7f"),
      entry(RecordedType::kFile,
            "corvexiaclientsos/\xD0\xBF\xD0\xBB\xD0\xB0\xD0\xB3\xD0\xB8\xD0\xBD"
            "/\xE6\x8F\x92\xE4\xBB\xB6.so",
            "plug-in"),
      entry(RecordedType::kLink, "corvexiaclientsos/lib/libfoo.so", "", "libfoo.so.1"),
      entry(RecordedType::kLink, "corvexiaclientsos/odd link", "", "a\tb\\c"),
      entry(RecordedType::kFolder, "beside the bundle"),
  };
  record.entries[2].mtime = -5;  // before the epoch
  record.entries[2].mtime_nsec = 0;
  RecordedOutside copy;
  copy.role = OutsideRole::kDesktopCopy;
  copy.path = "/home/u/Desktop/corvexia.desktop";
  // The size is independent of the hashed text below, which has 16 bytes: the format carries both
  // values and does not check one against the other.
  copy.size = 549;
  copy.hash = hash_of("[Desktop Entry]\n");
  RecordedOutside menu = copy;
  menu.role = OutsideRole::kMenuEntry;
  menu.path = "/home/u/.local/share/applications/corvexia\n.desktop";
  record.outside = {copy, menu};
  record.made_folders = {"/home/u/.local", "/home/u/.local/share/applications\tnew"};
  record.has_key = true;
  // The cast keeps the low eight bits, so the bytes vary and also pass 127: i = 4 gives 148, and i
  // = 7 would give 259, stored as 3.
  for (std::size_t i = 0; i < kHashKeySize; ++i)
    record.key.bytes[i] = static_cast<unsigned char>(i * 37);
  // Pieces belong to a file, and item 3 is one. The parser refuses a piece line that follows a
  // folder.
  record.entries[3].pieces = {{hash_of("one"), 0}, {hash_of("two"), 786432}};

  const std::string text = format_install_record(record);
  InstallRecord read;
  std::string error;
  ASSERT_EQ(parse_install_record(text, &read, &error), 0) << error;
  ASSERT_EQ(read.entries.size(), record.entries.size());
  for (std::size_t i = 0; i < record.entries.size(); ++i) {
    SCOPED_TRACE(record.entries[i].path);
    EXPECT_TRUE(same(read.entries[i], record.entries[i]));
    // The count is asserted before the loop so that the index below stays inside both lists.
    ASSERT_EQ(read.entries[i].pieces.size(), record.entries[i].pieces.size());
    for (std::size_t j = 0; j < record.entries[i].pieces.size(); ++j) {
      EXPECT_EQ(read.entries[i].pieces[j].hash, record.entries[i].pieces[j].hash);
      EXPECT_EQ(read.entries[i].pieces[j].offset, record.entries[i].pieces[j].offset);
    }
  }
  ASSERT_TRUE(read.has_key);
  EXPECT_EQ(key_text(read.key), key_text(record.key));
  ASSERT_EQ(read.outside.size(), 2u);
  EXPECT_EQ(read.outside[1].role, OutsideRole::kMenuEntry);
  EXPECT_EQ(read.outside[1].path, menu.path);
  EXPECT_EQ(read.outside[1].hash, menu.hash);
  EXPECT_EQ(read.made_folders, record.made_folders);
  // One line an item, whatever the names hold.
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  // The first 2 are the signature and the key, the second 2 are the pieces of item 3. With 8
  // entries, 2 outside items and 2 made folders that gives 16 lines. A raw line end let through
  // from a name would raise the count.
  EXPECT_EQ(lines,
            2 + record.entries.size() + 2 + record.outside.size() + record.made_folders.size());
  EXPECT_EQ(text.substr(0, text.find('\n')), kRecordSignature);
  // Pins the exact text: tab-separated fields, an octal mode with a leading zero, the 8 bytes of
  // the content, nanoseconds as nine digits, and no target field for a file.
  EXPECT_EQ(format_record_entry(record.entries[1]), "entry\tfile\t0644\t8\t1704403200.123456789\t" +
                                                        hash_text(hash_of("read me\n")) +
                                                        "\tcorvexiaclientsos/README\n");
}

// Each defect is refused with the line that holds it; what a later addition to the format may
// hold (lines of another kind, comments, blank lines) is passed over.
TEST(InstallRecord, RefusesADamagedRecordNamingTheLine) {
  const std::string head = std::string(kRecordSignature) + "\n";
  const std::string hash = hash_text(hash_of("x"));
  const std::string good = "entry\tfile\t0644\t1\t0.000000000\t" + hash + "\ta/x\n";
  // A key is written as two hex digits a byte, so this row of a's has the right length and is
  // valid.
  const std::string key = "key\t" + std::string(2 * kHashKeySize, 'a') + "\n";
  const std::string piece = "piece\t" + hash + "\t0\n";
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;  // "" when it reads
    std::size_t want_entries;
  } cases[] = {
      {"good", head + good, "", 1},
      {"comments, blank lines and later kinds",
       head + "# note\n\n" + "installed-by\tx.run\n" + good, "", 1},
      {"empty", "", "empty", 0},
      {"another version", "corvexia-install-record 2\n" + good,
       "line 1: not an install record of this version", 0},
      {"cut short", head + good.substr(0, good.size() - 1), "line 2: cut short", 0},
      {"bad mode", head + "entry\tfile\t0999\t1\t0.000000000\t" + hash + "\ta/x\n",
       "line 2: bad mode 0999", 0},
      {"bad time", head + "entry\tfile\t0644\t1\t0.5\t" + hash + "\ta/x\n", "line 2: bad time 0.5",
       0},
      {"bad hash", head + "entry\tfile\t0644\t1\t0.000000000\tzz\ta/x\n", "line 2: bad hash zz", 0},
      {"a folder with a hash", head + "entry\tfolder\t0755\t0\t0.000000000\t" + hash + "\ta\n",
       "line 2: bad hash " + hash, 0},
      {"unknown type", head + "entry\tpipe\t0644\t0\t0.000000000\t-\ta\n",
       "line 2: unknown type pipe", 0},
      {"unknown escape", head + "entry\tfolder\t0755\t0\t0.000000000\t-\ta\\q\n",
       "line 2: bad path", 0},
      {"escape cut short", head + "entry\tfolder\t0755\t0\t0.000000000\t-\ta\\x4\n",
       "line 2: bad path", 0},
      {"a file with a target", head + "entry\tfile\t0644\t1\t0.000000000\t" + hash + "\ta\tb\n",
       "line 2: only a link has a target", 0},
      {"a relative outside path",
       head + "outside\tmenu-entry\t1\t" + hash + "\tDesktop/corvexia.desktop\n",
       "line 2: bad path", 0},
      {"a relative folder made", head + "made\t.local\n", "line 2: bad path", 0},
      {"a folder made with two paths", head + "made\t/a\t/b\n", "line 2: a folder made has 1 field",
       0},
      {"a key and pieces", head + key + good + piece + piece, "", 1},
      {"a short key", head + "key\t0123\n" + good, "line 2: bad key", 0},
      {"two keys", head + key + key + good, "line 3: bad key", 0},
      {"a piece before any entry", head + piece + good, "line 2: a piece that follows no file", 0},
      {"a piece after a folder", head + "entry\tfolder\t0755\t0\t0.000000000\t-\ta\n" + piece,
       "line 3: a piece that follows no file", 0},
      {"a piece without its offset", head + good + "piece\t" + hash + "\n",
       "line 3: a piece has 2 fields", 0},
      {"a piece at a bad offset", head + good + "piece\t" + hash + "\t-1\n",
       "line 3: bad offset -1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps entries parsed in one from being counted in the next.
    InstallRecord record;
    std::string error;
    const int rc = parse_install_record(c.text, &record, &error);
    EXPECT_EQ(rc, c.want_error.empty() ? 0 : -1);
    EXPECT_EQ(error, c.want_error);
    if (rc == 0) {
      EXPECT_EQ(record.entries.size(), c.want_entries);
    }
  }
}

// The record of a bundle folder is found in the launcher's folder, and only there: none is no
// error, a link in its place is never followed.
TEST(InstallRecord, ReadsTheRecordOfABundleFolder) {
  Scratch scratch;
  const std::string bundle = scratch.path + "/corvexiaclientsos";
  ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
  InstallRecord record;
  std::string error;
  // The return value has three meanings: 1 for a record read, 0 for none there, and -1 for one
  // that cannot be accepted.
  EXPECT_EQ(read_install_record(bundle, &record, &error), 0) << "no record yet";

  ASSERT_EQ(mkdir((bundle + "/" + kLauncherFolder).c_str(), 0755), 0);
  InstallRecord written;
  written.entries = {entry(RecordedType::kFile, "corvexiaclientsos/README", "read me\n")};
  // The link's target holds a well-formed record, so the refusal below can only come from the link
  // itself and not from its content.
  write_text(scratch.path + "/elsewhere", format_install_record(written));
  ASSERT_EQ(symlink((scratch.path + "/elsewhere").c_str(), (bundle + "/" + kRecordFile).c_str()),
            0);
  EXPECT_EQ(read_install_record(bundle, &record, &error), -1) << "a link is no record";
  // Without this the next write would go through the link into the other file and leave the link
  // in place.
  ASSERT_EQ(unlink((bundle + "/" + kRecordFile).c_str()), 0);

  write_text(bundle + "/" + kRecordFile, format_install_record(written));
  ASSERT_EQ(read_install_record(bundle, &record, &error), 1) << error;
  ASSERT_EQ(record.entries.size(), 1u);
  EXPECT_TRUE(same(record.entries[0], written.entries[0]));

  // The desktop step adds what it wrote outside; the entries stay.
  RecordedOutside menu;
  menu.role = OutsideRole::kMenuEntry;
  menu.path = "/home/u/.local/share/applications/corvexia.desktop";
  menu.size = 3;
  menu.hash = hash_of("abc");
  ASSERT_EQ(update_record_outside(bundle, {menu}, {"/home/u/.local/share/applications"}), 0);
  ASSERT_EQ(read_install_record(bundle, &record, &error), 1) << error;
  // The same record object has now been read into twice. One entry, not two, shows that a read
  // replaces what the object held and that the update kept the entry in the file.
  EXPECT_EQ(record.entries.size(), 1u);
  ASSERT_EQ(record.outside.size(), 1u);
  EXPECT_EQ(record.outside[0].path, menu.path);
  EXPECT_EQ(record.made_folders, std::vector<std::string>{"/home/u/.local/share/applications"});

  write_text(bundle + "/" + kRecordFile, "garbage\n");
  EXPECT_EQ(read_install_record(bundle, &record, &error), -1);
  // Reading from a bundle puts the record file's name before the parser's own message.
  EXPECT_EQ(error, std::string(kRecordFile) + ": line 1: not an install record of this version");
}

// The hash of a content does not depend on how it is cut into pieces, holes count as the zeros
// they stand for, and a file hashes as its bytes do.
TEST(ContentHash, DependsOnTheContentAlone) {
  std::string data;
  // The i / 251 term keeps the bytes from repeating every 256: i = 0 gives 0, while i = 256 gives
  // 1793, stored as 1.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 251);
  const ContentHash whole = hash_of(data);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{63}, std::size_t{4096}, std::size_t{65537}}) {
    SCOPED_TRACE(piece);
    ContentHasher hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last portion is usually short: with 4096 bytes at a time, 73 full portions leave 992
      // bytes.
      hasher.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(hasher.Digest(), whole);
  }
  EXPECT_NE(hash_of(data.substr(1)), whole);
  // The length matters too: a single zero byte must not hash like no content at all.
  EXPECT_NE(hash_of(""), hash_of(std::string(1, '\0')));

  ContentHasher holes;
  holes.Update("ab", 2);
  // Gives the hasher a run of zeros by its length alone, between ordinary bytes, so the result
  // must equal that of the 10003 bytes written out.
  holes.UpdateZeros(10000);
  holes.Update("c", 1);
  EXPECT_EQ(holes.Digest(), hash_of("ab" + std::string(10000, '\0') + "c"));

  ContentHash parsed;
  ASSERT_EQ(parse_hash_text(hash_text(whole), &parsed), 0);
  EXPECT_EQ(parsed, whole);
  EXPECT_EQ(parse_hash_text("0123", &parsed), -1);

  Scratch scratch;
  write_text(scratch.path + "/f", data);
  const int fd = open((scratch.path + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ContentHash of_file;
  EXPECT_EQ(hash_file(fd, &of_file), 0);
  close(fd);
  EXPECT_EQ(of_file, whole);
}

// A keyed hash is the same in one go and as the bytes come, and differs under another key: a
// payload's author, who knows no bundle's key, cannot make a member match one it does not repeat.
TEST(ContentHash, KeyedHashDependsOnTheKey) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 13 + i / 97);
  HashKey key;
  ASSERT_EQ(make_hash_key(&key), 0);
  HashKey other;
  ASSERT_EQ(make_hash_key(&other), 0);
  // Two calls must give different keys, otherwise the comparison under another key below would
  // prove nothing.
  EXPECT_NE(key_text(key), key_text(other));
  const KeyedHasher keyed(key);
  const ContentHash whole = keyed.Of(data.data(), data.size());
  KeyedHasher running(key);
  for (std::size_t at = 0; at < data.size(); at += 4099) {
    // The explicit type is needed because 4099 is an int and the other argument a std::size_t.
    // After 24 full portions, 1624 bytes remain.
    running.Update(data.data() + at, std::min<std::size_t>(4099, data.size() - at));
  }
  EXPECT_EQ(running.Digest(), whole);
  EXPECT_NE(KeyedHasher(other).Of(data.data(), data.size()), whole);
  EXPECT_NE(whole, hash_of(data));

  HashKey parsed;
  ASSERT_EQ(parse_key_text(key_text(key), &parsed), 0);
  EXPECT_EQ(key_text(parsed), key_text(key));
  EXPECT_EQ(key_text(parsed).size(), 2 * kHashKeySize);
  // The length is right here, so it is the letter g, which is no hex digit, that gets the text
  // refused.
  EXPECT_EQ(parse_key_text(std::string(2 * kHashKeySize, 'g'), &parsed), -1);
}
