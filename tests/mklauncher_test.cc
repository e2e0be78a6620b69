// mklauncher_test.cc -- the packaging tool, run as a process: packing, refusals, verify, list.
// SPDX-License-Identifier: MIT
#include <elf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"
#include "fileio/file_io.h"
#include "packaging/elf_image.h"
#include "packaging/tar_writer.h"
#include "tests/launcher_files.h"
#include "untar/tar_format.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "./corvexiaclientsos/";
constexpr std::size_t kGzipTrailerSize = 8;  // CRC-32, then the length
constexpr std::size_t kGzipHeaderSize = 10;

// Names in a folder, to see that a failed run left nothing behind.
std::vector<std::string> list_folder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}
// Deterministic text that compresses about as well as prose: several compression blocks' worth.
std::string filler_text(std::size_t size) {
  std::string text;
  unsigned state = 12345;
  static const char* const kWords[] = {"launcher", "bundle", "payload", "record",  "desktop",
                                       "folder",   "entry",  "client",  "archive", "icon"};
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += kWords[(state >> 16) % 10];
    text += (state >> 8) % 7 == 0 ? ".\n" : " ";
    text += std::to_string((state >> 4) % 1000);
    text += ' ';
  }
  text.resize(size);
  return text;
}

// Every path below `dir`, relative to it, "." first for the folder itself; links not followed.
std::vector<std::string> list_paths(const std::string& dir) {
  std::vector<std::string> paths = {"."};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().lexically_relative(dir).string());
  }
  if (ec) ADD_FAILURE() << "cannot read the tree " << dir << ": " << ec.message();
  return paths;
}

// Relative path -> "<dir>", "-> <target>" for a symbolic link, or the file's bytes, for
// everything below `dir`; links not followed.
std::map<std::string, std::string> read_tree_with_links(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const std::string& path : list_paths(dir)) {
    const std::string full = std::string(dir).append("/").append(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(full, ec);
    if (fs::is_symlink(status)) {
      tree[path] = "-> " + fs::read_symlink(full, ec).string();
    } else if (fs::is_directory(status)) {
      tree[path] = "<dir>";
    } else {
      tree[path] = read_file(full);
    }
  }
  return tree;
}

// The payload of the launcher file `launcher` as a file of its own, `launcher` + ".tgz".
std::string payload_file(const std::string& launcher) {
  std::string tgz = launcher + ".tgz";
  write_file(tgz, payload_of(launcher));
  return tgz;
}

// `line` without its first `fields` fields (runs of non-blanks) and the blanks after them.
std::string without_fields(const std::string& line, int fields) {
  std::string::size_type at = 0;
  for (int i = 0; i < fields; ++i) {
    at = line.find_first_not_of(' ', at);
    at = line.find(' ', at);
    if (at == std::string::npos) return std::string();
  }
  at = line.find_first_not_of(' ', at);
  return at == std::string::npos ? std::string() : line.substr(at);
}

// How each tar reader lists the archive `tgz`: one line a member, its name, followed by
// " -> <target>" for a symbolic link or hard link. The readers' own listings say "link to" for a
// hard link.
struct TarReader {
  const char* name;
  std::vector<std::string> list;     // the command, the archive appended
  int fields_before_name;            // in each line of its verbose listing
  std::vector<std::string> extract;  // the command, the archive and the folder appended
};
const TarReader kTarReaders[] = {
    {"GNU tar", {"/bin/tar", "-tvzf"}, 5, {"/bin/tar", "-xzf", "$ARCHIVE", "-C", "$DIR"}},
    {"bsdtar",
     {"/usr/bin/bsdtar", "-tvf"},
     8,
     {"/usr/bin/bsdtar", "-xf", "$ARCHIVE", "-C", "$DIR"}},
    {"Python tarfile",
     {"/usr/bin/python3", "-c",
      "import sys, tarfile\n"
      "for m in tarfile.open(sys.argv[1]):\n"
      "  print('-', m.name + ('/' if m.isdir() else '') +\n"
      "        (' -> ' + m.linkname if m.issym() or m.islnk() else ''))\n"},
     1,
     {"/usr/bin/python3", "-c",
      "import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])", "$ARCHIVE",
      "$DIR"}},
};

std::vector<std::string> tar_listing(const TarReader& reader, const std::string& tgz) {
  std::vector<std::string> argv = reader.list;
  argv.push_back(tgz);
  const ProcessResult listed = run_process(argv, tool_environment());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::vector<std::string> names;
  for (const std::string& line : lines_of(listed.out)) {
    std::string name = without_fields(line, reader.fields_before_name);
    const std::string::size_type hard = name.find(" link to ");
    if (hard != std::string::npos) name.replace(hard, 9, " -> ");
    names.push_back(name);
  }
  return names;
}

// Expects each tar reader to unpack the archive `tgz` into exactly the bundle folder `bundle`:
// the same folders, files and links.
void expect_every_tar_unpacks(const std::string& tgz, const std::string& bundle,
                              const std::string& work) {
  const std::map<std::string, std::string> want = read_tree_with_links(bundle);
  for (const TarReader& reader : kTarReaders) {
    SCOPED_TRACE(reader.name);
    const std::string out = work + "/unpacked by " + reader.name;
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> argv = reader.extract;
    std::replace(argv.begin(), argv.end(), std::string("$ARCHIVE"), tgz);
    std::replace(argv.begin(), argv.end(), std::string("$DIR"), out);
    const ProcessResult unpacked = run_process(argv, tool_environment());
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(read_tree_with_links(out + "/corvexiaclientsos"), want);
  }
}

// A member as Python's tarfile reads it.
struct ReadMember {
  std::string type;  // the type flag: "0", "5", "2", "1"
  long long mtime = 0;
  std::string pax;   // the keys of the pax records it came with, sorted, comma-separated
  std::string name;  // without kPrefix; a folder's ends in "/"
  std::string link;
  // "<type> <name>", then " -> <link>" for a link.
  std::string line() const { return type + " " + name + (link.empty() ? "" : " -> " + link); }
};

std::vector<ReadMember> python_members(const std::string& tgz) {
  const ProcessResult listed =
      run_process({"/usr/bin/python3", "-c",
                   "import sys, tarfile\n"
                   "t = tarfile.open(sys.argv[1])\n"
                   "for m in t:\n"
                   "  own = set(m.pax_headers) - set(t.pax_headers)  # the archive's global ones\n"
                   "  print(m.type.decode(), m.mtime, ','.join(sorted(own)),\n"
                   "        m.name + ('/' if m.isdir() else ''), m.linkname, sep='\\t')\n",
                   tgz},
                  tool_environment());
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<ReadMember> members;
  for (const std::string& line : lines_of(listed.out)) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (std::string::size_type tab; (tab = line.find('\t', start)) != std::string::npos;
         start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() != 5) {
      ADD_FAILURE() << "cannot read the line " << line;
      continue;
    }
    ReadMember member;
    member.type = fields[0];
    member.mtime = std::strtoll(fields[1].c_str(), nullptr, 10);
    member.pax = fields[2];
    member.name = fields[3].compare(0, std::strlen(kPrefix), kPrefix) == 0
                      ? fields[3].substr(std::strlen(kPrefix))
                      : fields[3];
    member.link = fields[4];
    members.push_back(member);
  }
  return members;
}

std::vector<std::string> member_lines(const std::vector<ReadMember>& members) {
  std::vector<std::string> lines;
  lines.reserve(members.size());
  for (const ReadMember& member : members) lines.push_back(member.line());
  return lines;
}

// Sets the modification time of `path` itself (a link's own, not its target's) to `seconds`.
void set_mtime(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "cannot set the time of " << path << ": " << std::strerror(errno);
  }
}

// The bare image with the header of its section ".tgzfile" changed by `change`.
std::string image_with_record_section(const std::function<void(Elf64_Shdr*)>& change) {
  std::string image = read_file(LAUNCHER_IMAGE);
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  Elf64_Shdr names;
  std::memcpy(&names, image.data() + header.e_shoff + header.e_shstrndx * sizeof names,
              sizeof names);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const std::size_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    Elf64_Shdr section;
    std::memcpy(&section, image.data() + at, sizeof section);
    if (std::strcmp(image.data() + names.sh_offset + section.sh_name, ".tgzfile") == 0) {
      change(&section);
      std::memcpy(image.data() + at, &section, sizeof section);
      return image;
    }
  }
  ADD_FAILURE() << "the image has no section .tgzfile";
  return image;
}

// Members are public: the refusal table's set-up functions reach them.
// The ELF file `elf` with its header naming the machine `machine` (e_machine) instead: a
// program or an image "for" that machine, as far as the packer, which reads only the header,
// can tell.
std::string for_machine(std::string elf, std::uint16_t machine) {
  elf[offsetof(Elf64_Ehdr, e_machine)] = static_cast<char>(machine & 0xff);
  elf[offsetof(Elf64_Ehdr, e_machine) + 1] = static_cast<char>(machine >> 8);
  return elf;
}

class MklauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    bundle_ = dir_ / "bundle";
    out_dir_ = dir_ / "out";
    output_ = out_dir_ + "/app.run";
    make_small_bundle(bundle_);
    fs::create_directories(out_dir_);
  }

  static ProcessResult Pack(const std::string& bundle, const std::string& output,
                            const std::vector<std::string>& options = {},
                            const std::vector<std::string>& env = {},
                            const std::string& image = LAUNCHER_IMAGE) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {image, bundle, output});
    return run_mklauncher(args, env);
  }

  TempDir dir_;
  std::string bundle_;
  std::string out_dir_;
  std::string output_;
};

TEST_F(MklauncherTest, PacksTheBundleIntoALauncherFileThatGnuTarReads) {
  // SOURCE_DATE_EPOCH=0 takes every time back to 0, for the listing below.
  const ProcessResult packed = Pack(bundle_, output_, {}, {"SOURCE_DATE_EPOCH=0"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "");
  EXPECT_EQ(packed.err, "");  // no progress line: standard error is not a terminal
  EXPECT_EQ(list_folder(out_dir_), std::vector<std::string>{"app.run"});

  struct stat info;
  ASSERT_EQ(::stat(output_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // The image comes first, unchanged but for the record, which holds the payload's size.
  const std::string image = read_file(LAUNCHER_IMAGE);
  const std::string file = read_file(output_);
  const std::string payload = payload_of(output_);
  ASSERT_EQ(file.size(), image.size() + payload.size());
  UniqueFd image_fd(::open(LAUNCHER_IMAGE, O_RDONLY | O_CLOEXEC));
  ElfImageLayout layout;
  std::string reason;
  ASSERT_EQ(read_elf_image_layout(image_fd.get(), image.size(), &layout, &reason), 0) << reason;
  unsigned char record[kRecordSize];
  encode_record(payload.size(), record);
  std::string expected_image = image;
  expected_image.replace(layout.record_offset, kRecordSize, reinterpret_cast<char*>(record),
                         kRecordSize);
  EXPECT_TRUE(file.compare(0, image.size(), expected_image) == 0);

  // Blocked gzip members without name or time, each header giving its member's length.
  const auto members = blocked_members(payload);
  ASSERT_FALSE(members.empty());
  for (const auto& [offset, length] : members) {
    EXPECT_EQ(payload.substr(offset, 8), std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00", 8));
  }
  EXPECT_EQ(members.back().first + members.back().second, payload.size());

  // GNU tar unpacks the payload into exactly the bundle.
  write_file(dir_ / "payload.tgz", payload);
  fs::create_directories(dir_ / "unpacked");
  const ProcessResult untar = run_process(
      {"/bin/tar", "-xzf", dir_ / "payload.tgz", "-C", dir_ / "unpacked"}, tool_environment());
  ASSERT_EQ(untar.status, 0) << untar.err;
  EXPECT_EQ(read_tree(dir_ / "unpacked/corvexiaclientsos"), read_tree(bundle_));

  // Owner 0/0 without names, time 0 (clamped), folders 0775, the bundle folder first.
  const ProcessResult listing =
      run_process({"/bin/tar", "-tvzf", dir_ / "payload.tgz", "--full-time"}, tool_environment());
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::vector<std::string> lines = lines_of(listing.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "drwxrwxr-x 0/0               0 1970-01-01 00:00:00 ./corvexiaclientsos/");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" 0/0 "), std::string::npos);
    EXPECT_NE(line.find(" 1970-01-01 00:00:00 "), std::string::npos);
    if (line[0] == 'd') {
      EXPECT_EQ(line.compare(0, 10, "drwxrwxr-x"), 0);
    }
  }
}

TEST_F(MklauncherTest, TheSameBundleGivesTheSameBytes) {
  // Large enough for many compression blocks, so that the threads have work to share.
  const std::string big = filler_text(3 * 1024 * 1024 + 123);
  write_file(bundle_ + "/res/big.txt", big);

  // A second copy, made in another order and with other permissions; its times are the
  // original's, which the archive carries.
  const std::string copy = dir_ / "copy";
  write_file(copy + "/res/big.txt", big, 0600);
  fs::create_directories(copy + "/log");
  const std::map<std::string, std::string> tree = read_tree(bundle_);
  for (const auto& [path, data] : tree) {
    if (data == "<dir>" || path == "res/big.txt") continue;
    const bool executable = path.compare(0, 4, "bin/") == 0;
    write_file((fs::path(copy) / path).string(), data, executable ? 0700 : 0600);
  }
  for (const std::string& path : list_paths(bundle_)) {
    struct stat info;
    ASSERT_EQ(::stat((bundle_ + "/" + path).c_str(), &info), 0);
    const timespec times[2] = {info.st_mtim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, std::string(copy).append("/").append(path).c_str(), times, 0),
              0);
  }

  struct Run {
    const char* name;
    std::string bundle;
    std::vector<std::string> options;
  };
  const Run runs[] = {
      {"first run", bundle_, {}},
      {"second run", bundle_, {}},
      {"one thread", bundle_, {"-j1"}},
      {"three threads", bundle_, {"--jobs=3"}},
      {"copy made otherwise", copy, {"-j", "2"}},
  };
  std::string first;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string output = out_dir_ + "/" + run.name + ".run";
    const ProcessResult packed = Pack(run.bundle, output, run.options);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string bytes = read_file(output);
    if (first.empty()) {
      first = bytes;
      const ProcessResult verified = run_mklauncher({"verify", output});
      EXPECT_EQ(verified.status, 0) << verified.err;
    } else {
      EXPECT_TRUE(bytes == first) << "the launcher files differ";
    }
  }

  // SOURCE_DATE_EPOCH clamps the times of every member, all made after it, and only those.
  const std::string stamped = out_dir_ + "/stamped.run";
  const ProcessResult packed = Pack(bundle_, stamped, {}, {"SOURCE_DATE_EPOCH=1700000000"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  write_file(dir_ / "stamped.tgz", payload_of(stamped));
  const ProcessResult listing = run_process(
      {"/bin/tar", "-tvzf", dir_ / "stamped.tgz", "--full-time"}, {"PATH=/usr/bin:/bin", "TZ=UTC"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const std::string& line : lines_of(listing.out)) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" 2023-11-14 22:13:20 "), std::string::npos);
  }
}

// Names and link targets of more than 100 bytes go in pax headers; GNU tar, bsdtar and Python's
// tarfile all list and unpack them as they are in the bundle.
TEST_F(MklauncherTest, LongNamesAndLinkTargetsReadTheSameInEveryTar) {
  enum class Kind { kFile, kFolder, kSymlink, kHardLink };
  struct Case {
    const char* name;
    Kind kind;
    std::string path;      // below the bundle folder (a folder's made with the files below it)
    std::string link;      // a symbolic link's target; the hard link's other name, below the folder
    std::string want_pax;  // the pax records the member comes with
  };
  const std::string c255(255, 'c');
  const std::string p100(100, 'p');
  const std::string q100(100, 'q');
  const std::string deep = p100 + "/" + q100 + "/" + std::string(78, 'r');
  // Four folders of 200 bytes: with the prefix, 824 bytes before the file's own name.
  std::string d800;
  for (char c = 'e'; c < 'i'; ++c) d800 += std::string(200, c) + "/";
  const Case cases[] = {
      {"name of 100 bytes", Kind::kFile, std::string(80, 'a'), "", ""},
      {"name of 101 bytes", Kind::kFile, std::string(81, 'b'), "", "path"},
      {"component of 255 bytes", Kind::kFile, "res/" + c255, "", "path"},
      {"path of 300 bytes", Kind::kFile, deep, "", "path"},
      // "999 path=<989 bytes>\n"; one byte more takes a fourth digit: "1001 path=...".
      {"path whose record has 999 bytes", Kind::kFile, d800 + std::string(165, 'x'), "", "path"},
      {"path whose record has 1001 bytes", Kind::kFile, d800 + std::string(166, 'y'), "", "path"},
      {"folder name of 121 bytes", Kind::kFolder, p100 + "/", "", "path"},
      {"link target of 100 bytes", Kind::kSymlink, "links/t100", "../" + std::string(97, 't'), ""},
      {"link target of 262 bytes", Kind::kSymlink, "links/to-long", "../res/" + c255, "linkpath"},
      {"long link name and target", Kind::kSymlink, p100 + "/" + q100 + "/" + std::string(78, 'l'),
       "../" + q100 + "/" + std::string(78, 'r'), "linkpath,path"},
      // After its other name in archive order, which it then names.
      {"hard link to a long name", Kind::kHardLink, "res/zz-hard", "res/" + c255, "linkpath"},
  };
  for (const Case& c : cases) {
    const std::string path = bundle_ + "/" + c.path;
    if (c.kind == Kind::kFile) write_file(path, std::string("data of ") + c.name + "\n");
    if (c.kind == Kind::kSymlink || c.kind == Kind::kHardLink) {
      fs::create_directories(fs::path(path).parent_path());
    }
    if (c.kind == Kind::kSymlink) fs::create_symlink(c.link, path);
  }
  for (const Case& c : cases) {  // the files they name exist now
    if (c.kind == Kind::kHardLink)
      fs::create_hard_link(bundle_ + "/" + c.link, bundle_ + "/" + c.path);
  }
  ASSERT_EQ(std::strlen(kPrefix) + deep.size(), 300u);

  const ProcessResult packed = Pack(bundle_, output_);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string tgz = payload_file(output_);
  std::vector<std::vector<std::string>> listings;
  for (const TarReader& reader : kTarReaders) listings.push_back(tar_listing(reader, tgz));
  const std::vector<ReadMember> members = python_members(tgz);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = kPrefix + c.path;
    if (c.kind == Kind::kSymlink) want += " -> " + c.link;
    if (c.kind == Kind::kHardLink) want += std::string(" -> ") + kPrefix + c.link;
    for (std::size_t i = 0; i < listings.size(); ++i) {
      SCOPED_TRACE(kTarReaders[i].name);
      EXPECT_NE(std::find(listings[i].begin(), listings[i].end(), want), listings[i].end());
    }
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const ReadMember& m) { return m.name == c.path; });
    ASSERT_NE(member, members.end());
    EXPECT_EQ(member->pax, c.want_pax);
  }
  expect_every_tar_unpacks(tgz, bundle_, dir_.path());
}

// Short names keep the plain ustar header: the archive after its room header is, byte for byte,
// what Python's tarfile writes in the ustar format for the same members, but for the device
// numbers of members that
// are no devices (Python leaves them empty; GNU tar and the packer write zeros) and the checksum
// that counts them.
TEST_F(MklauncherTest, ShortNamesGetPlainUstarHeaders) {
  fs::create_symlink("../README", bundle_ + "/res/readme");
  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  const ProcessResult rewritten = run_process(
      {"/usr/bin/python3", "-c",
       "import gzip, io, sys, tarfile\n"
       "ours = bytearray(gzip.open(sys.argv[1]).read())\n"
       "out = io.BytesIO()\n"
       "offsets = []\n"
       "with tarfile.open(sys.argv[1]) as t, tarfile.open(fileobj=out, mode='w',\n"
       "                                                 format=tarfile.USTAR_FORMAT) as w:\n"
       "  for m in t:\n"
       "    offsets.append(m.offset)\n"
       "    m.pax_headers = {}  # the room records of the global header that begins ours\n"
       "    w.addfile(m, t.extractfile(m) if m.isfile() else None)\n"
       "ours = ours[offsets[0]:]\n"
       "offsets = [at - offsets[0] for at in offsets]\n"
       "theirs = bytearray(out.getvalue()[:len(ours)])\n"
       "for at in offsets:\n"
       "  for start, end in ((" +
           std::to_string(tar::kChecksum.offset) + ", " + std::to_string(tar::kChecksum.end()) +
           "), (" + std::to_string(tar::kDevMajor.offset) + ", " +
           std::to_string(tar::kDevMinor.end()) +
           ")):\n"
           "    ours[at + start:at + end] = theirs[at + start:at + end] = bytes(end - start)\n"
           "print(ours == theirs, len(offsets))\n",
       payload_file(output_)},
      tool_environment());
  ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  EXPECT_EQ(rewritten.out, "True " + std::to_string(small_bundle_entries().size() + 1) + "\n");
}

// A symbolic link whose target stays inside the bundle folder is kept; another is refused with
// one line, or with --dereference packed as what it leads to. GNU tar unpacks the result.
TEST_F(MklauncherTest, LinksInsideAreKeptOthersRefusedOrFollowed) {
  const std::string outside = dir_ / "outside";
  write_file(outside + "/file.txt", "outside file\n");
  write_file(outside + "/client", "#!/bin/sh\necho outside client\n", 0755);
  write_file(outside + "/lib/libx.so.1", "library\n");
  fs::create_symlink("libx.so.1", outside + "/lib/libx.so");
  fs::create_symlink("../file.txt", outside + "/lib/up");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path below the bundle, target
    std::vector<std::string> options;
    std::string want_refusal;  // the line after "mklauncher: "; empty: packed
    // Unpacked path below the bundle folder -> "-> <target>" for a link, "<dir>", or the bytes.
    std::map<std::string, std::string> want_unpacked;
  };
  const std::string instead = "; --dereference packs what it leads to instead";
  const Case cases[] = {
      {"link to a file beside it",
       {{"res/skin/current.skin", "skin.skin"}},
       {},
       "",
       {{"res/skin/current.skin", "-> skin.skin"}}},
      {"link up to a file",
       {{"res/readme", "../README"}},
       {},
       "",
       {{"res/readme", "-> ../README"}}},
      {"link to a folder", {{"current", "res"}}, {}, "", {{"current", "-> res"}}},
      {"link through another link",
       {{"current", "res/skin"}, {"skin", "./current/../skin/skin.skin"}},
       {},
       "",
       {{"current", "-> res/skin"}, {"skin", "-> ./current/../skin/skin.skin"}}},
      {"dangling link inside", {{"res/later", "not-yet"}}, {}, "", {{"res/later", "-> not-yet"}}},
      {"absolute link",
       {{"res/hosts", "/etc/hosts"}},
       {},
       "cannot pack " + bundle_ + "/res/hosts: its link target /etc/hosts is absolute" + instead,
       {}},
      {"link out of the bundle folder",
       {{"res/out", "../../outside/file.txt"}},
       {},
       "cannot pack " + bundle_ +
           "/res/out: its link target ../../outside/file.txt leads out of the bundle folder" +
           instead,
       {}},
      // Taken word by word, "here/.." would be the bundle folder; through the link it is its
      // parent, as on disk and in the launch.
      {"link out through another link",
       {{"here", "."}, {"res/esc", "../here/../README"}},
       {},
       "cannot pack " + bundle_ +
           "/res/esc: its link target ../here/../README leads out of the bundle folder" + instead,
       {}},
      {"links through each other",
       {{"a", "b/x"}, {"b", "a/x"}},
       {},
       "cannot pack " + bundle_ + "/a: its link target b/x goes through more than 40 links" +
           instead,
       {}},
      {"absolute link, followed",
       {{"res/hosts", outside + "/file.txt"}},
       {"-L"},
       "",
       {{"res/hosts", "outside file\n"}}},
      // Inside the folder it leads to, a link that stays there is kept; one that leaves it is
      // followed too.
      {"link to a folder out of the bundle, followed",
       {{"lib", outside + "/lib"}},
       {"--dereference"},
       "",
       {{"lib", "<dir>"},
        {"lib/libx.so", "-> libx.so.1"},
        {"lib/libx.so.1", "library\n"},
        {"lib/up", "outside file\n"}}},
      {"link inside, with --dereference",
       {{"current", "res"}},
       {"-L"},
       "",
       {{"current", "-> res"}}},
      {"link to the bundle folder, followed",
       {{"res/loop", "../../bundle"}},
       {"-L"},
       "cannot pack " + bundle_ + "/res/loop: it leads to a folder that holds it, endlessly",
       {}},
      {"dangling absolute link, followed",
       {{"res/gone", "/nonexistent/gone"}},
       {"-L"},
       "cannot follow the link " + bundle_ +
           "/res/gone to /nonexistent/gone: No such file or directory",
       {}},
      {"client as a link out of the bundle, followed",
       {{"bin/corvexiaclientsos", outside + "/client"}},
       {"-L"},
       "",
       {{"bin/corvexiaclientsos", "#!/bin/sh\necho outside client\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    fs::remove_all(out_dir_);
    make_small_bundle(bundle_);
    fs::create_directories(out_dir_);
    for (const auto& [path, target] : c.links) {
      fs::remove(bundle_ + "/" + path);
      fs::create_symlink(target, bundle_ + "/" + path);
    }
    const ProcessResult packed = Pack(bundle_, output_, c.options);
    if (!c.want_refusal.empty()) {
      EXPECT_EQ(packed.status, 1);
      EXPECT_EQ(packed.err, "mklauncher: " + c.want_refusal + "\n");
      EXPECT_TRUE(list_folder(out_dir_).empty()) << "left behind in the output folder";
      continue;
    }
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string unpacked = dir_ / "unpacked";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    const ProcessResult untar = run_process(
        {"/bin/tar", "-xzf", payload_file(output_), "-C", unpacked}, tool_environment());
    ASSERT_EQ(untar.status, 0) << untar.err;
    const std::map<std::string, std::string> tree =
        read_tree_with_links(unpacked + "/corvexiaclientsos");
    for (const auto& [path, want] : c.want_unpacked) {
      const auto found = tree.find(path);
      ASSERT_NE(found, tree.end()) << path;
      EXPECT_EQ(found->second, want) << path;
    }
  }
}

// A file with several names in the bundle is packed once; its other names are hard links to the
// first in archive order, which every tar unpacks as one file. The files the launcher relies on
// always carry their data.
TEST_F(MklauncherTest, FilesWithSeveralNamesArePackedOnce) {
  fs::create_hard_link(bundle_ + "/README", bundle_ + "/res/readme-again");
  write_file(bundle_ + "/a/x", "one file, three names\n");
  fs::create_directories(bundle_ + "/b");
  fs::create_directories(bundle_ + "/c");
  fs::create_hard_link(bundle_ + "/c/../a/x", bundle_ + "/c/x");
  fs::create_hard_link(bundle_ + "/a/x", bundle_ + "/b/x");
  fs::remove(bundle_ + "/bin/corvexiaclient_desktop");
  fs::create_hard_link(bundle_ + "/bin/corvexiaclientsos", bundle_ + "/bin/corvexiaclient_desktop");
  write_file(dir_ / "elsewhere", "its other name is not in the bundle\n");
  fs::create_hard_link(dir_ / "elsewhere", bundle_ + "/res/shared");

  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  const std::string tgz = payload_file(output_);
  const std::vector<std::string> lines = member_lines(python_members(tgz));
  const std::string first = kPrefix;
  const std::vector<std::string> wanted = {
      "0 README",
      "1 res/readme-again -> " + first + "README",
      "0 a/x",
      "1 b/x -> " + first + "a/x",
      "1 c/x -> " + first + "a/x",
      "0 bin/corvexiaclient_desktop",
      "0 bin/corvexiaclientsos",
      "0 res/shared",
  };
  for (const std::string& want : wanted) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  expect_every_tar_unpacks(tgz, bundle_, dir_.path());
  const std::string unpacked = dir_ / "unpacked by GNU tar/corvexiaclientsos";
  EXPECT_TRUE(fs::equivalent(unpacked + "/README", unpacked + "/res/readme-again"));
  EXPECT_TRUE(fs::equivalent(unpacked + "/a/x", unpacked + "/c/x"));
  EXPECT_FALSE(fs::equivalent(unpacked + "/bin/corvexiaclientsos",
                              unpacked + "/bin/corvexiaclient_desktop"));
}

// Each member keeps its own modification time, in whole seconds; SOURCE_DATE_EPOCH takes the
// later ones back to it.
TEST_F(MklauncherTest, MembersKeepTheirTimesUpToSourceDateEpoch) {
  constexpr std::time_t kEpoch = 1700000000;
  struct Case {
    const char* name;
    std::string path;  // below the bundle folder, "." for the folder itself
    std::time_t time;
    long long want;          // without SOURCE_DATE_EPOCH
    long long want_clamped;  // with SOURCE_DATE_EPOCH=kEpoch
  };
  const Case cases[] = {
      {"older file", "README", 1234567890, 1234567890, 1234567890},
      {"file touched to the future", "res/skin/skin.skin", 4102444800, 4102444800, kEpoch},
      {"file just after the epoch", "bin/corvexiaclientsos", kEpoch + 1, kEpoch + 1, kEpoch},
      {"folder", "log", 1500000000, 1500000000, 1500000000},
      {"link", "res/readme", 1600000000, 1600000000, 1600000000},
      {"bundle folder", ".", 1800000000, 1800000000, kEpoch},
      {"file from before 1970", "res/old", -100, 0, 0},
  };
  write_file(bundle_ + "/res/old", "old\n");
  fs::create_symlink("../README", bundle_ + "/res/readme");
  for (const Case& c : cases) set_mtime(bundle_ + "/" + c.path, c.time);

  for (const bool clamped : {false, true}) {
    SCOPED_TRACE(clamped ? "SOURCE_DATE_EPOCH set" : "SOURCE_DATE_EPOCH unset");
    const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=" + std::to_string(kEpoch)};
    const ProcessResult packed =
        Pack(bundle_, output_, {}, clamped ? env : std::vector<std::string>{});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::vector<ReadMember> members = python_members(payload_file(output_));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = c.path == "." ? "" : c.path + (c.path == "log" ? "/" : "");
      const auto member = std::find_if(members.begin(), members.end(),
                                       [&](const ReadMember& m) { return m.name == name; });
      ASSERT_NE(member, members.end());
      EXPECT_EQ(member->mtime, clamped ? c.want_clamped : c.want);
    }
  }
}

// An output that would change what is packed is refused before anything is written: one inside
// the bundle folder or a folder packed with it, the image, or a file of the bundle under another
// name.
TEST_F(MklauncherTest, RefusesAnOutputThatWouldChangeWhatItPacks) {
  const std::string image = dir_ / "image";
  write_file(image, read_file(LAUNCHER_IMAGE), 0755);
  fs::create_directories(dir_ / "sub");
  fs::create_directory_symlink(bundle_, dir_ / "via");
  fs::create_hard_link(image, out_dir_ + "/image-again.run");
  fs::create_hard_link(bundle_ + "/README", out_dir_ + "/readme.run");
  // A bundle whose lib/ is a folder elsewhere, packed with --dereference.
  const std::string linked = dir_ / "linked";
  make_small_bundle(linked);
  write_file(dir_ / "libs/libx.so", "library\n");
  fs::create_directory_symlink(dir_ / "libs", linked + "/lib");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the line after "mklauncher: cannot write "
  };
  const std::string inside = ": it lies inside the bundle folder ";
  const Case cases[] = {
      {"a file of the bundle",
       {bundle_, bundle_ + "/README"},
       bundle_ + "/README" + inside + bundle_},
      {"the client",
       {bundle_, bundle_ + "/bin/corvexiaclientsos"},
       bundle_ + "/bin/corvexiaclientsos" + inside + bundle_},
      {"a new file in the bundle folder",
       {bundle_, bundle_ + "/out.run"},
       bundle_ + "/out.run" + inside + bundle_},
      {"the bundle folder",
       {LAUNCHER_IMAGE, bundle_, bundle_},
       bundle_ + ": it is the bundle folder"},
      {"inside, through a link to the bundle folder",
       {bundle_, dir_ / "via/out.run"},
       dir_ / "via/out.run" + inside + bundle_},
      {"inside, the bundle named through a link",
       {dir_ / "via", bundle_ + "/log/out.run"},
       bundle_ + "/log/out.run" + inside + dir_ / "via"},
      {"the image", {image, bundle_, image}, image + ": it is the image " + image},
      {"the image by another path",
       {image, bundle_, dir_ / "sub/../image"},
       dir_ / "sub/../image: it is the image " + image},
      {"the image under another name",
       {image, bundle_, out_dir_ + "/image-again.run"},
       out_dir_ + "/image-again.run: it is the image " + image},
      {"a file of the bundle under another name",
       {image, bundle_, out_dir_ + "/readme.run"},
       out_dir_ + "/readme.run: it is the same file as " + bundle_ + "/README, which is packed"},
      {"in a folder that a followed link leads to",
       {"-L", image, linked, dir_ / "libs/out.run"},
       dir_ / "libs/out.run: its folder is " + linked + "/lib, which is packed"},
  };
  const std::map<std::string, std::string> before = read_tree_with_links(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult packed = run_mklauncher(c.args);
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.err, "mklauncher: cannot write " + c.want + "\n");
    EXPECT_TRUE(read_tree_with_links(dir_.path()) == before) << "a file changed";
  }
}

// add_launcher_file packs a bundle of scripts without IMAGE or MACHINE: with the image of the
// machine the build runs on.
TEST_F(MklauncherTest, AddLauncherFilePacksABundleOfScripts) {
  if (under_emulator()) GTEST_SKIP() << "the project's tool runs under the emulator only";
  const std::string project = dir_ / "project";
  write_file(project + "/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\n"
             "project(scripts NONE)\n"
             "include(\"" SAMPLE_SOURCE_DIR
             "/../cmake/AddLauncherFile.cmake\")\n"
             "set(CorvexiaLauncher_IMAGES \"\")\n"
             "add_launcher_file(scripts_launcher BUNDLE_DIR \"" +
                 bundle_ + "\" OUTPUT scripts.run MKLAUNCHER \"" MKLAUNCHER "\")\n");
  const std::string build = dir_ / "project-build";
  const ProcessResult configured = run_process(
      {"/usr/bin/env", "cmake", "-S", project, "-B", build, "-G", "Ninja"}, tool_environment());
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  const ProcessResult built =
      run_process({"/usr/bin/env", "cmake", "--build", build}, tool_environment());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  EXPECT_NE(built.out.find("mklauncher: note: " + bundle_ + " holds no ELF program"),
            std::string::npos)
      << built.out;
  const ProcessResult verified = run_mklauncher({"verify", build + "/scripts.run"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find(std::string(": good launcher file: ") + LAUNCHER_MACHINE + " image "),
            std::string::npos)
      << verified.out;
}

// Each refusal: exit status 1, one line on standard error naming the file and the reason, no
// output file and nothing else left in the output's folder.
TEST_F(MklauncherTest, RefusesWhatTheLauncherCannotUse) {
  struct Case {
    const char* name;
    std::function<void(MklauncherTest*)> setup;
    std::string want_file;    // relative to the test folder
    const char* want_reason;  // part of the line after the file
    std::string image = LAUNCHER_IMAGE;
    std::vector<std::string> env = {};
  };
  auto remove = [](const std::string& relative) {
    return [relative](MklauncherTest* t) { fs::remove_all(t->bundle_ + "/" + relative); };
  };
  auto set_template = [](const std::string& text) {
    return [text](MklauncherTest* t) { write_file(t->bundle_ + "/corvexia.desktop", text); };
  };
  std::string no_bin = small_template();
  no_bin.replace(no_bin.find("[PATH_TO_BIN]"), 13, "/usr/bin/true");
  std::string no_icon = small_template();
  no_icon.replace(no_icon.find("[PATH_TO_ICON]"), 14, "icon.png");
  std::string too_long = small_template();
  too_long += "# " + std::string(kMaxTemplateSize + 1 - too_long.size() - 3, '#') + "\n";
  ASSERT_EQ(too_long.size(), 65537u);
  std::string with_zero = small_template();
  with_zero.insert(20, 1, '\0');

  std::vector<Case> cases = {
      {"no template", remove("corvexia.desktop"), "bundle/corvexia.desktop", "no such file"},
      {"no client", remove("bin/corvexiaclientsos"), "bundle/bin/corvexiaclientsos",
       "no such file"},
      {"no companion", remove("bin/corvexiaclient_desktop"), "bundle/bin/corvexiaclient_desktop",
       "no such file"},
      {"no icon", remove("res/icon/corvexia_client.png"), "bundle/res/icon/corvexia_client.png",
       "no such file"},
      {"client is a folder",
       [](MklauncherTest* t) {
         fs::remove(t->bundle_ + "/bin/corvexiaclientsos");
         fs::create_directories(t->bundle_ + "/bin/corvexiaclientsos");
       },
       "bundle/bin/corvexiaclientsos", "a folder where the launcher needs a regular file"},
      {"template without [PATH_TO_BIN]", set_template(no_bin), "bundle/corvexia.desktop",
       "lacks the placeholder [PATH_TO_BIN]"},
      {"template without [PATH_TO_ICON]", set_template(no_icon), "bundle/corvexia.desktop",
       "lacks the placeholder [PATH_TO_ICON]"},
      {"template of 65537 bytes", set_template(too_long), "bundle/corvexia.desktop",
       "65537 bytes, more than the 65536 that the launcher reads"},
      {"template with a zero byte", set_template(with_zero), "bundle/corvexia.desktop",
       "zero byte at offset 20"},
      {"name like the launcher's files in progress",
       [](MklauncherTest* t) { write_file(t->bundle_ + "/res/.corvexia-new-mine", "x"); },
       "bundle/res/.corvexia-new-mine", "names beginning with .corvexia-new- are the launcher's"},
      {"folder named like the launcher's files in progress",
       [](MklauncherTest* t) {
         fs::create_directories(t->bundle_ + "/.corvexia-new-0123456789abcdef");
       },
       "bundle/.corvexia-new-0123456789abcdef", "are the launcher's own"},
      {"the launcher's own folder",
       [](MklauncherTest* t) { write_file(t->bundle_ + "/.corvexia-launcher/installed", "x"); },
       "bundle/.corvexia-launcher", "the launcher keeps its record of the installed bundle"},
      {"client is a symbolic link",
       [](MklauncherTest* t) {
         fs::remove(t->bundle_ + "/bin/corvexiaclientsos");
         fs::create_symlink("corvexiaclient_desktop", t->bundle_ + "/bin/corvexiaclientsos");
       },
       "bundle/bin/corvexiaclientsos", "a symbolic link where the launcher needs a regular file"},
      {"template is a symbolic link",
       [](MklauncherTest* t) {
         fs::rename(t->bundle_ + "/corvexia.desktop", t->bundle_ + "/res/template");
         fs::create_symlink("res/template", t->bundle_ + "/corvexia.desktop");
       },
       "bundle/corvexia.desktop", "a symbolic link where the launcher needs a regular file"},
      {"FIFO",
       [](MklauncherTest* t) { ASSERT_EQ(::mkfifo((t->bundle_ + "/log/pipe").c_str(), 0644), 0); },
       "bundle/log/pipe", "a FIFO"},
      {"socket",
       [](MklauncherTest* t) {
         const std::string path = t->bundle_ + "/log/sock";
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       "bundle/log/sock", "a socket"},
      {"bundle folder missing", remove(""), "bundle", "No such file or directory"},
      {"bundle is a file",
       [](MklauncherTest* t) {
         fs::remove_all(t->bundle_);
         write_file(t->bundle_, "x");
       },
       "bundle", "Not a directory"},
      {"image missing", nullptr, "no-image", "cannot open image", "", {}},
      {"image not ELF",
       [](MklauncherTest* t) { write_file(t->dir_ / "text", "#!/bin/sh\n"); },
       "text",
       "not an ELF file",
       "",
       {}},
      {"image for a machine that no launcher is made for",
       [](MklauncherTest* t) {
         write_file(t->dir_ / "image", for_machine(read_file(LAUNCHER_IMAGE), EM_RISCV));
       },
       "image",
       "not an ELF64 little-endian x86-64 or aarch64 file",
       "",
       {}},
      {"image without .tgzfile",
       [](MklauncherTest* t) {
         std::string image = read_file(LAUNCHER_IMAGE);
         const std::string name(".tgzfile\0", 9);
         for (auto at = image.find(name); at != std::string::npos; at = image.find(name, at)) {
           image[at + 7] = 'x';
         }
         write_file(t->dir_ / "image", image);
       },
       "image",
       "the image has no section .tgzfile",
       "",
       {}},
      {"image with a 16-byte .tgzfile",
       [](MklauncherTest* t) {
         write_file(t->dir_ / "image",
                    image_with_record_section([](Elf64_Shdr* s) { s->sh_size = 16; }));
       },
       "image",
       "not 8 bytes of allocated, writable data",
       "",
       {}},
      {"image with a read-only .tgzfile",
       [](MklauncherTest* t) {
         write_file(t->dir_ / "image",
                    image_with_record_section([](Elf64_Shdr* s) { s->sh_flags &= ~SHF_WRITE; }));
       },
       "image",
       "not 8 bytes of allocated, writable data",
       "",
       {}},
      {"image with the record set",
       [](MklauncherTest* t) {
         const ProcessResult packed = Pack(t->bundle_, t->dir_ / "image");
         ASSERT_EQ(packed.status, 0) << packed.err;
       },
       "image",
       "its record is set already",
       "",
       {}},
      {"image with bytes after its end",
       [](MklauncherTest* t) { write_file(t->dir_ / "image", read_file(LAUNCHER_IMAGE) + "junk"); },
       "image",
       "4 bytes follow the end of the image",
       "",
       {}},
      {"SOURCE_DATE_EPOCH not a number",
       nullptr,
       "",
       "cannot use SOURCE_DATE_EPOCH=soon",
       LAUNCHER_IMAGE,
       {"SOURCE_DATE_EPOCH=soon"}},
  };
  for (Case& c : cases) {
    if (c.image.empty()) c.image = dir_ / c.want_file;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    fs::remove_all(out_dir_);
    fs::remove(dir_ / "image");
    make_small_bundle(bundle_);
    fs::create_directories(out_dir_);
    if (c.setup) c.setup(this);
    if (HasFatalFailure()) return;

    const ProcessResult packed = Pack(bundle_, output_, {}, c.env, c.image);
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.out, "");
    const std::vector<std::string> lines = lines_of(packed.err);
    ASSERT_EQ(lines.size(), 1u) << packed.err;
    const std::string& line = lines[0];
    EXPECT_EQ(line.compare(0, 19, "mklauncher: cannot "), 0) << line;
    if (!c.want_file.empty()) {
      EXPECT_NE(line.find(dir_ / c.want_file + ":"), std::string::npos) << line;
    }
    EXPECT_NE(line.find(c.want_reason), std::string::npos) << line;
    EXPECT_TRUE(list_folder(out_dir_).empty()) << "left behind in the output folder";
  }
}

TEST_F(MklauncherTest, RefusesADevice) {
  if (::mknod((bundle_ + "/log/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device file here (" << std::strerror(errno)
                 << "): needs root outside a user namespace";
  }
  const ProcessResult packed = Pack(bundle_, output_);
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.err, "mklauncher: cannot pack " + bundle_ +
                            "/log/null: it is a character device; only folders, regular files "
                            "and symbolic links can be packed\n");
  EXPECT_TRUE(list_folder(out_dir_).empty());
}

TEST_F(MklauncherTest, RefusesAnUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file, whatever its mode";
  write_file(bundle_ + "/res/secret", "x", 0);
  const ProcessResult packed = Pack(bundle_, output_);
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.err, "mklauncher: cannot open " + bundle_ + "/res/secret: Permission denied\n");
  EXPECT_TRUE(list_folder(out_dir_).empty());
}

TEST_F(MklauncherTest, AFailureLeavesAnExistingOutputAsItWas) {
  write_file(output_, "an older launcher file", 0700);
  fs::remove(bundle_ + "/bin/corvexiaclientsos");
  EXPECT_EQ(Pack(bundle_, output_).status, 1);
  EXPECT_EQ(read_file(output_), "an older launcher file");
  EXPECT_EQ(list_folder(out_dir_), std::vector<std::string>{"app.run"});

  // An output that is a folder can't be replaced: the packed file goes, the folder stays.
  fs::create_directories(out_dir_ + "/folder.run/inside");
  make_small_bundle(bundle_);
  const ProcessResult packed = Pack(bundle_, out_dir_ + "/folder.run");
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.err, "mklauncher: cannot write " + out_dir_ + "/folder.run: Is a directory\n");
  EXPECT_EQ(list_folder(out_dir_), (std::vector<std::string>{"app.run", "folder.run"}));
}

TEST_F(MklauncherTest, ReplacesAnExistingOutput) {
  write_file(output_, "an older launcher file", 0600);
  fs::create_symlink("app.run", out_dir_ + "/link.run");
  ASSERT_EQ(Pack(bundle_, out_dir_ + "/link.run").status, 0);
  // The link itself is replaced; the file it named is not written through.
  EXPECT_EQ(read_file(output_), "an older launcher file");
  EXPECT_FALSE(fs::is_symlink(out_dir_ + "/link.run"));
  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  EXPECT_EQ(read_file(output_), read_file(out_dir_ + "/link.run"));
  struct stat info;
  ASSERT_EQ(::stat(output_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// Without an image named, the packer takes the one it was installed with for the machine of the
// bundle's programs: here a relocated install (the tool in bin/, the images where the build
// puts them, one folder a machine), its tool also started through a link from elsewhere. The
// image for the other machine is this build's image with its header naming that machine, and so
// are the programs "for" it: the packer reads only their headers.
TEST_F(MklauncherTest, PicksTheInstalledImageForTheBundlesMachine) {
  const std::string own = LAUNCHER_MACHINE;
  const bool own_is_arm = own == "aarch64";
  const std::string other = own_is_arm ? "x86-64" : "aarch64";
  const std::uint16_t other_machine = own_is_arm ? EM_X86_64 : EM_AARCH64;
  const std::string own_program =
      read_file(std::string(SAMPLE_BUNDLE_DIR) + "/bin/corvexiaclientsos");
  const std::string other_program = for_machine(own_program, other_machine);

  const std::string tool = dir_ / "prefix/bin/mklauncher";
  write_file(tool, read_file(MKLAUNCHER), 0755);
  const std::string images = dir_ / "prefix/bin/" LAUNCHER_IMAGE_DIR_FROM_BIN;
  write_file(images + "/" + own + "/corvexia-launcher-image", read_file(LAUNCHER_IMAGE), 0755);
  const std::string other_image = images + "/" + other + "/corvexia-launcher-image";
  write_file(other_image, for_machine(read_file(LAUNCHER_IMAGE), other_machine), 0755);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(tool, dir_ / "elsewhere/mklauncher");

  // kLibOther: scripts in bin/, and a library for the other machine deeper down.
  enum class Programs { kScripts, kOwn, kOther, kMixed, kLibOther, kLibMixed };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before BUNDLE_DIR OUTPUT
    const char* want_machine;       // the image packed with; nullptr: refused
    std::string want_err;           // the one line of a refusal, or of a note; in part
    Programs programs;
    bool other_installed = true;
    std::string run{};  // the tool to run, when not the one in bin/
  };
  const std::string mismatch =
      "the bundle's programs are for " + own + "; the image is for " + other;
  const Case cases[] = {
      {"programs for this machine", {}, own.c_str(), "", Programs::kOwn},
      {"programs for the other machine", {}, other.c_str(), "", Programs::kOther},
      {"through a link from another folder",
       {},
       other.c_str(),
       "",
       Programs::kOther,
       true,
       dir_ / "elsewhere/mklauncher"},
      {"scripts, and --machine", {"--machine", other}, other.c_str(), "", Programs::kScripts},
      {"scripts, and the machine as uname -m names it",
       {"-m", own_is_arm ? "x86_64" : "arm64"},
       other.c_str(),
       "",
       Programs::kScripts},
      {"scripts only",
       {},
       own.c_str(),
       "mklauncher: note: " + bundle_ + " holds no ELF program; packing with the " + own +
           " image, for the machine mklauncher runs on",
       Programs::kScripts},
      {"a library for the other machine in lib/", {}, other.c_str(), "", Programs::kLibOther},
      {"a program and a library for two machines",
       {},
       nullptr,
       "the bundle's programs are for different machines: bin/corvexiaclient_desktop is for " +
           own + ", lib/plugins/libother.so for " + other,
       Programs::kLibMixed},
      {"--machine other than the programs'",
       {"--machine=" + other},
       nullptr,
       mismatch,
       Programs::kOwn},
      {"an image named for the other machine", {other_image}, nullptr, mismatch, Programs::kOwn},
      {"programs for two machines",
       {},
       nullptr,
       "the bundle's programs are for different machines: bin/corvexiaclient_desktop is for " +
           own + ", bin/corvexiaclientsos for " + other,
       Programs::kMixed},
      {"a machine no launcher is made for",
       {"--machine", "riscv64"},
       nullptr,
       "no launcher image is made for the machine riscv64 (x86-64, aarch64)",
       Programs::kScripts},
      {"no image installed for the programs' machine",
       {},
       nullptr,
       "no launcher image for " + other + " is installed (looked for " +
           fs::path(other_image).lexically_normal().string() + ")",
       Programs::kOther,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    fs::remove_all(out_dir_);
    make_small_bundle(bundle_);
    fs::create_directories(out_dir_);
    const std::string companion = bundle_ + "/bin/corvexiaclient_desktop";
    const std::string client = bundle_ + "/bin/corvexiaclientsos";
    if (c.programs == Programs::kOwn || c.programs == Programs::kMixed) {
      write_file(companion, own_program, 0755);
      write_file(client, c.programs == Programs::kOwn ? own_program : other_program, 0755);
    } else if (c.programs == Programs::kOther) {
      write_file(companion, other_program, 0755);
      write_file(client, other_program, 0755);
    } else if (c.programs == Programs::kLibOther || c.programs == Programs::kLibMixed) {
      write_file(bundle_ + "/lib/plugins/libother.so", other_program, 0644);
      if (c.programs == Programs::kLibMixed) write_file(companion, own_program, 0755);
    }
    if (!c.other_installed) fs::rename(other_image, other_image + ".away");

    std::vector<std::string> argv = {c.run.empty() ? tool : c.run};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {bundle_, output_});
    const ProcessResult packed = run_process(argv, tool_environment());
    if (!c.other_installed) fs::rename(other_image + ".away", other_image);

    if (c.want_machine == nullptr) {
      EXPECT_EQ(packed.status, 1);
      ASSERT_EQ(lines_of(packed.err).size(), 1u) << packed.err;
      EXPECT_NE(packed.err.find(c.want_err), std::string::npos) << packed.err;
      EXPECT_TRUE(list_folder(out_dir_).empty()) << "left behind in the output folder";
      continue;
    }
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, c.want_err.empty() ? "" : c.want_err + "\n");
    const ProcessResult verified = run_mklauncher({"verify", output_});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find(std::string(": good launcher file: ") + c.want_machine + " image "),
              std::string::npos)
        << verified.out;
    // The launcher file is the chosen image, byte for byte, with its record and the payload.
    const std::string image = read_file(images + "/" + c.want_machine + "/corvexia-launcher-image");
    const std::string launcher = read_file(output_);
    ASSERT_GT(launcher.size(), image.size());
    EXPECT_EQ(launcher.compare(0, 16, image, 0, 16), 0);
    EXPECT_EQ(launcher.size(), image.size() + payload_of(output_).size());
  }
}

TEST(MklauncherUsageTest, WrongUsageEndsWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    const char* want_err;  // first line of standard error
  };
  const Case cases[] = {
      {{}, 2, "mklauncher: expected [IMAGE] BUNDLE_DIR OUTPUT"},
      {{"a"}, 2, "mklauncher: expected [IMAGE] BUNDLE_DIR OUTPUT"},
      {{"--machine", "aarch64", "a", "b", "c"},
       2,
       "mklauncher: --machine picks an installed image: give it or IMAGE, not both"},
      {{"a", "b", "-m"}, 2, "mklauncher: --machine needs a machine"},
      {{"--level=0", "a", "b", "c"}, 2, "mklauncher: the compression level must be 1 to 9"},
      {{"-l", "10", "a", "b", "c"}, 2, "mklauncher: the compression level must be 1 to 9"},
      {{"--level"}, 2, "mklauncher: the compression level must be 1 to 9"},
      {{"-j0", "a", "b", "c"}, 2, "mklauncher: the number of jobs must be 1 to 64"},
      {{"-b0", "a", "b", "c"}, 2, "mklauncher: the block size must be 1 to 4096 KiB"},
      {{"--block-size=4097", "a", "b", "c"}, 2, "mklauncher: the block size must be 1 to 4096 KiB"},
      {{"--fast", "a", "b", "c"}, 2, "mklauncher: unknown option --fast"},
      {{"verify"}, 2, "mklauncher: verify takes one launcher file"},
      {{"list", "a", "b"}, 2, "mklauncher: list takes one launcher file"},
      {{"--strict", "a", "b", "c"}, 2, "mklauncher: --strict goes with verify only"},
      {{"list", "--strict", "a"}, 2, "mklauncher: --strict goes with verify only"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const ProcessResult run = run_mklauncher(c.args);
    EXPECT_EQ(run.status, c.want_status);
    EXPECT_EQ(lines_of(run.err).at(0), c.want_err);
    EXPECT_NE(run.err.find("usage: mklauncher"), std::string::npos);
  }
  const ProcessResult help = run_mklauncher({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.compare(0, 17, "usage: mklauncher"), 0);
  EXPECT_EQ(help.err, "");
}

TEST_F(MklauncherTest, VerifyAcceptsPackedLaunchers) {
  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  for (const std::string& launcher : {output_, std::string(SAMPLE_LAUNCHER)}) {
    SCOPED_TRACE(launcher);
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_EQ(verified.out.compare(0, launcher.size() + 20, launcher + ": good launcher file"), 0)
        << verified.out;
  }
}

// verify on damaged launcher files: each says what is wrong, on its last line, with status 1.
TEST_F(MklauncherTest, VerifySaysWhatIsWrongWithALauncherFile) {
  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  const std::string good = read_file(output_);
  const std::string payload = payload_of(output_);
  const std::size_t image_size = good.size() - payload.size();

  struct Case {
    const char* name;
    std::function<std::string()> make;  // the launcher file's bytes
    std::vector<std::string> want;      // on standard error, the last of them on the last line
  };
  auto with_payload = [&](const std::string& new_payload,
                          std::optional<std::uint64_t> record = std::nullopt) {
    write_launcher_file(dir_ / "made", LAUNCHER_IMAGE, new_payload, record);
    return read_file(dir_ / "made");
  };
  auto flipped = [&](std::size_t payload_offset) {
    std::string bytes = good;
    bytes[image_size + payload_offset] =
        static_cast<char>(bytes[image_size + payload_offset] ^ 0xff);
    return bytes;
  };
  const Case cases[] = {
      {"record one too large",
       [&] { return with_payload(payload, payload.size() + 1); },
       {"the record says " + std::to_string(payload.size() + 1)}},
      // The launch copies out the last bytes the record says: without the payload's first.
      {"record one too small",
       [&] { return with_payload(payload, payload.size() - 1); },
       {"warning: 1 bytes between the image and the payload are never read",
        "member 1 of the tar archive has a bad header checksum"}},
      {"record 0 (the bare image)", [&] { return read_file(LAUNCHER_IMAGE); }, {"the record is 0"}},
      {"record 0 with a payload", [&] { return with_payload(payload, 0); }, {"the record is 0"}},
      {"payload cut by 100 bytes",
       [&] { return good.substr(0, good.size() - 100); },
       {"the record says"}},
      {"payload cut and the record made to fit",
       [&] { return with_payload(payload.substr(0, payload.size() - 100)); },
       {"the payload is cut short"}},
      {"bytes after the last member",
       [&] { return with_payload(payload + "tail"); },
       {"4 bytes follow the payload's last member"}},
      {"the payload twice",
       [&] { return with_payload(payload + payload); },
       {"bytes follow the payload's last member"}},
      // Without the gzip magic the launch takes the payload for the archive itself.
      {"gzip magic flipped",
       [&] { return flipped(0); },
       {"member 1 of the tar archive has a bad header checksum"}},
      {"deflate data flipped",
       [&] { return flipped(payload.size() / 2); },
       {"the payload is damaged"}},
      {"CRC flipped",
       [&] { return flipped(payload.size() - kGzipTrailerSize); },
       {"fails its CRC check"}},
      {"length flipped", [&] { return flipped(payload.size() - 1); }, {"its trailer says"}},
      // A payload of one gzip member, as tar czf writes it, is checked as zlib reads it.
      {"one member with its CRC flipped",
       [&] {
         std::string member = gzip(make_tar(small_bundle_entries()));
         member[member.size() - kGzipTrailerSize] ^= 0x55;
         return with_payload(member);
       },
       {"incorrect data check"}},
      {"not an ELF file",
       [] { return std::string("#!/bin/sh\necho hello\n"); },
       {"not a launcher file: not an ELF file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = dir_ / "bad.run";
    write_file(launcher, c.make(), 0755);
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, "");
    const std::vector<std::string> lines = lines_of(verified.err);
    ASSERT_EQ(lines.size(), c.want.size()) << verified.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].compare(0, 12 + launcher.size() + 2, "mklauncher: " + launcher + ": "), 0)
          << lines[i];
      EXPECT_NE(lines[i].find(c.want[i]), std::string::npos) << lines[i];
    }
  }
}

// verify on blocked payloads that lie in their headers, are damaged or cut: the launcher refuses
// each (see blocked_gunzip_test.cc), and verify says what is wrong.
TEST_F(MklauncherTest, VerifyRefusesBrokenBlockedPayloads) {
  // Pieces of 1 KiB: the small bundle makes many members.
  const std::string good = blocked_payload(make_tar(small_bundle_entries()), 1024);
  write_launcher_file(dir_ / "good.run", LAUNCHER_IMAGE, good);
  const ProcessResult good_verified = run_mklauncher({"verify", dir_ / "good.run"});
  EXPECT_EQ(good_verified.status, 0) << good_verified.err;
  for (const BrokenBlockedPayload& c : broken_blocked_payloads(good)) {
    SCOPED_TRACE(c.name);
    const std::string launcher = dir_ / "bad.run";
    write_launcher_file(launcher, LAUNCHER_IMAGE, c.payload);
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, 1);
    ASSERT_EQ(lines_of(verified.err).size(), 1u) << verified.err;
    EXPECT_NE(verified.err.find(c.verify_says), std::string::npos) << verified.err;
  }
}

// verify on archives made by hand: what the launch cannot unpack, or what its later steps miss
// in the bundle, is refused with one line; what the launch does but the author probably did not
// mean passes with a warning line each, and --strict refuses it.
TEST_F(MklauncherTest, VerifyJudgesArchivesAsTheLaunchDoes) {
  const std::vector<TarEntry> good = small_bundle_entries();
  auto find = [](std::vector<TarEntry>& entries, const std::string& name) -> TarEntry& {
    for (TarEntry& entry : entries) {
      if (entry.member.name == kPrefix + name) return entry;
    }
    ADD_FAILURE() << "no member " << name;
    return entries.front();
  };
  auto folder = [](const std::string& name, unsigned mode = 0775) {
    TarEntry entry;
    entry.member = TarMember{kPrefix + name, TarKind::kFolder, mode, 0, 0, "", {}};
    return entry;
  };
  auto file = [](const std::string& name, const std::string& data) {
    TarEntry entry;
    entry.member = TarMember{name, TarKind::kFile, 0664, data.size(), 0, "", {}};
    entry.data = data;
    return entry;
  };
  auto plus = [&](std::vector<TarEntry> more) {
    std::vector<TarEntry> entries = good;
    entries.insert(entries.end(), more.begin(), more.end());
    return make_tar(entries);
  };
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the tar archive
    int want_status;
    const char* want;  // the refusal, or the warning; nullptr: nothing on standard error
  };
  const Case cases[] = {
      {"good archive", [&] { return make_tar(good); }, 0, nullptr},
      // The launch fails on these.
      {"member with ..", [&] { return plus({file(kPrefix + std::string("../escape"), "x")}); }, 1,
       "\"..\""},
      {"file where a file was made a folder's name",
       [&] { return plus({file(kPrefix + std::string("README/inside"), "x")}); }, 1,
       "its folder corvexiaclientsos/README is a file"},
      {"folder where a file is", [&] { return plus({folder("README/")}); }, 1,
       "a folder where member ./corvexiaclientsos/README is a file"},
      {"file where a folder is", [&] { return plus({file(kPrefix + std::string("bin"), "x")}); }, 1,
       "a file where member ./corvexiaclientsos/bin/ made a folder"},
      {"no icon",
       [&] {
         std::vector<TarEntry> entries = good;
         entries.erase(std::find_if(entries.begin(), entries.end(), [](const TarEntry& e) {
           return e.member.name == kPrefix + std::string("res/icon/corvexia_client.png");
         }));
         return make_tar(entries);
       },
       1, "the bundle has no res/icon/corvexia_client.png"},
      {"template without placeholders",
       [&] {
         std::vector<TarEntry> entries = good;
         TarEntry& entry = find(entries, "corvexia.desktop");
         entry.data = "[Desktop Entry]\nExec=/bin/true\n";
         entry.member.size = entry.data.size();
         return make_tar(entries);
       },
       1, "corvexia.desktop: the template lacks the placeholder [PATH_TO_BIN]"},
      {"template of 70000 bytes",
       [&] {
         std::vector<TarEntry> entries = good;
         TarEntry& entry = find(entries, "corvexia.desktop");
         entry.data += std::string(70000 - entry.data.size(), '#');
         entry.member.size = entry.data.size();
         return make_tar(entries);
       },
       1, "more than the 65536"},
      {"bad header checksum",
       [&] {
         std::string tar = make_tar(good);
         tar[tar::kBlockSize * 1 + tar::kMtime.offset] = '1';  // the second header
         return tar;
       },
       1, "member 2 of the tar archive has a bad header checksum"},
      {"cut inside a member",
       [&] {
         const std::string tar = make_tar(good);
         return tar.substr(0, tar.size() - 2 * tar::kBlockSize - 100);
       },
       1, "the tar archive is cut short inside"},
      // The launch unpacks these, as GNU tar does.
      {"no end block: it ends after its last member",
       [&] {
         const std::string tar = make_tar(good);
         return tar.substr(0, tar.size() - 2 * tar::kBlockSize);
       },
       0, nullptr},
      // The launch unpacks these, maybe not as meant.
      {"symbolic link member",
       [&] {
         TarEntry link = file(kPrefix + std::string("link"), "");
         link.type = '2';
         return plus({link});
       },
       0, "warning: member ./corvexiaclientsos/link: its target is empty; the launch skips it"},
      {"symbolic link to a folder that holds it",
       [&] {
         TarEntry link;
         link.member =
             TarMember{kPrefix + std::string("res/up"), TarKind::kSymlink, 0777, 0, 0, "..", {}};
         return plus({link});
       },
       0,
       "warning: member ./corvexiaclientsos/res/up: it leads to a folder that holds it; where the "
       "drive takes no links (exFAT, FAT), the launch puts a copy of what a link leads to in its "
       "place, and cannot copy this one"},
      {"member outside the bundle folder", [&] { return plus({file("./other/file", "x")}); }, 0,
       "outside the bundle folder corvexiaclientsos/; the launch writes it beside the launcher "
       "file, as other/file"},
      {"absolute name", [&] { return plus({file("/corvexiaclientsos/abs.txt", "x")}); }, 0,
       "warning: member /corvexiaclientsos/abs.txt: the launch drops the leading \"/\" and "
       "writes it below the launcher file's folder, as corvexiaclientsos/abs.txt"},
      {"folder empty but locked", [&] { return plus({folder("locked/", 0555)}); }, 0, nullptr},
      // Its mode is given once the folder is filled.
      {"folder locked, and a file in it",
       [&] {
         return plus({folder("locked/", 0555), file(kPrefix + std::string("locked/f"), "x")});
       },
       0, nullptr},
      {"bundle folder after its contents",
       [&] {
         std::vector<TarEntry> entries = good;
         std::rotate(entries.begin(), entries.begin() + 1, entries.end());
         return make_tar(entries);
       },
       0, "with mode 0755, and leaves it so: its mode 0775 is not applied"},
      {"member twice",
       [&] {
         std::vector<TarEntry> entries = good;
         return plus({find(entries, "README")});
       },
       0, "appears twice; the launch keeps the later one"},
      // A name field of 100 bytes without NUL is read whole, as the tools read it.
      {"name of 100 bytes",
       [&] {
         // A 99-byte name, then a 100th byte where a NUL could be: the name has 100 bytes.
         std::string tail = make_tar({file(kPrefix + std::string(79, 'a'), "")});
         tail[tar::kName.size - 1] = 'b';
         tar::format_checksum(reinterpret_cast<unsigned char*>(tail.data()));
         const std::string tar = make_tar(good);
         return tar.substr(0, tar.size() - 2 * tar::kBlockSize) + tail;
       },
       0, nullptr},
      {"data after the end block",
       [&] { return make_tar(good) + make_tar({file(kPrefix + std::string("late"), "late")}); }, 0,
       "bytes of data after its end block, which the launch never reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = dir_ / "made.run";
    write_launcher_file(launcher, LAUNCHER_IMAGE, gzip(c.make()));
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    EXPECT_EQ(verified.status, c.want_status) << verified.err;
    if (c.want == nullptr) {
      EXPECT_EQ(verified.err, "");
      continue;
    }
    const std::vector<std::string> lines = lines_of(verified.err);
    ASSERT_EQ(lines.size(), 1u) << verified.err;
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << lines[0];
    if (c.want_status != 0) continue;
    EXPECT_EQ(verified.out.compare(0, launcher.size() + 20, launcher + ": good launcher file"), 0);
    const ProcessResult strict = run_mklauncher({"verify", "--strict", launcher});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "");
    EXPECT_EQ(
        lines_of(strict.err),
        (std::vector<std::string>{
            lines[0], "mklauncher: " + launcher + ": refused under --strict: 1 warning above"}));
  }
}

TEST_F(MklauncherTest, ListPrintsTheMembersInArchiveOrder) {
  ASSERT_EQ(Pack(bundle_, output_).status, 0);
  const ProcessResult listed = run_mklauncher({"list", output_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");

  // Each member's mode, in octal, before its name.
  std::vector<std::string> want = {std::string("image: ") + LAUNCHER_MACHINE};
  for (const TarEntry& entry : small_bundle_entries()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", entry.member.mode);
    want.push_back(mode + (" " + entry.member.name));
  }
  EXPECT_EQ(lines_of(listed.out), want);

  write_file(dir_ / "payload.tgz", payload_of(output_));
  const ProcessResult tar =
      run_process({"/bin/tar", "-tzf", dir_ / "payload.tgz"}, tool_environment());
  ASSERT_EQ(tar.status, 0) << tar.err;
  // After the image's machine, the members as GNU tar lists them.
  std::string names;
  for (std::size_t i = 1; i < want.size(); ++i) names += want[i].substr(5) + "\n";
  EXPECT_EQ(names, tar.out);

  // What the launch does with a member that its name does not say follows the name.
  std::vector<TarEntry> entries = small_bundle_entries();
  TarEntry link;
  link.member = TarMember{kPrefix + std::string("link"), TarKind::kSymlink, 0777, 0, 0, "", {}};
  TarEntry absolute;
  absolute.member = TarMember{"/abs.txt", TarKind::kFile, 0664, 1, 0, "", {}};
  absolute.data = "x";
  entries.push_back(link);
  entries.push_back(absolute);
  write_launcher_file(dir_ / "odd.run", LAUNCHER_IMAGE, gzip(make_tar(entries)));
  const ProcessResult odd = run_mklauncher({"list", dir_ / "odd.run"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  const std::vector<std::string> odd_lines = lines_of(odd.out);
  ASSERT_EQ(odd_lines.size(), 1 + entries.size());  // the image's machine, then the members
  EXPECT_EQ(odd_lines[entries.size() - 1],
            std::string("0777 ") + kPrefix + "link  (skipped: its target is empty)");
  EXPECT_EQ(odd_lines.back(), "0664 /abs.txt  (written as abs.txt)");
  EXPECT_EQ(lines_of(odd.err).size(), 3u) << odd.err;  // the same three as verify gives

  // A damaged launcher file lists what can be read, then says what is wrong.
  write_launcher_file(dir_ / "cut.run", LAUNCHER_IMAGE, payload_of(output_).substr(0, 40));
  const ProcessResult cut = run_mklauncher({"list", dir_ / "cut.run"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, std::string("image: ") + LAUNCHER_MACHINE + "\n");
  EXPECT_NE(cut.err.find("the payload is cut short"), std::string::npos) << cut.err;
}

// ---- inspection: what is no launcher file, names as they are, the template's Exec line --------

// The launcher file `path` holding the small bundle's archive with `more` members after its own,
// and with `template_text` as its template when that is not empty.
void write_small_launcher(const std::string& path, const std::string& more,
                          const std::string& template_text = "") {
  std::vector<TarEntry> entries = small_bundle_entries();
  if (!template_text.empty()) {
    for (TarEntry& entry : entries) {
      if (entry.member.name != kPrefix + std::string("corvexia.desktop")) continue;
      entry.data = template_text;
      entry.member.size = template_text.size();
    }
  }
  const std::string tar = make_tar(entries);
  write_launcher_file(path, LAUNCHER_IMAGE,
                      gzip(tar.substr(0, tar.size() - 2 * tar::kBlockSize) + more +
                           std::string(2 * tar::kBlockSize, '\0')));
}

// The archive bytes of the file members `names`, each with `mode` and no data.
std::string empty_files(const std::vector<std::string>& names, unsigned mode = 0664) {
  std::vector<TarEntry> entries;
  for (const std::string& name : names) {
    TarEntry entry;
    entry.member = TarMember{name, TarKind::kFile, mode, 0, 0, "", {}};
    entries.push_back(entry);
  }
  const std::string tar = make_tar(entries);
  return tar.substr(0, tar.size() - 2 * tar::kBlockSize);
}

// The header of the link member `name` (`type` "2" for a symbolic link, "1" for a hard link)
// whose link field holds `target`.
std::string link_member(const std::string& name, char type, const std::string& target,
                        unsigned mode) {
  TarEntry entry;
  entry.member = TarMember{
      name, type == tar::kTypeSymlink ? TarKind::kSymlink : TarKind::kHardLink, mode, 0, 0, target,
      {}};
  std::string block = make_tar({entry}).substr(0, tar::kBlockSize);
  tar::format_checksum(reinterpret_cast<unsigned char*>(block.data()));
  return block;
}

// verify and list answer at once for what is not a launcher file: one line on standard error,
// nothing on standard output, status 1. A FIFO is refused without being opened for reading, which
// would wait for a writer; a hang here ends after a while and fails the test.
TEST_F(MklauncherTest, InspectionRefusesWhatIsNoLauncherFile) {
  const std::string fifo = dir_ / "fifo.run";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    std::string path;
    std::string says;  // after "mklauncher: PATH: "
  };
  const Case cases[] = {
      {"FIFO", fifo, "not a regular file"},
      {"device", "/dev/null", "not a regular file"},
      {"folder", out_dir_, "not a regular file"},
      {"program", "/bin/ls", "not a launcher file: "},
      {"missing", dir_ / "missing.run", "cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"verify", "list"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> argv = {"/usr/bin/timeout", "20"};
      const std::vector<std::string> tool = emulated({MKLAUNCHER, command, c.path});
      argv.insert(argv.end(), tool.begin(), tool.end());
      const ProcessResult r = run_process(argv, tool_environment());
      EXPECT_EQ(r.status, 1) << "124: it hung\n" << r.err;
      EXPECT_EQ(r.out, "");
      const std::vector<std::string> lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].rfind("mklauncher: " + c.path + ": " + c.says, 0), 0u) << lines[0];
    }
  }
}

// list gives each member one line, its mode first: names and warnings show a newline, tab,
// carriage return, escape, DEL and backslash as escapes, so that no name can make a line of its
// own or reach the terminal as a control sequence. verify's warnings do the same.
TEST_F(MklauncherTest, ListShowsModesAndNamesOnOneLineEach) {
  const std::vector<std::string> names = {
      kPrefix + std::string("new\nline"),      kPrefix + std::string("tab\there\rreturn"),
      kPrefix + std::string("esc\x1b[31mred"), kPrefix + std::string("del\x7f"),
      kPrefix + std::string("back\\slash"),    kPrefix + std::string("caf\xc3\xa9")};
  const std::string launcher = dir_ / "odd names.run";
  write_small_launcher(launcher, empty_files(names) +
                                     empty_files({kPrefix + std::string("secret")}, 0600) +
                                     empty_files({"./other\nfile"}));
  const ProcessResult listed = run_mklauncher({"list", launcher});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 1 + small_bundle_entries().size() + names.size() + 2) << listed.out;
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(1 + small_bundle_entries().size()));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0664 ./corvexiaclientsos/new\\nline",
                       "0664 ./corvexiaclientsos/tab\\there\\rreturn",
                       "0664 ./corvexiaclientsos/esc\\x1b[31mred",
                       "0664 ./corvexiaclientsos/del\\x7f",
                       "0664 ./corvexiaclientsos/back\\\\slash",
                       "0664 ./corvexiaclientsos/caf\xc3\xa9",
                       "0600 ./corvexiaclientsos/secret",
                       "0664 ./other\\nfile",
                   }));

  for (const char* command : {"list", "verify"}) {
    SCOPED_TRACE(command);
    const ProcessResult r = run_mklauncher({command, launcher});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> warnings = lines_of(r.err);
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_EQ(warnings[0], "mklauncher: " + launcher +
                               ": warning: member ./other\\nfile: outside the bundle folder "
                               "corvexiaclientsos/; the launch writes it beside the launcher "
                               "file, as other\\nfile, and refuses the payload where anything it "
                               "did not install has that name");
  }
}

// Links show where they lead: a symbolic link its target after " -> ", a hard link the earlier
// member it names after " => ".
TEST_F(MklauncherTest, ListShowsWhereLinksLead) {
  const std::string launcher = dir_ / "links.run";
  write_small_launcher(launcher,
                       empty_files({kPrefix + std::string("lib/libfoo.so.1")}) +
                           link_member(kPrefix + std::string("lib/libfoo.so"), tar::kTypeSymlink,
                                       "libfoo.so.1", 0777) +
                           link_member(kPrefix + std::string("bin/again"), tar::kTypeHardLink,
                                       kPrefix + std::string("bin/corvexiaclientsos"), 0775));
  const ProcessResult listed = run_mklauncher({"list", launcher});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 1 + small_bundle_entries().size() + 3) << listed.out;
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(1 + small_bundle_entries().size()));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "0664 ./corvexiaclientsos/lib/libfoo.so.1",
                "0777 ./corvexiaclientsos/lib/libfoo.so -> libfoo.so.1",
                "0775 ./corvexiaclientsos/bin/again => ./corvexiaclientsos/bin/corvexiaclientsos",
            }));
}

// verify fills the template as the launch does, for bundle folders whose names hold what an Exec
// line treats specially, and refuses a template whose Exec line would then not hand the client
// its own exact path: the placeholder must be an argument of its own, bare or in double quotes.
// Packing refuses the same templates, with one line, before anything is written.
TEST_F(MklauncherTest, VerifyRefusesAnExecLineThatLosesTheClientsPath) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Small Client\n";
  const std::string icon = "Icon=[PATH_TO_ICON]\n";
  const std::string rule =
      "[PATH_TO_BIN] must be an Exec argument of its own, bare or inside double quotes";
  struct Case {
    const char* name;
    std::string exec;  // the template's lines between its head and its Icon line
    const char* says;  // in verify's one line; nullptr: accepted
  };
  const Case cases[] = {
      {"bare", "Exec=[PATH_TO_BIN]\n", nullptr},
      {"in double quotes, with arguments", "Exec=\"[PATH_TO_BIN]\" --mode desktop %U\n", nullptr},
      {"after a wrapper", "Exec=env GDK_BACKEND=x11 [PATH_TO_BIN] %U\n", nullptr},
      {"in double quotes after a quoted argument", "Exec=env \"A=b c\" \"[PATH_TO_BIN]\"\n",
       nullptr},
      // A quote in the folder's name ends the quotes around the inserted path early.
      {"in single quotes", "Exec='[PATH_TO_BIN]'\n", "its Exec line could not be read ("},
      {"after a backslash", "Exec=\\\\[PATH_TO_BIN]\n", "its Exec line could not be read ("},
      {"joined to a word", "Exec=[PATH_TO_BIN]-wrapper\n",
       "its Exec line does not start the client"},
      {"inside a longer argument", "Exec=sh -c \"[PATH_TO_BIN] --mode\"\n",
       "its Exec line does not start the client"},
      {"only in a comment", "# [PATH_TO_BIN]\nExec=/bin/true\n",
       "its Exec line does not start the client"},
      {"in another group's Exec", "Exec=/bin/true\n[Desktop Action a]\nExec=[PATH_TO_BIN]\n",
       "its Exec line does not start the client"},
      {"no Exec", "TryExec=[PATH_TO_BIN]\n",
       "its Exec line cannot be read: it has no Exec key in its group [Desktop Entry]"},
      // GLib reads no entry from these.
      {"a program with a field code", "Exec=/opt/100%%/run [PATH_TO_BIN]\n",
       "its Exec line cannot be read: GLib looks its program up as /opt/100%%/run"},
      {"a line that is no key", "Exec=[PATH_TO_BIN]\nnot a key\n",
       "its Exec line cannot be read: its line not a key is no group, key or comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = dir_ / "template.run";
    // The Icon line before the Exec lines, so that a second group holds only the Exec line.
    const std::string text = head + icon + c.exec;
    write_small_launcher(launcher, "", text);
    const ProcessResult verified = run_mklauncher({"verify", launcher});
    write_file(bundle_ + "/corvexia.desktop", text);
    const ProcessResult packed = Pack(bundle_, output_);
    if (c.says == nullptr) {
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_EQ(verified.err, "");
      EXPECT_EQ(packed.status, 0) << packed.err;
      fs::remove(output_);
      continue;
    }
    // The packer's one line says what verify says.
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.out, "");
    const std::vector<std::string> refusal = lines_of(packed.err);
    ASSERT_EQ(refusal.size(), 1u) << packed.err;
    EXPECT_EQ(refusal[0].rfind("mklauncher: cannot pack " + bundle_ + "/corvexia.desktop: ", 0), 0u)
        << refusal[0];
    EXPECT_NE(refusal[0].find(c.says), std::string::npos) << refusal[0];
    EXPECT_TRUE(list_folder(out_dir_).empty()) << "left behind in the output folder";
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, "");
    const std::vector<std::string> lines = lines_of(verified.err);
    ASSERT_EQ(lines.size(), 1u) << verified.err;
    EXPECT_EQ(lines[0].rfind("mklauncher: " + launcher + ": corvexia.desktop: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    if (lines[0].find("cannot be read") == std::string::npos) {
      EXPECT_NE(lines[0].find(rule), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
