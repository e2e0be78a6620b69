// unpack_bundle_test.cc -- the gzip stage and the launch step on real files in temp folders.
// SPDX-License-Identifier: MIT
//
// The archives here are small trees, not whole bundles: they go through unpack_archive, the
// launch step without its check for the files the launch needs, which the whole launches test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "untar/tar_extractor.h"
#include "untar/tar_format.h"
#include "untar_test_support.h"

namespace {

using untar_test::make_tar;
using untar_test::read_file;
using untar_test::snapshot;
using untar_test::tar_dir;
using untar_test::tar_file;
using untar_test::TempDir;
using untar_test::write_bytes;
const auto F = untar_test::file_entry;  // a file of this content, as snapshot shows it
using untar_test::random_bytes;
using untar_test::Tree;

// `data` compressed by the gzip tool, as one member with no name and no time.
std::string gzip(const std::string& data) {
  TempDir tmp;
  write_bytes(tmp / "in", data);
  EXPECT_EQ(untar_test::run({"sh", "-c", "gzip -n -c " + (tmp / "in") + " > " + (tmp / "out")}), 0);
  return read_file(tmp / "out");
}

// A small bundle archive: folders, an empty file, files across block boundaries.
std::string bundle_tar() {
  return make_tar({tar_dir("./corvexiaclientsos/"), tar_dir("./corvexiaclientsos/bin/"),
                   tar_file("./corvexiaclientsos/bin/corvexiaclientsos", random_bytes(3000, 1)),
                   tar_file("./corvexiaclientsos/README", "read me\n"),
                   tar_file("./corvexiaclientsos/empty", "")});
}

Tree bundle_tree(const std::string& prefix) {
  return {{prefix + "corvexiaclientsos", "dir"},
          {prefix + "corvexiaclientsos/bin", "dir"},
          {prefix + "corvexiaclientsos/bin/corvexiaclientsos",
           untar_test::file_entry(random_bytes(3000, 1))},
          {prefix + "corvexiaclientsos/README", "file:read me\n"},
          {prefix + "corvexiaclientsos/empty", "file:"}};
}

// What the archive of NamesTheFirstEntryItCouldNotWrite unpacks to when nothing is in the way.
Tree bundle_tree_of_updates() {
  return {{"corvexiaclientsos", "dir"},
          {"corvexiaclientsos/bin", "dir"},
          {"corvexiaclientsos/bin/corvexiaclientsos", "file:new client\n"},
          {"corvexiaclientsos/bin/corvexiaclient_desktop", "file:new companion\n"},
          {"corvexiaclientsos/README", "file:read me\n"}};
}

// The gzip bytes with the byte at `offset` flipped.
std::string flipped(std::string data, std::size_t offset) {
  data[offset] = static_cast<char>(data[offset] ^ 0xff);
  return data;
}

TEST(GunzipToTar, OutputNamesAndInputs) {
  const std::string tar = bundle_tar();
  const std::string gz = gzip(tar);
  // Stored blocks: a flipped data byte is only found by the CRC at the end.
  const std::string gz_random = gzip(random_bytes(4000, 2));
  struct Case {
    const char* name;
    Tree before;        // the input among them
    std::string input;  // below the temp folder
    int want;
    std::string want_tar_path;  // below the temp folder; "" for unchanged
    Tree want_tree;             // the temp folder afterwards; not checked where empty
  } cases[] = {
      {"name ending in .tar.gz",
       {{"c_7.tar.gz", "file:" + gz}},
       "c_7.tar.gz",
       1,
       "c_7.tar",
       {{"c_7.tar.gz", F(gz)}, {"c_7.tar", F(tar)}}},
      {"last dot in a folder name",
       {{"a.b", "dir"}, {"a.b/archive", "file:" + gz}},
       "a.b/archive",
       1,
       "a",
       {{"a.b", "dir"}, {"a.b/archive", F(gz)}, {"a", F(tar)}}},
      {"several dots",
       {{"x.y.z", "file:" + gz}},
       "x.y.z",
       1,
       "x.y",
       {{"x.y.z", F(gz)}, {"x.y", F(tar)}}},
      {"no dot: the output is the input",
       {{"archive", "file:" + gz}},
       "archive",
       0,
       "archive",
       {{"archive", F(gz)}}},
      {"plain tar passes through",
       {{"p.tar.gz", "file:" + tar}},
       "p.tar.gz",
       1,
       "p.tar",
       {{"p.tar.gz", F(tar)}, {"p.tar", F(tar)}}},
      {"empty input",
       {{"e.tar.gz", "file:"}},
       "e.tar.gz",
       1,
       "e.tar",
       {{"e.tar.gz", "file:"}, {"e.tar", "file:"}}},
      {"cut stream gives a short .tar",
       {{"c.tar.gz", "file:" + gz.substr(0, gz.size() / 2)}},
       "c.tar.gz",
       1,
       "c.tar",
       {}},
      {"damaged data",
       {{"d.tar.gz", "file:" + flipped(gz_random, 100)}},
       "d.tar.gz",
       0,
       "d.tar",
       {}},
      {"damaged trailer",
       {{"d.tar.gz", "file:" + flipped(gz, gz.size() - 6)}},
       "d.tar.gz",
       0,
       "d.tar",
       {}},
      {"existing .tar file",
       {{"e.tar.gz", "file:" + gz}, {"e.tar", "file:mine"}},
       "e.tar.gz",
       0,
       "e.tar",
       {{"e.tar.gz", F(gz)}, {"e.tar", "file:mine"}}},
      {"existing .tar folder",
       {{"e.tar.gz", "file:" + gz}, {"e.tar", "dir"}},
       "e.tar.gz",
       0,
       "e.tar",
       {{"e.tar.gz", F(gz)}, {"e.tar", "dir"}}},
      {"link at the .tar name",
       {{"e.tar.gz", "file:" + gz}, {"target", "file:theirs"}, {"e.tar", "link:target"}},
       "e.tar.gz",
       0,
       "e.tar",
       {{"e.tar.gz", F(gz)}, {"target", "file:theirs"}, {"e.tar", "link:target"}}},
      {"dangling link at the .tar name",
       {{"e.tar.gz", "file:" + gz}, {"e.tar", "link:nowhere"}},
       "e.tar.gz",
       0,
       "e.tar",
       {{"e.tar.gz", F(gz)}, {"e.tar", "link:nowhere"}}},
      {"missing input", {}, "m.tar.gz", 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    untar_test::make_tree(tmp.path(), c.before);
    TarExtractor extractor;
    extractor.tar_path = "earlier";
    EXPECT_EQ(extractor.gunzip_to_tar(tmp / c.input), c.want);
    EXPECT_EQ(extractor.tar_path, c.want_tar_path.empty() ? "earlier" : tmp / c.want_tar_path);
    if (!c.want_tree.empty()) {
      EXPECT_EQ(snapshot(tmp.path()), c.want_tree);
    }
  }
}

TEST(GunzipToTar, CutStreamGivesAPrefix) {
  const std::string tar = bundle_tar();
  const std::string gz = gzip(tar);
  TempDir tmp;
  write_bytes(tmp / "c.tar.gz", gz.substr(0, gz.size() / 2));
  TarExtractor extractor;
  ASSERT_EQ(extractor.gunzip_to_tar(tmp / "c.tar.gz"), 1);
  const std::string got = read_file(tmp / "c.tar");
  EXPECT_LT(got.size(), tar.size());
  EXPECT_EQ(tar.compare(0, got.size(), got), 0);
}

TEST(GunzipToMemory, ReadsTheWholeStream) {
  const std::string tar = bundle_tar();
  const std::string gz = gzip(tar);
  struct Case {
    const char* name;
    std::string content;  // of the input; "(missing)" for none
    int want;
    std::string want_data;  // checked where the result is 1
  } cases[] = {
      {"gzip", gz, 1, tar},
      {"plain data passes through", tar, 1, tar},
      {"damaged", flipped(gz, gz.size() - 6), 0, ""},
      {"missing", "(missing)", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.content != "(missing)") write_bytes(tmp / "in.gz", c.content);
    std::vector<unsigned char> data(10, 'x');  // emptied first
    EXPECT_EQ(TarExtractor().gunzip_to_memory(tmp / "in.gz", data), c.want);
    if (c.want == 1) {
      EXPECT_EQ(std::string(data.begin(), data.end()), c.want_data);
    }
    if (c.content == "(missing)") {
      EXPECT_TRUE(data.empty());
    }
  }
}

// What zlib's own gzread makes of the file `path`, read as the gzip stage read it with gzread
// before (a buffer of 128 KiB, requests of 256 KiB: with smaller ones, gzread drops the last
// bytes that a cut stream decodes to): 1 with `out` filled when it read to the end without an
// error, else 0.
int gzread_all(const std::string& path, std::string* out) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  gzbuffer(file, 128U * 1024);
  std::vector<char> buffer(std::size_t{256} * 1024);
  int result = 1;
  for (;;) {
    const int n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) result = 0;
    if (n <= 0) break;
    out->append(buffer.data(), static_cast<std::size_t>(n));
  }
  gzclose(file);
  return result;
}

// The gzip stage reads what is not a blocked payload by gzread's rules, without gzread: every
// row gives the verdict and the bytes that gzread gives.
TEST(GunzipToMemory, ReadsAsGzreadDoes) {
  const std::string tar = bundle_tar();
  const std::string gz = gzip(tar);
  const std::string half = gzip(tar.substr(0, 1000)) + gzip(tar.substr(1000));
  const std::string long_stream = gzip(tar + std::string(std::size_t{8} << 20, '\0'));
  struct Case {
    const char* name;
    std::string content;
    int want;
  } cases[] = {
      {"one member", gz, 1},
      {"two members", half, 1},
      {"an empty member between two", gzip(tar.substr(0, 700)) + gzip("") + gzip(tar.substr(700)),
       1},
      {"not gzip at all", tar, 1},
      {"nothing", "", 1},
      {"one byte", "x", 1},
      {"the gzip magic alone", gz.substr(0, 2), 1},
      {"cut inside the header", gz.substr(0, 6), 1},
      {"cut inside the data", gz.substr(0, gz.size() / 2), 1},
      {"cut inside the trailer", gz.substr(0, gz.size() - 3), 1},
      {"cut inside the second member", half.substr(0, half.size() - 20), 1},
      {"a long stream cut short", long_stream.substr(0, long_stream.size() * 2 / 3), 1},
      {"zeros after the member", gz + std::string(64, '\0'), 1},
      {"one byte after the member", gz + "x", 1},
      {"the magic's first byte after the member", gz + "\x1f", 1},
      {"text after the member", gz + "trailing text", 1},
      {"the magic and garbage after the member", gz + "\x1f\x8bgarbage", 0},
      {"the magic and a cut header after the member", gz + "\x1f\x8b\x08", 1},
      {"a damaged member", flipped(gz, gz.size() / 2), 0},
      {"a wrong CRC", flipped(gz, gz.size() - 8), 0},
      {"a wrong length", flipped(gz, gz.size() - 1), 0},
      {"an unknown method", flipped(gz, 2), 0},
      {"a wrong CRC in the second member", flipped(half, half.size() - 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_bytes(tmp / "in.gz", c.content);
    std::string by_zlib;
    EXPECT_EQ(gzread_all(tmp / "in.gz", &by_zlib), c.want);
    std::vector<unsigned char> data;
    EXPECT_EQ(TarExtractor().gunzip_to_memory(tmp / "in.gz", data), c.want);
    if (c.want == 1) {
      EXPECT_TRUE(std::string(data.begin(), data.end()) == by_zlib)
          << data.size() << " bytes, gzread " << by_zlib.size();
    }
  }
}

// The launch step. Each row runs in <tmp>: the temporary archive is <tmp>/t/c_7.tar.gz, the
// destination <tmp>/dest/. Afterwards the temporary archive is gone; no ".tar" is made, and one
// that was there stays. A failure leaves nothing in the destination.
TEST(UnpackBundle, RemovesWhatItMadeOnEveryPath) {
  const std::string tar = bundle_tar();
  const std::string gz = gzip(tar);
  const std::string hostile = gzip(make_tar({tar_file("../escape", "x"), tar_file("ok", "y")}));
  struct Case {
    const char* name;
    Tree before;  // below <tmp>/t
    int want;
    Tree want_t;                    // <tmp>/t afterwards
    std::optional<Tree> want_dest;  // <tmp>/dest afterwards, where it is known
  } cases[] = {
      {"good bundle", {{"c_7.tar.gz", "file:" + gz}}, 0, {}, bundle_tree("")},
      {"plain tar under the gzip name", {{"c_7.tar.gz", "file:" + tar}}, 0, {}, bundle_tree("")},
      {"damaged stream", {{"c_7.tar.gz", "file:" + flipped(gz, gz.size() - 6)}}, -1, {}, Tree{}},
      {"cut stream", {{"c_7.tar.gz", "file:" + gz.substr(0, gz.size() / 2)}}, -1, {}, Tree{}},
      {"hostile name", {{"c_7.tar.gz", "file:" + hostile}}, -1, {}, Tree{}},
      {"missing temporary archive", {}, -1, {}, Tree{}},
      {".tar there before",
       {{"c_7.tar.gz", "file:" + gz}, {"c_7.tar", "file:mine"}},
       0,
       {{"c_7.tar", "file:mine"}},
       bundle_tree("")},
      {"link at the .tar name",
       {{"c_7.tar.gz", "file:" + gz}, {"target", "file:theirs"}, {"c_7.tar", "link:target"}},
       0,
       {{"target", "file:theirs"}, {"c_7.tar", "link:target"}},
       bundle_tree("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const char* dir : {"t", "dest"}) ASSERT_EQ(mkdir((tmp / dir).c_str(), 0755), 0);
    untar_test::make_tree(tmp / "t", c.before);
    EXPECT_EQ(unpack_archive(tmp / "t/c_7.tar.gz", tmp / "dest/"), c.want);
    EXPECT_EQ(snapshot(tmp / "t"), c.want_t);
    if (c.want_dest) {
      EXPECT_EQ(snapshot(tmp / "dest"), *c.want_dest);
    }
    EXPECT_EQ(access((tmp / "escape").c_str(), F_OK), -1);
  }
}

// A destination that is not a folder (a launcher named "x\y" where there is no "x") fails the
// step before anything is unpacked: the bundle never lands in the working folder instead.
TEST(UnpackBundle, RefusesADestinationThatIsNoFolder) {
  const std::string gz = gzip(bundle_tar());
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  for (const char* dest : {"missing/", "file/"}) {
    SCOPED_TRACE(dest);
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "t").c_str(), 0755), 0);
    write_bytes(tmp / "t/c_7.tar.gz", gz);
    write_bytes(tmp / "file", "");
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const int result = unpack_archive(tmp / "t/c_7.tar.gz", tmp / dest);
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(snapshot(tmp.path()), (Tree{{"t", "dir"}, {"file", "file:"}}));
  }
}

// What `call` writes on standard output, through the C library or straight to the descriptor.
std::string stdout_of(const std::function<void()>& call) {
  TempDir tmp;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return read_file(tmp / "out");
}

// A copy of `program` at `path`, started with `arg`; returns once it runs from that file.
pid_t start_copy_of(const std::string& program, const std::string& path, const char* arg) {
  write_bytes(path, read_file(program));
  chmod(path.c_str(), 0755);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {  // exec takes a moment; /proc shows when it is done
    char exe[4096] = {};
    if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
        path == exe) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// An entry that can't take its place fails the step, which names the first one, with the reason,
// in one line; the destination stays exactly as it was.
TEST(UnpackBundle, NamesTheFirstEntryItCouldNotWrite) {
  const std::string tar =
      make_tar({tar_dir("./corvexiaclientsos/"), tar_dir("./corvexiaclientsos/bin/"),
                tar_file("./corvexiaclientsos/bin/corvexiaclientsos", "new client\n"),
                tar_file("./corvexiaclientsos/bin/corvexiaclient_desktop", "new companion\n"),
                tar_file("./corvexiaclientsos/README", "read me\n")});
  const std::string gz = gzip(tar);
  // A bundle installed before records were kept: all in it is taken for the user's.
  const Tree readme_folder = {{"corvexiaclientsos", "dir"},
                              {"corvexiaclientsos/README", "dir"},
                              {"corvexiaclientsos/README/mine", "file:mine"}};
  struct Case {
    const char* name;
    Tree before;            // below the destination
    const char* want_line;  // "" for none; "@D@" stands for the destination as the line shows it
    Tree want_dest;         // <tmp>/dest afterwards
    const char* dest = "dest";        // the destination folder below <tmp>
    const char* shown_dest = "dest";  // as the line shows it
  } cases[] = {
      {"every entry written", {}, "", bundle_tree_of_updates()},
      // The new version wins for the entries it has, and a folder of the user's files is kept
      // from becoming a file.
      {"a folder with the user's file where a file goes", readme_folder,
       "[ERROR] cannot replace the folder @D@/corvexiaclientsos/README: it holds files the "
       "launcher did not install: @D@/corvexiaclientsos/README/mine",
       readme_folder},
      {"a file where a folder goes",
       {{"corvexiaclientsos", "dir"}, {"corvexiaclientsos/bin", "file:mine"}},
       "",
       bundle_tree_of_updates()},
      {"a file where the bundle folder goes",
       {{"corvexiaclientsos", "file:mine"}},
       "[ERROR] cannot write @D@/corvexiaclientsos: File exists",
       {{"corvexiaclientsos", "file:mine"}}},
      // The line stays one line.
      {"a newline in the destination's name", readme_folder,
       "[ERROR] cannot replace the folder @D@/corvexiaclientsos/README: it holds files the "
       "launcher did not install: @D@/corvexiaclientsos/README/mine",
       readme_folder, "de\nst", "de?st"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dest = tmp / c.dest;
    for (const std::string& dir : {tmp / "t", dest}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    untar_test::make_tree(dest, c.before);
    write_bytes(tmp / "t/c_7.tar.gz", gz);

    int result = 0;
    const std::string out =
        stdout_of([&] { result = unpack_archive(tmp / "t/c_7.tar.gz", dest + "/"); });

    std::string want_out = c.want_line;
    for (std::string::size_type at = want_out.find("@D@"); at != std::string::npos;
         at = want_out.find("@D@")) {
      want_out.replace(at, 3, tmp / c.shown_dest);
    }
    if (!want_out.empty()) want_out += "\n";
    EXPECT_EQ(result, want_out.empty() ? 0 : -1);
    EXPECT_EQ(out, want_out);
    Tree got = snapshot(dest);
    EXPECT_EQ(got, c.want_dest);
    EXPECT_EQ(snapshot(tmp / "t"), Tree{});
  }
}

// An update while a program of the bundle runs: its file is replaced by the new one, and the
// program runs on from the old one, which the kernel keeps for it.
TEST(UnpackBundle, ReplacesTheFileOfARunningProgram) {
  const std::string program = "/bin/sleep";  // any program that keeps running
  const std::string gz =
      gzip(make_tar({tar_dir("./corvexiaclientsos/"), tar_dir("./corvexiaclientsos/bin/"),
                     tar_file("./corvexiaclientsos/bin/corvexiaclientsos", "new client\n"),
                     tar_file("./corvexiaclientsos/bin/corvexiaclient_desktop", "new companion\n"),
                     tar_file("./corvexiaclientsos/README", "read me\n")}));
  TempDir tmp;
  const std::string dest = tmp / "dest";
  for (const std::string& dir : {tmp / "t", dest}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  untar_test::make_tree(dest, {{"corvexiaclientsos", "dir"}, {"corvexiaclientsos/bin", "dir"}});
  const std::string client = dest + "/corvexiaclientsos/bin/corvexiaclientsos";
  const pid_t pid = start_copy_of(program, client, "60");
  write_bytes(tmp / "t/c_7.tar.gz", gz);

  int result = -1;
  const std::string out =
      stdout_of([&] { result = unpack_archive(tmp / "t/c_7.tar.gz", dest + "/"); });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(snapshot(dest), bundle_tree_of_updates());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program did not keep running";
  // Its own file, as the kernel keeps it for the running program.
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/exe"), read_file(program));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A bundle packed by GNU tar and gzip, the way users pack folders, arrives byte for byte.
TEST(UnpackBundle, GnuTarCzfBundle) {
  if (!untar_test::have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  TempDir src;
  TempDir tmp;
  const std::string b = src / "corvexiaclientsos";
  for (const char* dir : {"", "/bin", "/res", "/res/icon", "/log"}) {
    ASSERT_EQ(mkdir((b + dir).c_str(), 0775), 0);
  }
  write_bytes(b + "/bin/corvexiaclientsos", random_bytes(200000, 3));
  write_bytes(b + "/res/icon/corvexia_client.png", random_bytes(1000, 4));
  write_bytes(b + "/corvexia.desktop", "[Desktop Entry]\nExec=[PATH_TO_BIN]\n");
  ASSERT_EQ(
      untar_test::run({"tar", "-C", src.path(), "-czf", tmp / "c_7.tar.gz", "./corvexiaclientsos"}),
      0);
  ASSERT_EQ(mkdir((tmp / "dest").c_str(), 0755), 0);

  EXPECT_EQ(unpack_archive(tmp / "c_7.tar.gz", tmp / "dest/"), 0);
  Tree want{{"dest", "dir"}};  // and nothing else: neither the archive nor the ".tar"
  for (const auto& [path, kind] : snapshot(src.path())) want["dest/" + path] = kind;
  EXPECT_EQ(snapshot(tmp.path()), want);
}

// Files larger than the decoder's pieces and the reader's chunks come out whole; a user whose umask
// makes new files and folders read-only to their owner still gets the update; and a ".tar" given
// straight to the reader is left as it was.
TEST(UnpackBundle, LargeFilesAndAReadOnlyUmask) {
  TempDir tmp;
  const std::string big = random_bytes(9 * 1024 * 1024 + 1, 7);  // crosses the first step
  const std::string bigger = random_bytes(11 * 1024 * 1024 - 3, 8);
  const std::string tar = make_tar(
      {tar_dir("./corvexiaclientsos/"), tar_file("./corvexiaclientsos/a", big),
       tar_file("./corvexiaclientsos/b", bigger), tar_file("./corvexiaclientsos/c", "last\n")});
  write_bytes(tmp / "c_7.tar.gz", gzip(tar));
  ASSERT_EQ(mkdir((tmp / "dest").c_str(), 0755), 0);

  EXPECT_EQ(unpack_archive(tmp / "c_7.tar.gz", tmp / "dest/"), 0);
  const Tree want{{"dest", "dir"},
                  {"dest/corvexiaclientsos", "dir"},
                  {"dest/corvexiaclientsos/a", F(big)},
                  {"dest/corvexiaclientsos/b", F(bigger)},
                  {"dest/corvexiaclientsos/c", "file:last\n"}};
  EXPECT_EQ(snapshot(tmp.path()), want);

  // An update by a user whose umask leaves new files and folders read-only to their owner: the
  // new tree's folders are still filled before they get their modes. Root could write anyway,
  // so the update runs as nobody.
  constexpr uid_t kNobody = 65534;
  write_bytes(tmp / "c_8.tar.gz", gzip(tar));
  const bool as_root = geteuid() == 0;
  if (as_root) {
    for (const char* name :
         {"", "/c_8.tar.gz", "/dest", "/dest/corvexiaclientsos", "/dest/corvexiaclientsos/a",
          "/dest/corvexiaclientsos/b", "/dest/corvexiaclientsos/c",
          "/dest/corvexiaclientsos/.corvexia-launcher",
          "/dest/corvexiaclientsos/.corvexia-launcher/installed"}) {
      ASSERT_EQ(chown((tmp.path() + name).c_str(), kNobody, kNobody), 0) << name;
    }
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    umask(0222);
    if (as_root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    _exit(unpack_archive(tmp / "c_8.tar.gz", tmp / "dest/") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the update failed under umask 0222";
  EXPECT_EQ(snapshot(tmp.path()), want);

  write_bytes(tmp / "mine.tar", tar);
  TarExtractor extractor;
  extractor.set_destination(tmp / "dest/");
  extractor.tar_path = tmp / "mine.tar";
  EXPECT_EQ(extractor.untar_file(), 1);
  EXPECT_TRUE(read_file(tmp / "mine.tar") == tar) << "the reader changed a .tar it was given";
}

// Cuts of the temporary archive all through it: the step fails cleanly (or succeeds where the
// cut lies past the tar's end block), writes nothing beside the destination and leaves nothing
// behind.
TEST(UnpackBundle, TruncationSweep) {
  const std::string gz = gzip(bundle_tar());
  for (std::size_t cut = 0; cut <= gz.size(); cut += (cut < 64 || cut + 64 > gz.size()) ? 1 : 13) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TempDir tmp;
    for (const char* dir : {"t", "dest"}) ASSERT_EQ(mkdir((tmp / dir).c_str(), 0755), 0);
    write_bytes(tmp / "t/c_7.tar.gz", gz.substr(0, cut));
    const int result = unpack_archive(tmp / "t/c_7.tar.gz", tmp / "dest/");
    if (cut == gz.size()) {
      EXPECT_EQ(result, 0);
    }
    if (result == 0) {
      EXPECT_EQ(snapshot(tmp / "dest"), bundle_tree(""));
    }
    EXPECT_EQ(snapshot(tmp / "t"), Tree{});
    for (const auto& [path, kind] : snapshot(tmp.path())) {
      ASSERT_TRUE(path == "t" || path.rfind("dest", 0) == 0) << path;
    }
  }
}

// "/tmp" full while the ".tar" is written: the gzip stage fails and names the ".tar" and why. The
// launch step writes no ".tar": it unpacks the same archive, and removes the temporary one.
TEST(UnpackBundle, FullFileSystemUnderTheTar) {
  TempDir disk;
  TempDir dest;
  const std::string why = untar_test::mount_small_tmpfs(disk.path(), 256);
  if (!why.empty()) GTEST_SKIP() << why;
  // One MiB of text: its gzip fits the file system easily, its tar does not.
  std::string text;
  while (text.size() < (1u << 20)) text += "the same line again\n";
  const std::string gz = gzip(make_tar({tar_file("big", text)}));
  ASSERT_LT(gz.size(), 64u * 1024);

  write_bytes(disk / "c_7.tar.gz", gz);
  TarExtractor extractor;
  const int gunzip_result = extractor.gunzip_to_tar(disk / "c_7.tar.gz");
  const bool short_tar_left = read_file(disk / "c_7.tar").size() < text.size();
  untar_test::remove_tree(disk / "c_7.tar");
  testing::internal::CaptureStdout();
  const int unpack_result = unpack_archive(disk / "c_7.tar.gz", dest.path() + "/");
  const std::string lines = testing::internal::GetCapturedStdout();
  const Tree after = snapshot(disk.path());
  untar_test::unmount(disk.path());

  EXPECT_EQ(gunzip_result, 0);
  EXPECT_TRUE(short_tar_left);
  EXPECT_EQ(unpack_result, 0);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(after, Tree{});
  EXPECT_EQ(snapshot(dest.path()), (Tree{{"big", F(text)}}));
}

}  // namespace
