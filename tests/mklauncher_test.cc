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
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fileio/file_io.h"
#include "packaging/elf_image.h"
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
  const ProcessResult packed = Pack(bundle_, output_);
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

  // Owner 0/0 without names, time 0, folders 0775, the bundle folder first.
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

  // A second copy, made in another order, at other times and with other permissions.
  const std::string copy = dir_ / "copy";
  write_file(copy + "/res/big.txt", big, 0600);
  fs::create_directories(copy + "/log");
  for (const auto& [path, data] : read_tree(bundle_)) {
    if (data == "<dir>" || path == "res/big.txt") continue;
    const bool executable = path.compare(0, 4, "bin/") == 0;
    write_file((fs::path(copy) / path).string(), data, executable ? 0700 : 0600);
  }
  const timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
  ::utimensat(AT_FDCWD, (copy + "/README").c_str(), times, 0);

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

  // SOURCE_DATE_EPOCH stamps every member, and only changes the stamps.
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

TEST_F(MklauncherTest, MemberNamesOfUpTo99BytesArePacked) {
  // "./corvexiaclientsos/" has 20 bytes: 79 more make the longest name the launcher reads.
  const std::string folder(38, 'd');
  const std::string file(40, 'f');
  write_file(bundle_ + "/" + folder + "/" + file, "x");
  ASSERT_EQ(std::strlen(kPrefix) + folder.size() + 1 + file.size(), tar::kMaxNameLength);

  const ProcessResult packed = Pack(bundle_, output_);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const ProcessResult listed = run_mklauncher({"list", output_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> names = lines_of(listed.out);
  EXPECT_NE(std::find(names.begin(), names.end(), kPrefix + folder + "/" + file), names.end());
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
  const std::string name_79(79, 'n');  // 20 + 79 + 1 = 100 bytes as a folder or a file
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
  too_long += "# " + std::string(4096 - too_long.size() - 3, '#') + "\n";
  ASSERT_EQ(too_long.size(), 4096u);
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
      {"template of 4096 bytes", set_template(too_long), "bundle/corvexia.desktop",
       "4096 bytes, more than the 4095"},
      {"template with a zero byte", set_template(with_zero), "bundle/corvexia.desktop",
       "zero byte at offset 20"},
      {"member name of 100 bytes",
       [name_79](MklauncherTest* t) { write_file(t->bundle_ + "/" + name_79 + "x", "x"); },
       "bundle/" + name_79 + "x", "member name has 100 bytes, more than the 99"},
      {"folder name of 100 bytes",
       [name_79](MklauncherTest* t) { fs::create_directories(t->bundle_ + "/" + name_79); },
       "bundle/" + name_79, "member name has 100 bytes, more than the 99"},
      {"file of 2 GiB",
       [](MklauncherTest* t) {
         const std::string path = t->bundle_ + "/res/huge.bin";
         write_file(path, "");
         fs::resize_file(path, std::uintmax_t{1} << 31);  // sparse: no disk space taken
       },
       "bundle/res/huge.bin", "2147483648 bytes; the launcher unpacks files of less than 2 GiB"},
      {"name like the launcher's files in progress",
       [](MklauncherTest* t) { write_file(t->bundle_ + "/res/.corvexia-new-mine", "x"); },
       "bundle/res/.corvexia-new-mine", "names beginning with .corvexia-new- are the launcher's"},
      {"folder named like the launcher's files in progress",
       [](MklauncherTest* t) {
         fs::create_directories(t->bundle_ + "/.corvexia-new-0123456789abcdef");
       },
       "bundle/.corvexia-new-0123456789abcdef", "are the launcher's own"},
      {"symbolic link",
       [](MklauncherTest* t) { fs::create_symlink("README", t->bundle_ + "/res/readme-link"); },
       "bundle/res/readme-link", "a symbolic link; only folders and regular files"},
      {"symbolic link to a folder",
       [](MklauncherTest* t) { fs::create_directory_symlink("res", t->bundle_ + "/lib"); },
       "bundle/lib", "a symbolic link"},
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
                            "/log/null: it is a character device; only folders and regular "
                            "files can be packed\n");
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

  enum class Programs { kScripts, kOwn, kOther, kMixed };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before BUNDLE_DIR OUTPUT
    const char* want_machine;       // the image packed with; nullptr: refused
    std::string want_err;           // part of the one line of a refusal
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
       nullptr,
       "its bin/ holds no program that names its machine; name an image, or give --machine",
       Programs::kScripts},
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
    entry.member = TarMember{kPrefix + name, true, mode, 0, 0};
    return entry;
  };
  auto file = [](const std::string& name, const std::string& data) {
    TarEntry entry;
    entry.member = TarMember{name, false, 0664, data.size(), 0};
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
      {"folder the launcher can't fill",
       [&] {
         return plus({folder("locked/", 0555), file(kPrefix + std::string("locked/f"), "x")});
       },
       1, "its folder corvexiaclientsos/locked has mode 0555"},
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
      {"template of 5000 bytes",
       [&] {
         std::vector<TarEntry> entries = good;
         TarEntry& entry = find(entries, "corvexia.desktop");
         entry.data += std::string(5000 - entry.data.size(), '#');
         entry.member.size = entry.data.size();
         return make_tar(entries);
       },
       1, "more than the 4095"},
      {"bad header checksum",
       [&] {
         std::string tar = make_tar(good);
         tar[tar::kBlockSize * 1 + tar::kMtime.offset] = '1';  // the second header
         return tar;
       },
       1, "member 2 of the tar archive has a bad header checksum"},
      {"no end block",
       [&] {
         const std::string tar = make_tar(good);
         return tar.substr(0, tar.size() - 2 * tar::kBlockSize);
       },
       1, "the tar archive has no end block"},
      {"cut inside a member",
       [&] {
         const std::string tar = make_tar(good);
         return tar.substr(0, tar.size() - 2 * tar::kBlockSize - 100);
       },
       1, "the tar archive is cut short inside"},
      // The launch unpacks these, maybe not as meant.
      {"symbolic link member",
       [&] {
         TarEntry link = file(kPrefix + std::string("link"), "");
         link.type = '2';
         return plus({link});
       },
       0, "warning: member ./corvexiaclientsos/link: a symbolic link, which the launch skips"},
      {"member outside the bundle folder", [&] { return plus({file("./other/file", "x")}); }, 0,
       "outside the bundle folder corvexiaclientsos/; the launch writes it beside the launcher "
       "file, as other/file"},
      {"absolute name", [&] { return plus({file("/corvexiaclientsos/abs.txt", "x")}); }, 0,
       "warning: member /corvexiaclientsos/abs.txt: the launch drops the leading \"/\" and "
       "writes it below the launcher file's folder, as corvexiaclientsos/abs.txt"},
      {"folder empty but locked", [&] { return plus({folder("locked/", 0555)}); }, 0, nullptr},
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
         // A 99-byte name, then a 100th byte where the field's NUL should be.
         std::string tail = make_tar({file(kPrefix + std::string(79, 'a'), "")});
         tail[tar::kMaxNameLength] = 'b';
         char sum[8];
         std::snprintf(sum, sizeof sum, "%06o",
                       tar_header_checksum(reinterpret_cast<const unsigned char*>(tail.data())));
         tail.replace(tar::kChecksum.offset, 6, sum, 6);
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

  std::vector<std::string> want = {std::string("image: ") + LAUNCHER_MACHINE};
  for (const TarEntry& entry : small_bundle_entries()) want.push_back(entry.member.name);
  EXPECT_EQ(lines_of(listed.out), want);

  write_file(dir_ / "payload.tgz", payload_of(output_));
  const ProcessResult tar =
      run_process({"/bin/tar", "-tzf", dir_ / "payload.tgz"}, tool_environment());
  ASSERT_EQ(tar.status, 0) << tar.err;
  // After the image's machine, the members as GNU tar lists them.
  EXPECT_EQ(listed.out, want[0] + "\n" + tar.out);

  // What the launch does with a member that its name does not say follows the name.
  std::vector<TarEntry> entries = small_bundle_entries();
  TarEntry link;
  link.member = TarMember{kPrefix + std::string("link"), false, 0777, 0, 0};
  link.type = '2';
  TarEntry absolute;
  absolute.member = TarMember{"/abs.txt", false, 0664, 1, 0};
  absolute.data = "x";
  entries.push_back(link);
  entries.push_back(absolute);
  write_launcher_file(dir_ / "odd.run", LAUNCHER_IMAGE, gzip(make_tar(entries)));
  const ProcessResult odd = run_mklauncher({"list", dir_ / "odd.run"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  const std::vector<std::string> odd_lines = lines_of(odd.out);
  ASSERT_EQ(odd_lines.size(), 1 + entries.size());  // the image's machine, then the members
  EXPECT_EQ(odd_lines[entries.size() - 1],
            kPrefix + std::string("link  (skipped: a symbolic link)"));
  EXPECT_EQ(odd_lines.back(), "/abs.txt  (written as abs.txt)");
  EXPECT_EQ(lines_of(odd.err).size(), 3u) << odd.err;  // the same three as verify gives

  // A damaged file lists what can be read, then says what is wrong.
  write_launcher_file(dir_ / "cut.run", LAUNCHER_IMAGE, payload_of(output_).substr(0, 40));
  const ProcessResult cut = run_mklauncher({"list", dir_ / "cut.run"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("the payload is cut short"), std::string::npos) << cut.err;
}

}  // namespace
