// payload_check_test.cc -- the checker behind `mklauncher verify` held to the launch itself: a
// table of payloads, each behind the bare image, launched as a process and verified; their answers
// agree, the warnings are those meant, and --strict refuses a file that draws any.
// SPDX-License-Identifier: MIT
//
// The checker answers for a launch by an ordinary user (a folder whose mode keeps its owner out
// stops such a launch, not root's). Run as root, the launches run as the user nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry_format/entry_format.h"
#include "tests/launcher_files.h"
#include "untar/tar_format.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "./corvexiaclientsos/";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;
constexpr std::size_t kGzipTrailerSize = 8;  // CRC-32, then the length

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TarEntry file_entry(const std::string& name, const std::string& data, char type = 0) {
  TarEntry entry;
  entry.member = TarMember{name, TarKind::kFile, 0664, type == 0 ? data.size() : 0, 0, "", {}};
  entry.data = type == 0 ? data : "";
  entry.type = type;
  return entry;
}

TarEntry folder_entry(const std::string& name, unsigned mode) {
  TarEntry entry;
  entry.member = TarMember{name, TarKind::kFolder, mode, 0, 0, "", {}};
  return entry;
}

TarEntry link_entry(const std::string& name, TarKind kind, const std::string& target) {
  TarEntry entry;
  entry.member = TarMember{name, kind, 0777, 0, 0, target, {}};
  return entry;
}

std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

// How a launcher file is launched here: as an ordinary user, through setpriv when this runs as
// root. Empty when it can't be.
std::vector<std::string> ordinary_user_prefix(bool* possible) {
  *possible = true;
  if (::geteuid() != 0) return {};
  if (::access(kSetpriv, X_OK) != 0) {
    *possible = false;
    return {};
  }
  const std::string id = std::to_string(kNobody);
  return {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Gives `path` and everything below it to the user nobody, so that a launch as that user reads
// its launcher file, writes beside it and finds its desktop.
void give_to_nobody(const std::string& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
  }
}

TEST(PayloadCheck, VerifyAgreesWithTheLaunch) {
  bool as_ordinary_user = false;
  const std::vector<std::string> prefix = ordinary_user_prefix(&as_ordinary_user);

  const std::vector<TarEntry> bundle = small_bundle_entries();
  const std::string tar = make_tar(bundle);
  const std::string end(2 * tar::kBlockSize, '\0');
  const std::string members = tar.substr(0, tar.size() - end.size());
  const auto plus = [&](const std::vector<TarEntry>& more) {
    return members + make_tar(more);  // make_tar ends them with the end blocks
  };
  const std::string gz = gzip(tar);
  const std::string blocked = blocked_payload(tar, 1024, 2);

  // The warnings of a payload that the launch unpacks; kFails for one that it does not.
  constexpr int kFails = -1;
  struct Case {
    const char* name;
    std::string payload;
    const char* says;  // in verify's warnings, or on its last line when the launch fails
    const char* junk_before = "";    // bytes between the image and the payload
    std::uint64_t record_short = 0;  // the record says this many bytes less than the payload
    int warnings = 0;                // or kFails
    bool ordinary_user_only = false;
  };
  const Case cases[] = {
      // The launch unpacks these.
      {"the packer's blocked payload", blocked_payload(tar), nullptr},
      {"blocked in pieces of 1 KiB", blocked, nullptr},
      {"two plain gzip members", gzip(tar.substr(0, 3000)) + gzip(tar.substr(3000)), nullptr},
      {"not compressed", tar, nullptr},
      {"gzip and 64 zero bytes", gz + std::string(64, '\0'),
       "64 bytes after the payload's last gzip member are not gzip", "", 0, 1},
      {"a member /abs.txt after the bundle", gzip(plus({file_entry("/abs.txt", "abs\n")})),
       "drops the leading \"/\"", "", 0, 2},
      {"a symbolic link without a target",
       gzip(plus({file_entry(kPrefix + std::string("res/link"), "", '2')})),
       "its target is empty; the launch skips it", "", 0, 1},
      {"a hard link to no file",
       gzip(plus({file_entry(kPrefix + std::string("res/hard"), "", '1')})),
       "it names no file unpacked before it; the launch skips it", "", 0, 1},
      {"a folder that keeps its owner out, with a file in it",
       gzip(plus({folder_entry(kPrefix + std::string("locked/"), 0555),
                  file_entry(kPrefix + std::string("locked/inside"), "x")})),
       nullptr, "", 0, 0, true},
      {"8 MiB of zeros after the end blocks", gzip(tar + std::string(std::size_t{8} << 20, '\0')),
       "the launch decodes all of them before it ends", "", 0, 1},
      {"data after the end blocks",
       gzip(tar + make_tar({file_entry(kPrefix + std::string("late"), "late")})),
       "after its end block, which the launch never reads", "", 0, 1},
      {"gzip cut inside its trailer", gz.substr(0, gz.size() - kGzipTrailerSize / 2),
       "cut short after the archive's end", "", 0, 1},
      {"a member twice",
       gzip(plus({file_entry(kPrefix + std::string("README"), "Read me again.\n")})),
       "appears twice", "", 0, 1},
      {"bytes between the image and the payload", gz, "are never read", "junk", 0, 1},
      // The launch fails on these.
      {"a flipped byte", flipped(gz, gz.size() / 2), "the payload is damaged", "", 0, kFails},
      {"a flipped byte in a blocked member", flipped(blocked, blocked.size() / 2),
       "the payload is damaged", "", 0, kFails},
      {"a cut", gz.substr(0, gz.size() / 2), "the tar archive is cut short inside", "", 0, kFails},
      {"a cut blocked payload", blocked.substr(0, blocked.size() / 2), "the payload is cut short",
       "", 0, kFails},
      {"a wrong CRC", flipped(gz, gz.size() - kGzipTrailerSize), "incorrect data check", "", 0,
       kFails},
      {"a wrong CRC in a blocked member",
       flipped(blocked, blocked_members(blocked)[1].first + blocked_members(blocked)[1].second -
                            kGzipTrailerSize),
       "fails its CRC check", "", 0, kFails},
      {"traversal", gzip(plus({file_entry(kPrefix + std::string("../../escape"), "x")})), "\"..\"",
       "", 0, kFails},
      {"a bad header checksum", gzip(flipped(tar, tar::kBlockSize + tar::kMtime.offset)),
       "member 2 of the tar archive has a bad header checksum", "", 0, kFails},
      {"a file where the bundle has a folder",
       gzip(plus({file_entry(kPrefix + std::string("bin"), "x")})),
       "a file where member ./corvexiaclientsos/bin/ made a folder", "", 0, kFails},
      {"the record one byte short", gz, "bad header checksum", "", 1, kFails},
      {"the launcher's own record in the payload",
       gzip(plus({file_entry(kPrefix + std::string(".corvexia-launcher/installed"), "x")})),
       "the launcher keeps its record of the installed bundle under this name", "", 0, kFails},
      // What earlier members of the archive stand in the way of.
      {"a folder where the bundle has a file",
       gzip(plus({folder_entry(kPrefix + std::string("README/"), 0775)})),
       "a folder where member ./corvexiaclientsos/README is a file", "", 0, kFails},
      {"a file below a file of the bundle",
       gzip(plus({file_entry(kPrefix + std::string("README/x"), "x")})),
       "its folder corvexiaclientsos/README is a file (member ./corvexiaclientsos/README)", "", 0,
       kFails},
      {"a link where the bundle has a folder",
       gzip(plus({link_entry(kPrefix + std::string("bin"), TarKind::kSymlink, "res")})),
       "a link where member ./corvexiaclientsos/bin/ made a folder", "", 0, kFails},
      {"a second name whose file a later folder took",
       gzip(plus({link_entry(kPrefix + std::string("h1"), TarKind::kHardLink,
                             kPrefix + std::string("README")),
                  link_entry(kPrefix + std::string("h2"), TarKind::kHardLink,
                             kPrefix + std::string("h1")),
                  folder_entry(kPrefix + std::string("h1/"), 0775)})),
       "the file it names, corvexiaclientsos/h1, is a folder", "", 0, kFails},
      {"a second name whose file a later symbolic link took",
       gzip(plus({link_entry(kPrefix + std::string("h1"), TarKind::kHardLink,
                             kPrefix + std::string("README")),
                  link_entry(kPrefix + std::string("h2"), TarKind::kHardLink,
                             kPrefix + std::string("h1")),
                  link_entry(kPrefix + std::string("h1"), TarKind::kSymlink, "README")})),
       "the file it names, corvexiaclientsos/h1, is gone", "", 0, kFails},
  };

  TempDir dir;
  LaunchSandbox sandbox(dir / "sandbox");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ordinary_user_only && !as_ordinary_user) continue;  // root here, without setpriv
    const std::string folder = dir / ("apps" + std::to_string(n++));
    const std::string launcher = folder + "/app.run";
    write_launcher_file(launcher, LAUNCHER_IMAGE, c.junk_before + c.payload,
                        c.payload.size() - c.record_short);

    const ProcessResult verified = run_mklauncher({"verify", launcher});
    give_to_nobody(dir.path());
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> launch_argv = emulated({launcher});  // the wrapper runs it
    argv.insert(argv.end(), launch_argv.begin(), launch_argv.end());
    TempArchiveWatch watch;
    const ProcessResult launched = run_process(argv, sandbox.env, sandbox.home);
    EXPECT_EQ(watch.new_archives(), std::vector<std::string>{});

    // The one question: would the launch unpack it?
    EXPECT_EQ(launched.status == 0, verified.status == 0)
        << "launch: " << launched.status << " " << launched.out << "verify: " << verified.status
        << " " << verified.err;
    const bool unpacks = c.warnings != kFails;
    EXPECT_EQ(launched.status, unpacks ? 0 : 255) << launched.out;
    EXPECT_EQ(verified.status, unpacks ? 0 : 1) << verified.err;
    const std::vector<std::string> lines = lines_of(verified.err);
    if (!unpacks) {
      EXPECT_EQ(launched.out.substr(launched.out.rfind('[')), "[ERROR] unzip file failed\n");
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(c.says), std::string::npos) << verified.err;
      continue;
    }
    EXPECT_EQ(launched.out, "");
    const auto warnings = static_cast<std::size_t>(c.warnings);
    EXPECT_EQ(count_of(verified.err, ": warning: "), warnings) << verified.err;
    EXPECT_EQ(lines.size(), warnings) << verified.err;
    if (c.says != nullptr) {
      EXPECT_NE(verified.err.find(c.says), std::string::npos) << verified.err;
    }
    const ProcessResult strict = run_mklauncher({"verify", "--strict", launcher});
    EXPECT_EQ(strict.status, c.warnings > 0 ? 1 : 0) << strict.err;
  }
}

// The command that a desktop starts from the entry `path`: as GLib reads it, when this build has
// GLib's probe (glib_exec_probe, this machine only), else as desktop_entry_command reads it.
std::vector<std::string> entry_command(const std::string& path) {
  std::vector<std::string> args;
#ifdef GLIB_EXEC_PROBE
  // In the sanitizer build the probe is instrumented too, and GLib keeps its caches for the life
  // of the process: no leak report for them.
  std::vector<std::string> env = tool_environment();
  for (std::string& var : env) {
    if (var.rfind("ASAN_OPTIONS=", 0) == 0) var += ":detect_leaks=0";
  }
  const ProcessResult probe = run_process({GLIB_EXEC_PROBE, path}, env);
  EXPECT_EQ(probe.status, 0) << "GLib does not take the entry: " << probe.err;
  for (std::string::size_type start = 0; start < probe.out.size();) {
    const std::string::size_type end = probe.out.find('\0', start);
    args.push_back(probe.out.substr(start, end - start));
    start = end == std::string::npos ? probe.out.size() : end + 1;
  }
#else
  std::string error;
  EXPECT_EQ(desktop_entry_command(read_file(path), &args, &error), 0) << error;
#endif
  return args;
}

// A template that puts its placeholder inside double quotes packs, passes verify, and its launch
// from a folder whose name holds a blank, double quotes and a dollar sign gives entries from which
// the desktop starts the client by its exact path, with the template's arguments.
TEST(PayloadCheck, AQuotedPlaceholderStartsTheClientFromAnyFolder) {
  TempDir dir;
  const std::string bundle = dir / "bundle";
  make_small_bundle(bundle);
  write_file(bundle + "/corvexia.desktop",
             "[Desktop Entry]\nType=Application\nName=Small Client\n"
             "Exec=\"[PATH_TO_BIN]\" --mode desktop %U\nIcon=[PATH_TO_ICON]\nTerminal=false\n");
  const std::string folder = dir / "My \"Apps\" $HOME";
  const std::string launcher = folder + "/app.run";
  fs::create_directories(folder);
  const ProcessResult packed = run_mklauncher({LAUNCHER_IMAGE, bundle, launcher});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const ProcessResult verified = run_mklauncher({"verify", launcher});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  const LaunchSandbox sandbox(dir / "sandbox");
  const LaunchResult launched = launch(launcher, sandbox);
  ASSERT_EQ(launched.process.status, 0) << launched.process.out;
  const std::string unpacked = real_path(folder) + "/corvexiaclientsos";
  const std::vector<std::string> want = {unpacked + "/bin/corvexiaclientsos", "--mode", "desktop"};
  for (const std::string& entry :
       {unpacked + "/corvexia.desktop", sandbox.desktop + "/corvexia.desktop",
        sandbox.home + "/.local/share/applications/corvexia.desktop"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(entry_command(entry), want) << read_file(entry);
  }
}

}  // namespace
