// tar_corpus_test.cc -- the peers' own test archives and a hand-made corpus, unpacked by the
// launch's unpacking step and by GNU tar, both as an ordinary user: each archive gives the tree
// that GNU tar gives, but for what the launch's rules say otherwise, or is refused whole.
// SPDX-License-Identifier: MIT
//
// The archives: Go's archive/tar test data (Debian's golang source package), libarchive's test
// archives (tests/tar_corpus/libarchive, uuencoded as libarchive keeps them), and the hand-made
// corpus that tests/tar_corpus/hand_made.py writes. Every archive is unpacked as the user nobody
// with the umask 022 into a folder of its own: by untar_tool's "unpack" (the launch step itself,
// staging and all), by GNU tar, and, where GNU tar is at fault, by bsdtar. The trees are compared
// name by name as lstat sees them: type, permission bits, size, content, link target, link
// count, modification time in whole seconds, and holes where the reference has them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;
constexpr std::size_t kChunk = 4096;  // content is compared in chunks, all-zero ones skipped

// How an archive must come out.
enum class Verdict {
  kAsGnuTar,  // the tree that GNU tar makes, less `skipped`, plus `added`
  kAsBsdtar,  // the tree that bsdtar makes (GNU tar is at fault on it), less `skipped`
  kRefused,   // the unpacking fails and the destination stays empty
};

struct CorpusCase {
  const char* archive;  // "go/<name>", "libarchive/<name>" (decoded), "hand/<name>.tar"
  Verdict verdict;
  std::vector<std::string> skipped = {};  // the reference makes them; the launch's rules skip them
  std::vector<std::string> added = {};    // the launch makes them; the reference does not
  const char* why = "";                   // for skipped, added and refused: the rule
};

bool have_program(const char* program) {
  return ::access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0;
}

// Where Debian's golang source package keeps archive/tar's test data: the newest Go there.
std::string go_testdata() {
  std::string found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share", ec)) {
    const std::string name = entry.path().filename().string();
    const std::string data = entry.path().string() + "/src/archive/tar/testdata";
    if (name.rfind("go-", 0) == 0 && fs::is_directory(data, ec) && data > found) found = data;
  }
  return found;
}

// The data of the uuencoded file `path` (the "begin" line to the "end" line).
std::string uudecode(const std::string& path) {
  std::string data;
  bool in_body = false;
  for (const std::string& line : lines_of(read_file(path))) {
    if (!in_body) {
      in_body = line.rfind("begin ", 0) == 0;
      continue;
    }
    if (line == "end") break;
    if (line.empty()) continue;
    const auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 077; };
    std::size_t count = value(line[0]);
    for (std::size_t i = 1; count > 0 && i + 3 < line.size() + 1; i += 4) {
      const unsigned bits = value(line[i]) << 18 | value(line[i + 1]) << 12 |
                            value(i + 2 < line.size() ? line[i + 2] : ' ') << 6 |
                            value(i + 3 < line.size() ? line[i + 3] : ' ');
      for (int shift = 16; shift >= 0 && count > 0; shift -= 8, --count) {
        data += static_cast<char>((bits >> shift) & 0xff);
      }
    }
  }
  return data;
}

// `argv` run as the user nobody (when this runs as root) with the umask 022, in `cwd`.
ProcessResult run_as_user(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    const std::string id = std::to_string(kNobody);
    command = {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  command.insert(command.end(), {"/bin/sh", "-c", "umask 022 && exec \"$@\"", "sh"});
  command.insert(command.end(), argv.begin(), argv.end());
  return run_process(command, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, cwd);
}

// A new empty folder `path` that the user nobody owns.
void make_user_folder(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

// The file's content as its chunks that are not all zero, by offset: two files of one size are
// equal exactly when these are, whatever holes either has. Only the data regions are read, so a
// sparse file of 60 GB costs its data.
std::string content_of(const std::string& path, std::uint64_t size) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "(cannot open: " + std::string(std::strerror(errno)) + ")";
  std::string chunks;
  std::string chunk(kChunk, '\0');
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t end = ::lseek(fd.get(), data, SEEK_HOLE);
    if (end < 0) end = static_cast<off_t>(size);
    for (off_t offset = data - data % static_cast<off_t>(kChunk); offset < end;
         offset += static_cast<off_t>(kChunk)) {
      const ssize_t got = ::pread(fd.get(), chunk.data(), kChunk, offset);
      if (got <= 0) break;
      const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
      if (piece.find_first_not_of('\0') == std::string_view::npos) continue;
      chunks +=
          std::to_string(offset) + ":" + std::to_string(std::hash<std::string_view>()(piece)) + " ";
    }
    at = end;
  }
  return chunks;
}

// Relative path -> what lstat says of it, for everything below `dir`. A folder changed since
// `since` (one that the archive does not name, made on the way) has the time of its making, which
// no two unpackings share: it is shown as "now".
std::map<std::string, std::string> tree_of(const std::string& dir, std::time_t since = 0) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const bool made_now = since != 0 && S_ISDIR(st.st_mode) && st.st_mtim.tv_sec >= since;
    std::string node = std::string(mode) + " mtime " +
                       (made_now ? std::string("now") : std::to_string(st.st_mtim.tv_sec));
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const bool holes = static_cast<std::uint64_t>(st.st_blocks) * 512 + kChunk <= size;
      node.insert(0, "file ");
      node += " size " + std::to_string(size) + " links " + std::to_string(st.st_nlink) +
              (holes ? " with holes" : "") + " data " + content_of(path, size);
    } else if (S_ISDIR(st.st_mode)) {
      node.insert(0, "folder ");
    } else if (S_ISLNK(st.st_mode)) {
      node = "link -> " + fs::read_symlink(path, ec).string() + " mtime " +
             std::to_string(st.st_mtim.tv_sec);
    } else {
      node.insert(0, "other ");
    }
    tree[it->path().lexically_relative(dir).string()] = node;
  }
  return tree;
}

// A node of `reference` with holes may be matched by one that has them; one without holes by one
// without. Everything else must be equal.
void expect_same_trees(const std::map<std::string, std::string>& reference,
                       const std::map<std::string, std::string>& unpacked, const char* name) {
  std::string differences;
  for (const auto& [path, node] : reference) {
    const auto it = unpacked.find(path);
    if (it == unpacked.end()) {
      differences += "\n  missing " + path + ": " + node.substr(0, 120);
    } else if (it->second != node) {
      differences += "\n  " + path + ":\n    reference: " + node.substr(0, 200) +
                     "\n    unpacked:  " + it->second.substr(0, 200);
    }
  }
  for (const auto& [path, node] : unpacked) {
    if (reference.count(path) == 0) differences += "\n  extra " + path + ": " + node.substr(0, 120);
  }
  EXPECT_EQ(differences, "") << name;
}

// The archive's name, in place of the bytes of the case.
void PrintTo(const CorpusCase& c, std::ostream* out) { *out << c.archive; }

class TarCorpus : public ::testing::TestWithParam<CorpusCase> {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new TempDir();
    ::chmod(corpus_->path().c_str(), 0755);
    const std::string hand = *corpus_ / "hand";
    const ProcessResult made =
        run_process({"/usr/bin/python3", std::string(TAR_CORPUS_DIR) + "/hand_made.py", hand}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string libarchive = *corpus_ / "libarchive";
    ASSERT_EQ(::mkdir(libarchive.c_str(), 0755), 0);
    for (const auto& entry : fs::directory_iterator(std::string(TAR_CORPUS_DIR) + "/libarchive")) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".uu") != 0) continue;
      write_file(libarchive + "/" + name.substr(0, name.size() - 3),
                 uudecode(entry.path().string()));
    }
  }
  static void TearDownTestSuite() {
    delete corpus_;
    corpus_ = nullptr;
  }

  // The archive's path, or "" (and the test skipped) where it is not on this machine.
  static std::string ArchivePath(const std::string& archive) {
    if (archive.rfind("go/", 0) == 0) {
      const std::string testdata = go_testdata();
      return testdata.empty() ? "" : testdata + "/" + archive.substr(3);
    }
    return *corpus_ / archive;
  }

  static TempDir* corpus_;
};

TempDir* TarCorpus::corpus_ = nullptr;

TEST_P(TarCorpus, UnpacksAsGnuTarDoes) {
  const CorpusCase& c = GetParam();
  const std::string archive = ArchivePath(c.archive);
  if (archive.empty()) GTEST_SKIP() << "Go's archive/tar test data are not installed";
  if (!have_program("tar") || !have_program("bsdtar")) {
    GTEST_SKIP() << "GNU tar or bsdtar is not installed";
  }
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const std::time_t started = std::time(nullptr);
  // The unpacking step removes the payload it read, as the launch removes its temporary archive.
  const std::string payload = work / "payload";
  write_file(payload, read_file(archive), 0644);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(payload.c_str(), kNobody, kNobody), 0);
  }
  const std::string ours = work / "ours";
  make_user_folder(ours);
  const ProcessResult unpacked =
      run_as_user({UNTAR_TOOL_PATH, "unpack", payload, ours + "/"}, ours);

  if (c.verdict == Verdict::kRefused) {
    EXPECT_NE(unpacked.status, 0) << c.why;
    EXPECT_EQ(tree_of(ours), (std::map<std::string, std::string>{})) << "a refused archive "
                                                                        "leaves nothing";
    return;
  }
  EXPECT_EQ(unpacked.status, 0) << unpacked.out << unpacked.err;
  const std::string reference = work / "reference";
  make_user_folder(reference);
  const std::vector<std::string> tool = c.verdict == Verdict::kAsBsdtar
                                            ? std::vector<std::string>{"bsdtar", "-xf", archive}
                                            : std::vector<std::string>{"tar", "-xf", archive};
  run_as_user(tool, reference);  // its status is not asked: GNU tar fails on what it skips
  std::map<std::string, std::string> expected = tree_of(reference, started);
  for (const std::string& name : c.skipped) {
    EXPECT_EQ(expected.erase(name), 1u) << name << " was to be made by the reference tool";
  }
  std::map<std::string, std::string> got = tree_of(ours, started);
  for (const std::string& name : c.added) {
    EXPECT_EQ(got.erase(name), 1u) << name << " was to be made by the launch";
  }
  expect_same_trees(expected, got, c.archive);
}

// The archives, by source. A row without a verdict of its own unpacks as GNU tar unpacks it.
const CorpusCase kCorpus[] = {
    // Go's archive/tar test data.
    {"go/file-and-dir.tar", Verdict::kAsGnuTar},
    {"go/gnu-incremental.tar", Verdict::kAsGnuTar},
    {"go/gnu-long-nul.tar", Verdict::kAsGnuTar},
    {"go/gnu-multi-hdrs.tar", Verdict::kAsGnuTar},
    {"go/gnu-nil-sparse-data.tar", Verdict::kAsGnuTar},
    {"go/gnu-nil-sparse-hole.tar", Verdict::kAsGnuTar},
    {"go/gnu-not-utf8.tar", Verdict::kAsGnuTar},
    {"go/gnu-sparse-big.tar", Verdict::kAsGnuTar},
    {"go/gnu-utf8.tar", Verdict::kAsGnuTar},
    {"go/gnu.tar", Verdict::kAsGnuTar},
    {"go/hardlink.tar", Verdict::kAsGnuTar},
    {"go/hdr-only.tar", Verdict::kAsGnuTar, {"fifo"}, {}, "FIFOs are skipped"},
    {"go/invalid-go17.tar", Verdict::kAsGnuTar},
    {"go/issue10968.tar", Verdict::kRefused, {}, {}, "a header whose checksum is wrong"},
    {"go/issue11169.tar", Verdict::kRefused, {}, {}, "a pax header cut short"},
    {"go/issue12435.tar", Verdict::kRefused, {}, {}, "a header whose checksum is wrong"},
    {"go/neg-size.tar", Verdict::kRefused, {}, {}, "a negative size"},
    {"go/nil-uid.tar", Verdict::kAsGnuTar},
    {"go/pax-bad-hdr-file.tar", Verdict::kRefused, {}, {}, "a pax record of the wrong length"},
    {"go/pax-bad-mtime-file.tar", Verdict::kRefused, {}, {}, "a pax time that is no number"},
    {"go/pax-global-records.tar",
     Verdict::kAsGnuTar,
     {},
     {"file3", "file4"},
     "an empty global record cancels the global path, as POSIX says; GNU tar takes it for an "
     "empty name, which it cannot create"},
    {"go/pax-multi-hdrs.tar", Verdict::kAsGnuTar},
    {"go/pax-nil-sparse-data.tar", Verdict::kAsGnuTar},
    {"go/pax-nil-sparse-hole.tar", Verdict::kAsGnuTar},
    {"go/pax-nul-path.tar", Verdict::kRefused, {}, {}, "a name that holds a zero byte"},
    {"go/pax-nul-xattrs.tar", Verdict::kAsGnuTar},
    {"go/pax-path-hdr.tar", Verdict::kRefused, {}, {}, "a pax header and no member after it"},
    {"go/pax-pos-size-file.tar", Verdict::kAsGnuTar},
    {"go/pax-records.tar", Verdict::kAsGnuTar},
    {"go/pax-sparse-big.tar", Verdict::kAsGnuTar},
    {"go/pax.tar", Verdict::kAsGnuTar},
    // GNU tar 1.34 stops at its first sparse file ("Unexpected EOF"); bsdtar reads them all.
    {"go/sparse-formats.tar", Verdict::kAsBsdtar},
    {"go/star.tar", Verdict::kAsGnuTar},
    {"go/trailing-slash.tar", Verdict::kAsGnuTar},
    {"go/ustar-file-devs.tar", Verdict::kAsGnuTar},
    {"go/ustar-file-reg.tar", Verdict::kAsGnuTar},
    {"go/ustar.tar", Verdict::kAsGnuTar},
    {"go/v7.tar", Verdict::kAsGnuTar},
    {"go/writer-big-long.tar", Verdict::kRefused, {}, {}, "cut short inside a member"},
    {"go/writer-big.tar", Verdict::kRefused, {}, {}, "cut short inside a member"},
    {"go/writer.tar", Verdict::kAsGnuTar},
    {"go/xattrs.tar", Verdict::kAsGnuTar},
    // libarchive's test archives.
    {"libarchive/test_compat_gtar_1.tgz", Verdict::kAsGnuTar},
    {"libarchive/test_read_format_gtar_sparse_1_13.tgz", Verdict::kAsGnuTar},
    {"libarchive/test_read_format_gtar_sparse_1_17_posix10.tgz", Verdict::kAsGnuTar},
    {"libarchive/test_read_format_tar_sparse_remainder.tar",
     Verdict::kRefused,
     {},
     {},
     "a sparse map that does not add up to the data stored"},
    // The hand-made corpus (hand_made.py).
    {"hand/end-after-file.tar", Verdict::kAsGnuTar},
    {"hand/end-after-empty-file.tar", Verdict::kAsGnuTar},
    {"hand/end-after-folder.tar", Verdict::kAsGnuTar},
    {"hand/end-after-one-zero-block.tar", Verdict::kAsGnuTar},
    {"hand/end-after-pax-header.tar",
     Verdict::kRefused,
     {},
     {},
     "a pax header and no member after it: cut short inside that member"},
    {"hand/hard-link-with-size-at-end.tar", Verdict::kAsGnuTar},
    {"hand/links-with-sizes.tar", Verdict::kAsGnuTar, {"pipe"}, {}, "FIFOs are skipped"},
    {"hand/consecutive-pax-headers.tar", Verdict::kAsGnuTar},
    {"hand/top-level-links.tar",
     Verdict::kAsGnuTar,
     {"out.txt", "abs.txt"},
     {},
     "links that lead out of the destination are skipped"},
    {"hand/closed-folders.tar", Verdict::kAsGnuTar},
    {"hand/base256-numbers.tar", Verdict::kAsGnuTar},
    {"hand/pax-size-record.tar", Verdict::kAsGnuTar},
    {"hand/type-flags.tar", Verdict::kAsGnuTar, {"char-device"}, {}, "devices are skipped"},
};

INSTANTIATE_TEST_SUITE_P(Archives, TarCorpus, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.archive;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
