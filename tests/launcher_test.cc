// launcher_test.cc -- the launch spine, through launcher files run as processes: the image as
// built, the destination folder from the launcher's own path, arguments and environment.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/launcher_files.h"

namespace {

namespace fs = std::filesystem;

bool contains_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The lines that end a launch before it reaches the unpacking.
void expect_past_copy_out(const ProcessResult& run) {
  for (const char* line : {"[ERROR] open elf file failed", "[ERROR] read elf file failed",
                           "[ERROR] extract file failed", "[ERROR] get dest folder failed"}) {
    EXPECT_FALSE(contains_line(run.out, line)) << run.out;
  }
}

// The image, and the sample's programs with it, run on any desktop of their machine: fully
// static, no loader, no library to find, whatever C library the desktop has.
TEST(LauncherImageTest, NeedsNoSharedLibrary) {
  if (!LAUNCHER_STATIC_RUNTIME) {
    GTEST_SKIP() << "this build links the image against the shared C library "
                    "(LAUNCHER_STATIC_RUNTIME is OFF, as the sanitizers need)";
  }
  const std::string programs[] = {LAUNCHER_IMAGE,
                                  std::string(SAMPLE_BUNDLE_DIR) + "/bin/corvexiaclientsos",
                                  std::string(SAMPLE_BUNDLE_DIR) + "/bin/corvexiaclient_desktop"};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const ProcessResult dynamic =
        run_process({"/usr/bin/readelf", "--dynamic", "--wide", program}, tool_environment());
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_EQ(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
    const ProcessResult headers = run_process(
        {"/usr/bin/readelf", "--program-headers", "--wide", program}, tool_environment());
    ASSERT_EQ(headers.status, 0) << headers.err;
    EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << "it names a loader";
  }
  // ET_EXEC, not ET_DYN: shared-mime-info before 2.1 types every ET_DYN file as a shared
  // library, which file managers refuse to run.
  const ProcessResult file_header = run_process(
      {"/usr/bin/readelf", "--file-header", "--wide", LAUNCHER_IMAGE}, tool_environment());
  ASSERT_EQ(file_header.status, 0) << file_header.err;
  EXPECT_NE(file_header.out.find("Type:                              EXEC "), std::string::npos)
      << file_header.out;
}

TEST(LauncherImageTest, CarriesTheRecordInItsOwnSection) {
  const ProcessResult sections = run_process(
      {"/usr/bin/readelf", "--section-headers", "--wide", LAUNCHER_IMAGE}, tool_environment());
  ASSERT_EQ(sections.status, 0) << sections.err;
  std::string line;
  for (std::string::size_type start = 0, end; start < sections.out.size(); start = end + 1) {
    end = sections.out.find('\n', start);
    if (end == std::string::npos) end = sections.out.size();
    if (sections.out.find(" .tgzfile ", start) < end)
      line = sections.out.substr(start, end - start);
  }
  ASSERT_FALSE(line.empty()) << sections.out;
  // [Nr] Name Type Address Off Size ES Flg Lk Inf Al
  char name[32];
  char type[32];
  char flags[8];
  unsigned long long address = 0, offset = 0, size = 0, entry_size = 0, link = 0, info = 0,
                     align = 0;
  const char* fields = line.c_str() + line.find(']') + 1;
  ASSERT_EQ(std::sscanf(fields, "%31s %31s %llx %llx %llx %llx %7s %llu %llu %llu", name, type,
                        &address, &offset, &size, &entry_size, flags, &link, &info, &align),
            10)
      << line;
  EXPECT_STREQ(type, "PROGBITS");
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(flags, "WA");
  EXPECT_EQ(align, 8u);
}

// The sample template, filled as the launcher fills it, is a desktop entry that the desktop's
// own checker accepts without a word, with the actions that the launch adds.
TEST(SampleBundleTest, TheTemplateFilledIsAValidDesktopEntry) {
  const char* const kValidator = "/usr/bin/desktop-file-validate";
  if (::access(kValidator, X_OK) != 0) {
    GTEST_SKIP() << kValidator << " is missing (Debian package desktop-file-utils)";
  }
  TempDir dir;
  const std::string bundle = dir / "apps/corvexiaclientsos";
  std::string text = read_file(std::string(SAMPLE_SOURCE_DIR) + "/corvexia.desktop");
  for (const auto& [placeholder, path] :
       {std::pair<std::string, std::string>{"[PATH_TO_BIN]", "/bin/corvexiaclientsos"},
        std::pair<std::string, std::string>{"[PATH_TO_ICON]", "/res/icon/corvexia_client.png"}}) {
    const std::string::size_type at = text.find(placeholder);
    ASSERT_NE(at, std::string::npos) << placeholder;
    text.replace(at, placeholder.size(), bundle + path);
  }
  write_file(dir / "corvexia.desktop", with_launch_actions(text, bundle));
  const ProcessResult validated =
      run_process({kValidator, dir / "corvexia.desktop"}, tool_environment());
  EXPECT_EQ(validated.status, 0);
  EXPECT_EQ(validated.out + validated.err, "");
}

class LaunchTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LaunchSandbox sandbox_{dir_.path()};
};

TEST_F(LaunchTest, TheSampleLauncherUnpacksNextToItself) {
  const std::string apps = dir_ / "apps";
  const std::string launcher = apps + "/corvexia-sample.run";
  write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);

  const LaunchResult run = launch(launcher, sandbox_);
  EXPECT_EQ(run.process.out, "");
  EXPECT_EQ(run.process.status, 0);
  EXPECT_TRUE(run.left_archives.empty()) << run.left_archives.front();

  const std::string bundle = real_path(apps) + "/corvexiaclientsos";
  ASSERT_TRUE(fs::is_directory(bundle)) << "nothing unpacked";
  expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, bundle, TemplateState::kFilled);
  EXPECT_EQ(read_file(sandbox_.desktop + "/corvexia.desktop"),
            read_file(bundle + "/corvexia.desktop"));
  EXPECT_EQ(read_file(launcher), read_file(SAMPLE_LAUNCHER)) << "the launcher file changed";

  // The unpacked client runs, and says so on its output and in the bundle's log.
  const ProcessResult client =
      run_process({bundle + "/bin/corvexiaclientsos"}, sandbox_.env, sandbox_.home);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out.compare(0, 26, "corvexiaclientsos started "), 0) << client.out;
  EXPECT_EQ(read_file(bundle + "/log/client.log"), client.out);
  const ProcessResult companion =
      run_process({bundle + "/bin/corvexiaclient_desktop"}, sandbox_.env, sandbox_.home);
  EXPECT_EQ(companion.status, 0) << companion.err;
  EXPECT_EQ(companion.out, "the desktop entry " + bundle + "/corvexia.desktop starts " + bundle +
                               "/bin/corvexiaclientsos\n");
}

// Payloads as the real tools write them, each behind the bare image: GNU tar and bsdtar (one
// gzip member, read on the zlib path) and the packer's blocked payload. Every one unpacks the
// sample bundle byte for byte, on the machine the image is for. bsdtar by default looks for
// holes and stores a file that has some as a pax sparse entry: aarch64 programs have them (their
// segments are 64 KiB apart), so the build for aarch64 unpacks sparse entries here; the rows
// with --no-read-sparse store every file whole.
TEST_F(LaunchTest, PayloadsOfTheRealToolsUnpack) {
  struct Case {
    const char* name;
    const char* tool;     // /usr/bin/<tool> must be there
    const char* command;  // writes "$OUT" from the folder holding ./corvexiaclientsos
  };
  const Case cases[] = {
      {"GNU tar, gnu format", "tar", "tar --format=gnu -czf \"$OUT\" ./corvexiaclientsos"},
      {"GNU tar, posix format", "tar", "tar --format=posix -czf \"$OUT\" ./corvexiaclientsos"},
      {"bsdtar", "bsdtar", "bsdtar --no-read-sparse -czf \"$OUT\" ./corvexiaclientsos"},
      {"bsdtar, files with holes as sparse entries", "bsdtar",
       "bsdtar -czf \"$OUT\" ./corvexiaclientsos"},
      {"bsdtar, pax format", "bsdtar",
       "bsdtar --no-read-sparse --format=pax -czf \"$OUT\" ./corvexiaclientsos"},
      {"mklauncher's blocked payload", "", ""},
  };
  const std::string samples = fs::path(SAMPLE_BUNDLE_DIR).parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apps = dir_ / "apps";
    fs::remove_all(apps);
    const std::string launcher = apps + "/corvexia.run";
    if (*c.tool == '\0') {
      write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);
    } else if (::access((std::string("/usr/bin/") + c.tool).c_str(), X_OK) != 0) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/packages-test.txt lists it)";
      continue;
    } else {
      const std::string payload = dir_ / "payload.tar.gz";
      const ProcessResult packed =
          run_process({"/bin/sh", "-c", std::string("cd \"$1\" && OUT=\"$2\" && ") + c.command,
                       "sh", samples, payload},
                      tool_environment());
      ASSERT_EQ(packed.status, 0) << packed.err;
      write_launcher_file(launcher, LAUNCHER_IMAGE, read_file(payload));
    }
    const LaunchResult run = launch(launcher, sandbox_);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.status, 0);
    EXPECT_TRUE(run.left_archives.empty());
    expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, real_path(apps) + "/corvexiaclientsos",
                           TemplateState::kFilled);
  }
}

// A backslash in the launcher's path counts as a folder separator: "x\y.run" in apps unpacks
// into apps/x/, not beside the file and not into the working folder.
TEST_F(LaunchTest, ABackslashInTheFileNameSeparatesFolders) {
  const std::string apps = dir_ / "apps";
  const std::string launcher = apps + "/x\\y.run";
  write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);
  fs::create_directories(apps + "/x");

  const LaunchResult run = launch(launcher, sandbox_);
  expect_past_copy_out(run.process);
  EXPECT_EQ(run.process.out, "");
  EXPECT_EQ(run.process.status, 0);
  EXPECT_FALSE(fs::exists(apps + "/corvexiaclientsos"));
  EXPECT_FALSE(fs::exists(sandbox_.home + "/corvexiaclientsos"));
  expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, real_path(apps) + "/x/corvexiaclientsos",
                         TemplateState::kFilled);
}

// The same launcher where the folder "x" is missing: nothing is unpacked, neither beside the
// launcher nor in the working folder, and the launch fails at the unpacking.
TEST_F(LaunchTest, ABackslashNamingAMissingFolderUnpacksNothing) {
  const std::string apps = dir_ / "apps";
  const std::string launcher = apps + "/x\\y.run";
  write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);

  const LaunchResult run = launch(launcher, sandbox_);
  EXPECT_EQ(run.process.out, "[ERROR] unzip file failed\n");
  EXPECT_EQ(run.process.status, 255);
  EXPECT_TRUE(run.left_archives.empty());
  EXPECT_FALSE(fs::exists(apps + "/corvexiaclientsos"));
  EXPECT_FALSE(fs::exists(sandbox_.home + "/corvexiaclientsos"));
}

// The launcher reads its own path whole, however long: a path cut at 511 bytes would name no
// file. The file names are long so that the bundle's own paths stay short enough to unpack.
TEST_F(LaunchTest, LongLauncherPathsAreReadWhole) {
  const std::string root = real_path(dir_.path());
  const std::string file_name = std::string(240, 'l') + ".run";
  for (const std::size_t length : {511u, 512u, 700u}) {
    SCOPED_TRACE(length);
    // root/<length>/ then folders of "d"s up to the length that leaves room for the file name.
    std::string folder = root + "/" + std::to_string(length);
    const std::size_t folder_length = length - 1 - file_name.size();
    ASSERT_GT(folder_length, folder.size() + 1);
    while (folder.size() < folder_length) {
      const std::size_t room = folder_length - folder.size() - 1;  // less the "/"
      folder += "/" + std::string(std::min<std::size_t>(room, 200), 'd');
    }
    const std::string launcher = (fs::path(folder) / file_name).string();
    ASSERT_EQ(launcher.size(), length);
    write_file(launcher, read_file(SAMPLE_LAUNCHER), 0755);

    const LaunchResult run = launch(launcher, sandbox_);
    expect_past_copy_out(run.process);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.status, 0);
    EXPECT_TRUE(run.left_archives.empty()) << run.left_archives.front();
    expect_unpacked_bundle(SAMPLE_BUNDLE_DIR, folder + "/corvexiaclientsos",
                           TemplateState::kFilled);
  }
}

// Arguments, the working folder and any variable but those naming the desktop change nothing.
TEST_F(LaunchTest, ArgumentsAndEnvironmentChangeNothing) {
  const std::string plain = dir_ / "plain";
  const std::string odd = dir_ / "odd";
  const std::string tmpdir = dir_ / "tmpdir";
  fs::create_directories(tmpdir);
  write_file(plain + "/app.run", read_file(SAMPLE_LAUNCHER), 0755);
  write_file(odd + "/app.run", read_file(SAMPLE_LAUNCHER), 0755);

  const LaunchResult first = launch(plain + "/app.run", sandbox_);
  const LaunchResult second =
      launch(odd + "/app.run", sandbox_, {"--help", "-x", "/etc", "", "corvexiaclientsos"},
             {"TMPDIR=" + tmpdir, "LANG=tr_TR.UTF-8", "LC_ALL=C", "POSIXLY_CORRECT=1", "IFS=/",
              "PWD=/etc", "TZ=Pacific/Kiritimati", "CORVEXIA_DEBUG=1"},
             "/");

  EXPECT_EQ(second.process.out, first.process.out);
  EXPECT_EQ(second.process.status, first.process.status);
  EXPECT_EQ(second.left_archives.size(), first.left_archives.size());
  EXPECT_TRUE(fs::is_empty(tmpdir));
  EXPECT_FALSE(fs::exists("/corvexiaclientsos"));
  std::map<std::string, std::string> plain_tree = read_tree(plain);
  std::map<std::string, std::string> odd_tree = read_tree(odd);
  // The filled templates name their own folders; all else is the same.
  for (auto* tree : {&plain_tree, &odd_tree}) tree->erase("corvexiaclientsos/corvexia.desktop");
  EXPECT_EQ(plain_tree, odd_tree);
  EXPECT_GT(plain_tree.size(), 2u) << "nothing was unpacked";
}

// A launch long enough to notice (a payload of 160 MB, slowed down to a twentieth) shows its
// progress on standard error when that is a terminal: one line that rewrites itself, its
// percentage only ever growing, ending at 100 % with a newline; payloads of both readers (the
// packer's blocked one, counted in archive bytes, and GNU tar's single gzip member, counted in
// compressed bytes). Standard output keeps only its own lines (none), and without a terminal
// nothing is added to standard error. The line speaks the user's language where the terminal's
// character set can show it.
TEST_F(LaunchTest, ALongLaunchShowsItsProgressOnATerminal) {
  if (under_emulator()) {
    GTEST_SKIP() << "a payload of this size takes minutes under the emulator; the display is the "
                    "same code in every build";
  }
  constexpr std::size_t kMegabytes = 160;
  const std::string blocked = large_launcher(dir_ / "blocked", kMegabytes);
  const std::string gzip = hand_packed_launcher(dir_ / "gzip", [](const std::string& bundle) {
    write_random_file(bundle + "/" + kFillerName, kMegabytes);
  });
  struct Case {
    const char* name;
    const std::string& launcher;
    ErrorOutput errors;
    std::vector<std::string> env = {};             // the locale: none, so English
    const char* prefix = "Installing Corvexia: ";  // the line before the percentage
    const char* suffix = " %";                     // and after it
  };
  const Case cases[] = {
      {"blocked payload, terminal", blocked, ErrorOutput::kTerminal},
      {"gzip payload, terminal", gzip, ErrorOutput::kTerminal},
      {"blocked payload, pipe", blocked, ErrorOutput::kPipe},
      // In the user's language, where the terminal takes its characters: a UTF-8 locale, or a
      // text in plain ASCII; never a translation in a character set that it is not written in.
      {"Japanese, UTF-8",
       blocked,
       ErrorOutput::kTerminal,
       {"LANG=ja_JP.UTF-8"},
       "Corvexia をインストールしています: ",
       "%"},
      {"Japanese, EUC-JP", blocked, ErrorOutput::kTerminal, {"LANG=ja_JP.eucJP"}},
      {"German, Latin-1",
       blocked,
       ErrorOutput::kTerminal,
       {"LANG=de_DE"},
       "Corvexia wird installiert: ",
       " %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apps = dir_ / "apps";
    const std::string launcher = apps + "/corvexia-large.run";
    std::error_code ec;
    fs::remove_all(apps, ec);
    fs::create_directories(apps, ec);
    fs::copy_file(c.launcher, launcher, ec);
    ASSERT_FALSE(ec) << ec.message();
    TempArchiveWatch watch;
    std::vector<std::string> env = sandbox_.env;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProcessResult run = run_slowed({launcher}, env, sandbox_.home, c.errors);
    EXPECT_TRUE(watch.new_archives().empty());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(fs::file_size(apps + "/corvexiaclientsos/" + kFillerName), kMegabytes * 1000000);
    if (c.errors == ErrorOutput::kPipe) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    // "\rInstalling Corvexia: 12 %\rInstalling Corvexia: 57 %...\rInstalling Corvexia: 100 %\n"
    ASSERT_GT(run.err.size(), 1u);
    EXPECT_EQ(run.err.front(), '\r') << run.err;
    EXPECT_EQ(run.err.back(), '\n') << run.err;
    const std::string prefix = c.prefix;
    const std::string suffix = c.suffix;
    int last = -1;
    for (std::string::size_type at = 1; at < run.err.size();) {
      std::string::size_type end = run.err.find('\r', at);
      if (end == std::string::npos) end = run.err.size() - 1;  // before the newline
      const std::string shown = run.err.substr(at, end - at);
      ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown;
      ASSERT_GE(shown.size(), prefix.size() + suffix.size()) << shown;
      ASSERT_EQ(shown.substr(shown.size() - suffix.size()), suffix) << shown;
      const int percent = std::atoi(shown.c_str() + prefix.size());
      EXPECT_EQ(shown, std::string(prefix).append(std::to_string(percent)).append(suffix));
      EXPECT_GT(percent, last) << run.err;
      last = percent;
      at = end + 1;
    }
    EXPECT_EQ(last, 100) << run.err;
  }
}

}  // namespace
