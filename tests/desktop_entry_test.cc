// desktop_entry_test.cc -- the desktop entry, the desktop refresh and the launch-file modes,
// called in a sandbox HOME with recording stand-ins for gio and xdg-open.
// SPDX-License-Identifier: MIT
#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"
#include "install_record/install_record.h"
#include "tests/desktop_sandbox.h"
#include "tests/mount_namespace.h"

namespace {

using desktop_test::ChildResult;
using desktop_test::Denial;
using desktop_test::DesktopSandbox;
using desktop_test::exists;
using desktop_test::file_mode;
using desktop_test::read_file;
using desktop_test::run_in_child;
using desktop_test::wait_for_records;
using desktop_test::write_file;

// A template in the shape of the shipped one: these lines around the Exec and Icon lines.
constexpr char kTemplateHead[] =
    "# Desktop entry of the Corvexia client; the launcher fills in the two paths.\n"
    "[Desktop Entry]\n"
    "Version=1.0\n"
    "Type=Application\n"
    "Name=Corvexia\n"
    "Name[de]=Corvexia Fernwartung\n"
    "GenericName=Remote support client\n"
    "Comment=Start the Corvexia client\n";
constexpr char kTemplateTail[] =
    "Terminal=false\n"
    "Categories=Network;RemoteAccess;\n"
    "StartupNotify=true\n";
const std::string kTemplate =
    std::string(kTemplateHead) + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n" + kTemplateTail;

constexpr char kEarlierEntry[] = "[Desktop Entry]\nName=entry of an earlier run\n";

// Replaces every "@R@" in `text` by the sandbox folder.
std::string expand(std::string text, const std::string& root) {
  for (std::string::size_type at = text.find("@R@"); at != std::string::npos;
       at = text.find("@R@", at + root.size())) {
    text.replace(at, 3, root);
  }
  return text;
}

// Runs a command line and returns its standard output and error together.
std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The SHA-256 of `data` in hex, as sha256sum writes it.
std::string sha256_hex(const std::string& data) {
  char path[] = "/tmp/corvexia-sum-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::string();
  ::close(fd);
  write_file(path, data);
  const std::string out = command_output(std::string("sha256sum <") + path);
  ::unlink(path);
  return out.substr(0, out.find(' '));
}

// The gio calls that mark `path`, whose content has the SHA-256 `checksum`, as trusted: GNOME's
// mark, then the marks of XFCE, MATE and LXQt.
std::vector<std::vector<std::string>> trust_records(const std::string& gio, const std::string& path,
                                                    const std::string& checksum) {
  return {
      {gio, "set", path, "metadata::trusted", "true"},
      {gio, "set", "-t", "string", path, "metadata::xfce-exe-checksum", checksum},
      {gio, "set", "-t", "string", path, "metadata::caja-trusted-launcher", "true"},
      {gio, "set", "-t", "string", path, "metadata::trust", "true"},
  };
}
constexpr std::size_t kMarksPerFile = 4;  // one gio call each

// `text` with `line` inserted after its "[Desktop Entry]" line, as the menu entry has it.
std::string with_line_after_header(std::string text, const std::string& line) {
  const std::string::size_type header = text.find("[Desktop Entry]");
  return text.insert(text.find('\n', header) + 1, line);
}

// Runs `command` with "$1" standing for `path`, whatever characters it holds; returns its
// standard output and error together.
std::string command_on(const std::string& command, const std::string& path) {
  ::setenv("CORVEXIA_TEST_PATH", path.c_str(), 1);
  std::string output = command_output("set -- \"$CORVEXIA_TEST_PATH\"; " + command);
  ::unsetenv("CORVEXIA_TEST_PATH");
  return output;
}

// Starts the entry `path` with the real GLib (`gio launch`, no session bus); returns what gio
// printed.
std::string gio_launch(const std::string& path) {
  ::setenv("GIO_USE_VFS", "local", 1);  // no session bus in this sandbox
  std::string output = command_on("/usr/bin/gio launch \"$1\"", path);
  ::unsetenv("GIO_USE_VFS");
  return output;
}

// The command that GLib reads from the entry `path`; see glib_entry_command.
std::vector<std::string> glib_command(const std::string& path, int* status) {
  return desktop_test::glib_entry_command(GLIB_EXEC_PROBE, path, status);
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  std::string copy_path() const { return sandbox_.desktop() + "/corvexia.desktop"; }
  std::vector<std::string> trust_record(const std::string& path) const {
    return {sandbox_.tools() + "/gio", "set", path, "metadata::trusted", "true"};
  }
  ChildResult generate(const std::string& bundle, Denial denial = Denial::kNone,
                       unsigned seed = 1) const {
    return run_in_child(
        [&] {
          std::srand(seed);
          return generate_desktop_entry(bundle);
        },
        sandbox_.root(), denial);
  }

  DesktopSandbox sandbox_;
};

// Paths go into the entry so that GLib starts exactly the client: a plain path as it is, any
// other as one quoted Exec argument; the Icon value as a string value.
TEST_F(DesktopEntryTest, FillsTemplateInPlaceAndOnDesktop) {
  struct Case {
    const char* name;
    const char* folder;  // the launcher's folder below the sandbox
    std::string entry_template;
    std::string want;      // "@R@" stands for the sandbox folder
    const char* try_exec;  // the line the menu entry has after its group header
    bool launchable;       // the real GLib starts the client from the entries
    bool valid = true;     // desktop-file-validate accepts it (it refuses CRLF line ends)
  };
  const std::string plain_exec = "Exec=@R@/apps/corvexiaclientsos/bin/corvexiaclientsos\n";
  const std::string plain_icon = "Icon=@R@/apps/corvexiaclientsos/res/icon/corvexia_client.png\n";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Corvexia\n";
  const char* plain_try_exec = "TryExec=@R@/apps/corvexiaclientsos/bin/corvexiaclientsos\n";
  const Case cases[] = {
      {"plain folder", "apps", kTemplate, kTemplateHead + plain_exec + plain_icon + kTemplateTail,
       plain_try_exec, true},
      {"icon placeholder first", "apps", head + "Icon=[PATH_TO_ICON]\nExec=[PATH_TO_BIN]\n",
       head + plain_icon + plain_exec, plain_try_exec, true},
      {"each placeholder twice: only the first is replaced", "apps",
       head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n# [PATH_TO_BIN] [PATH_TO_ICON]\n",
       head + plain_exec + plain_icon + "# [PATH_TO_BIN] [PATH_TO_ICON]\n", plain_try_exec, true},
      {"CRLF line ends pass through", "apps",
       "[Desktop Entry]\r\nType=Application\r\nName=Corvexia\r\nExec=[PATH_TO_BIN]\r\n"
       "Icon=[PATH_TO_ICON]\r\n",
       "[Desktop Entry]\r\nType=Application\r\nName=Corvexia\r\n"
       "Exec=@R@/apps/corvexiaclientsos/bin/corvexiaclientsos\r\n"
       "Icon=@R@/apps/corvexiaclientsos/res/icon/corvexia_client.png\r\n",
       "TryExec=@R@/apps/corvexiaclientsos/bin/corvexiaclientsos\r\n", true, false},
      {"blank in folder", "My Apps", head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       head + "Exec=\"@R@/My Apps/corvexiaclientsos/bin/corvexiaclientsos\"\n"
              "Icon=@R@/My Apps/corvexiaclientsos/res/icon/corvexia_client.png\n",
       "TryExec=@R@/My Apps/corvexiaclientsos/bin/corvexiaclientsos\n", true},
      // GLib looks the program up before it undoes "%%": the shell is the program, and runs the
      // client by its path, its first argument.
      {"percent sign is no field code", "100% sure",
       head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       head + "Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" "
              "\"@R@/100%% sure/corvexiaclientsos/bin/corvexiaclientsos\"\n"
              "Icon=@R@/100% sure/corvexiaclientsos/res/icon/corvexia_client.png\n",
       "TryExec=@R@/100% sure/corvexiaclientsos/bin/corvexiaclientsos\n", true},
      {"quote, dollar, backquote, backslash", "a\"b$c`d\\e 'f'",
       head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       head + "Exec=\"@R@/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e "
              "'f'/corvexiaclientsos/bin/corvexiaclientsos\"\n"
              "Icon=@R@/a\"b$c`d\\\\e 'f'/corvexiaclientsos/res/icon/corvexia_client.png\n",
       "TryExec=@R@/a\"b$c`d\\\\e 'f'/corvexiaclientsos/bin/corvexiaclientsos\n", true},
      {"newline, tab and carriage return stay on the line", "line\nfeed\ttab\rret",
       head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       head + "Exec=\"@R@/line\\nfeed\\ttab\\rret/corvexiaclientsos/bin/corvexiaclientsos\"\n"
              "Icon=@R@/line\\nfeed\\ttab\\rret/corvexiaclientsos/res/icon/corvexia_client.png\n",
       "TryExec=@R@/line\\nfeed\\ttab\\rret/corvexiaclientsos/bin/corvexiaclientsos\n", true},
      {"placeholder inside the folder name", "[PATH_TO_ICON]",
       head + "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       head + "Exec=\"@R@/[PATH_TO_ICON]/corvexiaclientsos/bin/corvexiaclientsos\"\n"
              "Icon=@R@/[PATH_TO_ICON]/corvexiaclientsos/res/icon/corvexia_client.png\n",
       "TryExec=@R@/[PATH_TO_ICON]/corvexiaclientsos/bin/corvexiaclientsos\n", true},
  };
  const bool have_validator = !command_output("command -v desktop-file-validate").empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle(c.folder, c.entry_template);
    const std::string copy = sandbox.desktop() + "/corvexia.desktop";
    write_file(copy, kEarlierEntry);  // an existing copy is emptied and rewritten

    const ChildResult r =
        run_in_child([&] { return generate_desktop_entry(bundle); }, sandbox.root());
    EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "");
    const std::string want = expand(c.want, sandbox.root());
    EXPECT_EQ(read_file(bundle + "/corvexia.desktop"), want);
    EXPECT_EQ(read_file(copy), want);
    // Every path reaches gio unchanged, however odd; the checksum is that of the final text.
    std::vector<std::vector<std::string>> want_trust;
    for (const std::string& path : {copy, bundle + "/corvexia.desktop"}) {
      for (auto& record : trust_records(sandbox.tools() + "/gio", path, sha256_hex(want))) {
        want_trust.push_back(record);
      }
    }
    std::sort(want_trust.begin(), want_trust.end());
    EXPECT_EQ(wait_for_records(sandbox.records(), "gio", want_trust.size()), want_trust);

    // The menu entry: the same text with the TryExec line after the group header, mode 0644,
    // and the menu's cache brought up to date on its folder.
    EXPECT_EQ(read_file(sandbox.menu_entry()),
              with_line_after_header(want, expand(c.try_exec, sandbox.root())));
    EXPECT_EQ(file_mode(sandbox.menu_entry()), 0644);
    const std::string menu_folder = sandbox.home() + "/.local/share/applications";
    EXPECT_EQ(wait_for_records(sandbox.records(), "update-desktop-database", 1),
              (std::vector<std::vector<std::string>>{
                  {sandbox.tools() + "/update-desktop-database", "-q", menu_folder}}));

    for (const std::string& entry : {copy, sandbox.menu_entry()}) {
      SCOPED_TRACE(entry);
      if (have_validator && c.valid) {
        EXPECT_EQ(command_on("desktop-file-validate \"$1\"", entry), "");
      }
      if (!c.launchable) continue;
      // The real GLib reads the entry (for the menu entry: TryExec names a program that is
      // there) and starts the client by exactly its path.
      const std::string client = bundle + "/bin/corvexiaclientsos";
      const std::string launch = gio_launch(entry);
      const auto started = wait_for_records(sandbox.records(), "corvexiaclientsos", 1);
      ASSERT_EQ(started.size(), 1u) << launch;
      EXPECT_EQ(started[0], std::vector<std::string>{client}) << launch;
      for (const auto& f : std::filesystem::directory_iterator(sandbox.records())) {
        if (f.path().filename().string().rfind("corvexiaclientsos.", 0) == 0) {
          std::filesystem::remove(f.path());
        }
      }
    }
  }
  if (!have_validator) GTEST_SKIP() << "desktop-file-validate is not installed";
}

// Whether the template has the placeholder as an Exec argument of its own or inside double quotes,
// the entry hands GLib the client's exact path, whatever the name of the folder holds: GLib's own
// reading of the filled entry gives it back, and the client that gio starts gets it as its $0.
TEST_F(DesktopEntryTest, ExecGivesTheClientPathWhateverTheFolder) {
  struct Folder {
    const char* name;
    const char* folder;  // the launcher's folder below the sandbox
  };
  const Folder folders[] = {
      {"blank", "a b"},
      {"double quotes", "say \"hi\""},
      {"backslash", "back\\slash"},
      {"dollar sign and backquotes", "$HOME `id`"},
      {"percent signs", "100% %U"},
      {"newline, tab and carriage return", "line\nfeed\ttab\rret"},
      {"single quote", "it's"},
      {"hash after a blank", "a #b"},
      {"a placeholder", "[PATH_TO_BIN]"},
  };
  struct Template {
    const char* name;
    const char* exec_line;
    std::vector<std::string> arguments;  // what the client gets after its path
  };
  const Template templates[] = {
      {"placeholder alone", "Exec=[PATH_TO_BIN]\n", {}},
      {"placeholder in double quotes",
       "Exec=\"[PATH_TO_BIN]\" --mode desktop %U\n",
       {"--mode", "desktop"}},
      {"placeholder in double quotes after an escaped quote",
       "Exec=sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" \"[PATH_TO_BIN]\" --mode\n",
       {"--mode"}},
  };
  const bool have_validator = !command_output("command -v desktop-file-validate").empty();
  const std::string head = "[Desktop Entry]\nType=Application\nName=Corvexia\n";
  for (const Template& t : templates) {
    for (const Folder& f : folders) {
      SCOPED_TRACE(std::string(t.name) + ", " + f.name);
      const DesktopSandbox sandbox;
      const std::string bundle =
          sandbox.make_bundle(f.folder, head + t.exec_line + "Icon=[PATH_TO_ICON]\n");
      const ChildResult r =
          run_in_child([&] { return generate_desktop_entry(bundle); }, sandbox.root());
      ASSERT_EQ(r.exit_status, 0) << r.output;
      const std::string client = bundle + "/bin/corvexiaclientsos";
      std::vector<std::string> want = {client};
      // The wrapper shell runs the client with its own arguments; GLib hands it over as sh's $0.
      const bool wrapped = std::string(t.exec_line).rfind("Exec=sh ", 0) == 0;
      if (wrapped) want = {"sh", "-c", "exec \"$0\" \"$@\"", client};
      // A client's path with a "%" is no program that GLib finds before it undoes the "%%": the
      // launch makes the shell the program, which runs the client in the same way.
      if (!wrapped && std::strchr(f.folder, '%') != nullptr) {
        want = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", client};
      }
      want.insert(want.end(), t.arguments.begin(), t.arguments.end());

      const std::string copy = sandbox.desktop() + "/corvexia.desktop";
      for (const std::string& entry : {copy, sandbox.menu_entry()}) {
        SCOPED_TRACE(entry);
        if (have_validator) {
          EXPECT_EQ(command_on("desktop-file-validate \"$1\"", entry), "");
        }
        int status = -1;
        EXPECT_EQ(glib_command(entry, &status), want) << read_file(entry);
        EXPECT_EQ(status, 0) << "GLib does not take the entry";
      }
      const std::string launch = gio_launch(copy);
      const auto started = wait_for_records(sandbox.records(), "corvexiaclientsos", 1);
      ASSERT_EQ(started.size(), 1u) << launch;
      std::vector<std::string> want_started = {client};
      want_started.insert(want_started.end(), t.arguments.begin(), t.arguments.end());
      EXPECT_EQ(started[0], want_started) << launch;
    }
  }
  if (!have_validator) GTEST_SKIP() << "desktop-file-validate is not installed";
}

// Each failure prints its lines and changes nothing it should not: the desktop copy of an
// earlier run survives every failure that comes before its text is ready. (A desktop copy that
// cannot be made stops nothing: DesktopCopyLeftOut.)
TEST_F(DesktopEntryTest, FailuresKeepEarlierEntry) {
  struct Case {
    const char* name;
    const char* entry_template;  // nullptr: no template file
    void (*damage)(const DesktopSandbox&);
    const char* want_output;
    bool copy_kept;  // else: no copy at all
  };
  const auto none = [](const DesktopSandbox&) {};
  const Case cases[] = {
      {"template missing", nullptr, none, "[ERROR] open desktop file failed\n", true},
      {"empty template", "", none, "[ERROR] read desktop file failed\n", true},
      {"zero byte in template", nullptr,
       [](const DesktopSandbox& s) {
         write_file(
             s.root() + "/apps/corvexiaclientsos/corvexia.desktop",
             std::string("[Desktop Entry]\nExec=[PATH_TO_BIN]\n\0Icon=[PATH_TO_ICON]\n", 56));
       },
       "[ERROR] read desktop file failed\n", true},
      {"no [PATH_TO_ICON]", "[Desktop Entry]\nExec=[PATH_TO_BIN]\nIcon=x\n", none, "", true},
      {"no [PATH_TO_BIN]", "[Desktop Entry]\nExec=x\nIcon=[PATH_TO_ICON]\n", none, "", true},
      {"template filled by an earlier run", "[Desktop Entry]\nExec=/a/b\nIcon=/a/c.png\n", none, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle =
        sandbox.make_bundle("apps", c.entry_template ? c.entry_template : "");
    if (c.entry_template == nullptr) std::filesystem::remove(bundle + "/corvexia.desktop");
    const std::string copy = sandbox.desktop() + "/corvexia.desktop";
    write_file(copy, kEarlierEntry);
    c.damage(sandbox);
    bool had_template = false;
    const std::string template_before = read_file(bundle + "/corvexia.desktop", &had_template);

    const ChildResult r =
        run_in_child([&] { return generate_desktop_entry(bundle); }, sandbox.root());
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.output, c.want_output);
    bool has_template = false;
    EXPECT_EQ(read_file(bundle + "/corvexia.desktop", &has_template), template_before);
    EXPECT_EQ(has_template, had_template);
    bool has_copy = false;
    const std::string copy_after = read_file(copy, &has_copy);
    if (c.copy_kept) {
      EXPECT_EQ(copy_after, kEarlierEntry);
    } else {
      EXPECT_FALSE(std::filesystem::is_regular_file(copy));
    }
    EXPECT_FALSE(exists(sandbox.menu_entry())) << "no menu entry";
    EXPECT_TRUE(wait_for_records(sandbox.records(), "gio", 1, 0).empty()) << "nothing trusted";
  }
}

// Templates are read whole up to 64 KiB, so the rewrite leaves nothing of the old text behind;
// a larger one is refused before anything is written.
TEST_F(DesktopEntryTest, TemplateSizes) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {{4095, true}, {4096, true}, {5000, true}, {65536, true}, {65537, false}};
  const std::string head = "[Desktop Entry]\nType=Application\nName=Corvexia\n";
  const std::string tail = "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const DesktopSandbox sandbox;
    // Comment lines of 64 bytes fill the template up to its size.
    std::string text = head;
    while (text.size() + tail.size() + 64 <= c.size) text += "#" + std::string(62, 'c') + "\n";
    text += "#" + std::string(c.size - text.size() - tail.size() - 2, 'p') + "\n" + tail;
    ASSERT_EQ(text.size(), c.size);
    const std::string bundle = sandbox.make_bundle("apps", text);
    const std::string copy = sandbox.desktop() + "/corvexia.desktop";

    const ChildResult r =
        run_in_child([&] { return generate_desktop_entry(bundle); }, sandbox.root());
    if (c.accepted) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.output, "");
      const std::string want = text.substr(0, text.size() - tail.size()) +
                               expand(
                                   "Exec=@R@/apps/corvexiaclientsos/bin/corvexiaclientsos\n"
                                   "Icon=@R@/apps/corvexiaclientsos/res/icon/corvexia_client.png\n",
                                   sandbox.root());
      EXPECT_EQ(read_file(bundle + "/corvexia.desktop"), want);
      EXPECT_EQ(read_file(copy), want);
    } else {
      EXPECT_EQ(r.exit_status, 255);
      EXPECT_EQ(r.output, "[ERROR] read desktop file failed\n");
      EXPECT_EQ(read_file(bundle + "/corvexia.desktop"), text);
      EXPECT_FALSE(exists(copy));
    }
  }
}

// A desktop copy that cannot be made (no desktop folder, a folder in its place, a read-only
// desktop, a full disk, a link in its place, which is never followed) is a failure, but the only
// one: its line is printed, the bundle's entry
// is filled and trusted, the menu entry written, and the step returns -1 with the copy noted as
// left out. Nothing is trusted or refreshed on the desktop, and set_bundle_permissions then sets
// the other modes without touching whatever has the copy's name.
TEST_F(DesktopEntryTest, DesktopCopyLeftOut) {
  using mount_test::PrivateMounts;
  struct Case {
    const char* name;
    std::function<std::string(const DesktopSandbox&)> damage;  // returns why not, to skip
    const char* want_output;
    bool needs_mounts;  // root only: a private mount namespace for the test and its children
    int want_error;     // the errno kept for the notice
  };
  const auto copy_of = [](const DesktopSandbox& s) { return s.desktop() + "/corvexia.desktop"; };
  const Case cases[] = {
      {"desktop folder missing",
       [](const DesktopSandbox& s) {
         std::filesystem::remove_all(s.desktop());
         return std::string();
       },
       "[ERROR] open desktop file failed\n", false, ENOENT},
      {"folder where the desktop copy goes",
       [copy_of](const DesktopSandbox& s) {
         write_file(copy_of(s) + "/keep", "mine");
         return std::string();
       },
       "[ERROR] open desktop file failed\n", false, EISDIR},
      {"read-only desktop folder with an earlier copy",
       [copy_of](const DesktopSandbox& s) {
         write_file(copy_of(s), kEarlierEntry, 0600);
         return PrivateMounts::make_read_only(s.desktop());
       },
       "[ERROR] open desktop file failed\n", true, EROFS},
      {"a full desktop with an earlier copy: the new text does not fit beside it",
       [copy_of](const DesktopSandbox& s) {
         // A desktop of two pages: the earlier copy takes one, a file of the user's the other.
         std::string why = PrivateMounts::mount_tmpfs(s.desktop(), std::size_t{2} * 4096);
         if (why.empty()) {
           write_file(copy_of(s), kEarlierEntry, 0600);
           write_file(s.desktop() + "/full", std::string(4096, 'x'));
         }
         return why;
       },
       "[ERROR] write desktop file failed\n", true, ENOSPC},
      {"a symbolic link at the desktop copy's name, to a file of the user's",
       [copy_of](const DesktopSandbox& s) {
         write_file(s.root() + "/notes.txt", "the user's notes\n");
         std::filesystem::create_symlink(s.root() + "/notes.txt", copy_of(s));
         return std::string();
       },
       "[ERROR] open desktop file failed\n", false, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle("apps", kTemplate);
    const std::string copy = copy_of(sandbox);
    std::unique_ptr<PrivateMounts> mounts;
    if (c.needs_mounts) {
      mounts = std::make_unique<PrivateMounts>();
      if (!mounts->skip_reason().empty()) GTEST_SKIP() << mounts->skip_reason();
    }
    const std::string why = c.damage(sandbox);
    if (!why.empty()) GTEST_SKIP() << why;
    bool had_copy = false;
    const std::string copy_before = read_file(copy, &had_copy);
    const int copy_mode_before = file_mode(copy);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const bool watched =
        ::inotify_add_watch(watch, sandbox.desktop().c_str(), IN_CREATE | IN_DELETE) >= 0;

    // The child's status tells the outcome: 0 when the step returned -1 with the copy left out,
    // for the errno of the case, and the modes were set after it.
    const ChildResult r = run_in_child(
        [&] {
          if (generate_desktop_entry(bundle) != -1 || !desktop_copy_left_out()) return 1;
          const LaunchFailure& failure = desktop_copy_failure();
          if (!failure.noted || failure.path != copy || failure.error != c.want_error) return 2;
          return set_bundle_permissions(bundle) == 0 ? 0 : 3;
        },
        sandbox.root());
    EXPECT_EQ(r.exit_status, 0) << r.errors;
    EXPECT_EQ(r.output, c.want_output);

    const std::string filled = read_file(bundle + "/corvexia.desktop");
    EXPECT_NE(filled.find("Exec=" + bundle + "/bin/corvexiaclientsos\n"), std::string::npos)
        << filled;
    EXPECT_EQ(read_file(sandbox.menu_entry()),
              with_line_after_header(filled, "TryExec=" + bundle + "/bin/corvexiaclientsos\n"));
    // Only the bundle's entry is trusted.
    std::vector<std::vector<std::string>> want_trust =
        trust_records(sandbox.tools() + "/gio", bundle + "/corvexia.desktop", sha256_hex(filled));
    std::sort(want_trust.begin(), want_trust.end());
    EXPECT_EQ(wait_for_records(sandbox.records(), "gio", want_trust.size()), want_trust);
    for (const std::string& path : {bundle + "/corvexia.desktop", bundle + "/bin/corvexiaclientsos",
                                    bundle + "/bin/corvexiaclient_desktop"}) {
      EXPECT_EQ(file_mode(path), 0775) << path;
    }
    // Whatever has the copy's name is as it was, an earlier copy whole when the new text did not
    // fit: no scratch folder came and went beside it.
    bool has_copy = false;
    EXPECT_EQ(read_file(copy, &has_copy), copy_before);
    EXPECT_EQ(has_copy, had_copy);
    EXPECT_EQ(file_mode(copy), copy_mode_before);
    if (watched) {
      EXPECT_EQ(desktop_test::folder_events(watch), std::vector<std::string>{});
    }
    ::close(watch);
  }
}

// The names in `folder`, sorted; "" when it cannot be read.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(f.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The menu entry goes where the XDG Base Directory rule puts the user's data: XDG_DATA_HOME when
// it is absolute, else HOME + "/.local/share". Missing folders are made, 0700 on the way and 0755
// for "applications"; folders that exist keep their modes.
TEST_F(DesktopEntryTest, MenuEntryFollowsTheXdgRule) {
  struct Case {
    const char* name;
    const char* home;                   // "@R@" stands for the sandbox; relative to it otherwise
    const char* data_home;              // XDG_DATA_HOME; nullptr: unset
    std::vector<std::string> existing;  // folders there before, with mode 0750
    const char* want_folder;            // the applications folder; nullptr: no menu entry
    std::vector<std::pair<std::string, int>> want_modes;  // folders and their modes after
  };
  const char* kDefault = "@R@/home/.local/share/applications";
  const Case cases[] = {
      {"XDG_DATA_HOME unset",
       "@R@/home",
       nullptr,
       {},
       kDefault,
       {{"@R@/home/.local", 0700}, {"@R@/home/.local/share", 0700}, {kDefault, 0755}}},
      {"XDG_DATA_HOME empty",
       "@R@/home",
       "",
       {},
       kDefault,
       {{"@R@/home/.local/share", 0700}, {kDefault, 0755}}},
      {"XDG_DATA_HOME relative: ignored",
       "@R@/home",
       "data",
       {},
       kDefault,
       {{"@R@/data", -1}, {kDefault, 0755}}},
      {"XDG_DATA_HOME absolute, with a blank",
       "@R@/home",
       "@R@/my data/share",
       {},
       "@R@/my data/share/applications",
       {{"@R@/my data", 0700},
        {"@R@/my data/share", 0700},
        {"@R@/my data/share/applications", 0755},
        {"@R@/home/.local", -1}}},
      {"folders that exist keep their modes",
       "@R@/home",
       nullptr,
       {"@R@/home/.local/share", kDefault},
       kDefault,
       {{"@R@/home/.local/share", 0750}, {kDefault, 0750}}},
      {"HOME relative: no menu entry", "home", nullptr, {}, nullptr, {{"@R@/home/.local", -1}}},
      {"HOME relative, XDG_DATA_HOME absolute",
       "home",
       "@R@/data",
       {},
       "@R@/data/applications",
       {{"@R@/data", 0700}, {"@R@/data/applications", 0755}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle("apps", kTemplate);
    for (const std::string& folder : c.existing) {
      const std::string path = expand(folder, sandbox.root());
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms(0750));
    }
    const ChildResult r = run_in_child(
        [&] {
          ::umask(022);
          ::setenv("HOME", expand(c.home, sandbox.root()).c_str(), 1);
          if (c.data_home != nullptr) {
            ::setenv("XDG_DATA_HOME", expand(c.data_home, sandbox.root()).c_str(), 1);
          }
          return generate_desktop_entry(bundle);
        },
        sandbox.root());
    EXPECT_EQ(r.exit_status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output, "");
    const std::string filled = read_file(bundle + "/corvexia.desktop");
    EXPECT_EQ(read_file(sandbox.desktop() + "/corvexia.desktop"), filled);
    if (c.want_folder == nullptr) {
      EXPECT_TRUE(wait_for_records(sandbox.records(), "update-desktop-database", 1, 1).empty());
    } else {
      const std::string folder = expand(c.want_folder, sandbox.root());
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"corvexia.desktop"});
      const std::string entry = folder + "/corvexia.desktop";
      EXPECT_EQ(read_file(entry),
                with_line_after_header(filled, "TryExec=" + bundle + "/bin/corvexiaclientsos\n"));
      EXPECT_EQ(file_mode(entry), 0644);
      EXPECT_EQ(wait_for_records(sandbox.records(), "update-desktop-database", 1),
                (std::vector<std::vector<std::string>>{
                    {sandbox.tools() + "/update-desktop-database", "-q", folder}}));
    }
    for (const auto& [folder, mode] : c.want_modes) {
      EXPECT_EQ(file_mode(expand(folder, sandbox.root())), mode) << folder;
    }
  }
}

// A relaunch from another folder points the menu at the newest bundle: the entry is replaced
// whole (a reader of the earlier one keeps reading all of it), a symbolic link at its name is
// replaced and not followed, and hidden names that ended launches left are swept while those of
// a launch at work stay. GLib forgets the entry once its bundle folder is deleted.
TEST_F(DesktopEntryTest, MenuEntryPointsAtNewestBundle) {
  const std::string folder = sandbox_.home() + "/.local/share/applications";
  const std::string first = sandbox_.make_bundle("first", kTemplate);
  ASSERT_EQ(generate(first).exit_status, 0);
  const std::string first_text = read_file(sandbox_.menu_entry());
  ASSERT_NE(first_text.find("TryExec=" + first + "/bin/corvexiaclientsos\n"), std::string::npos);
  const int earlier = ::open(sandbox_.menu_entry().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlier, 0);

  // What killed launches leave, and the file of a launch that still writes (it holds the lock).
  write_file(folder + "/.corvexia.desktop.new-999999", "[Desktop Entry]\nName=half");
  write_file(folder + "/.corvexia.desktop.new-999998", "[Desktop Entry]\nName=at work");
  const int at_work = ::open((folder + "/.corvexia.desktop.new-999998").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(at_work, LOCK_EX), 0);

  const std::string second = sandbox_.make_bundle("second (copy)", kTemplate);
  const ChildResult r = generate(second);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const std::string second_text = read_file(sandbox_.menu_entry());
  EXPECT_EQ(second_text, with_line_after_header(read_file(second + "/corvexia.desktop"),
                                                "TryExec=" + second + "/bin/corvexiaclientsos\n"));
  EXPECT_NE(second_text.find("Exec=\"" + second + "/bin/corvexiaclientsos\"\n"), std::string::npos);
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{".corvexia.desktop.new-999998", "corvexia.desktop"}));
  ::close(at_work);
  std::string old_text(first_text.size() + 1, '\0');
  EXPECT_EQ(::pread(earlier, old_text.data(), old_text.size(), 0),
            static_cast<ssize_t>(first_text.size()));
  old_text.resize(first_text.size());
  EXPECT_EQ(old_text, first_text) << "the earlier entry was written over, not replaced";
  ::close(earlier);

  // A link at the entry's name is replaced by the entry; what it points at stays as it was.
  const std::string elsewhere = sandbox_.root() + "/elsewhere.desktop";
  write_file(elsewhere, kEarlierEntry);
  std::filesystem::remove(sandbox_.menu_entry());
  std::filesystem::create_symlink(elsewhere, sandbox_.menu_entry());
  ASSERT_EQ(sandbox_.make_bundle("second (copy)", kTemplate), second);  // unpacked again
  EXPECT_EQ(generate(second).exit_status, 0);
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(sandbox_.menu_entry())));
  EXPECT_EQ(read_file(sandbox_.menu_entry()), second_text);
  EXPECT_EQ(read_file(elsewhere), kEarlierEntry);

  // GLib starts the newest client from the menu entry, and forgets the entry once the bundle
  // folder is deleted (its TryExec names nothing any more).
  std::string launch = gio_launch(sandbox_.menu_entry());
  auto started = wait_for_records(sandbox_.records(), "corvexiaclientsos", 1);
  ASSERT_EQ(started.size(), 1u) << launch;
  EXPECT_EQ(started[0], std::vector<std::string>{second + "/bin/corvexiaclientsos"});
  std::filesystem::remove_all(sandbox_.root() + "/second (copy)");
  std::filesystem::remove_all(sandbox_.records());
  std::filesystem::create_directories(sandbox_.records());
  launch = gio_launch(sandbox_.menu_entry());
  EXPECT_NE(launch, "") << "gio launched an entry whose program is gone";
  EXPECT_TRUE(wait_for_records(sandbox_.records(), "corvexiaclientsos", 1, 1).empty()) << launch;
}

// What the step writes outside the bundle folder goes into the bundle's install record, so that
// a removal knows it: the desktop copy and the menu entry as written, and the folders made for
// the menu entry. A bundle without a record gets none.
TEST_F(DesktopEntryTest, RecordsWhatItWroteOutsideTheBundle) {
  const std::string bare = sandbox_.make_bundle("bare", kTemplate);
  ASSERT_EQ(generate(bare).exit_status, 0);
  EXPECT_FALSE(exists(bare + "/" + kRecordFile));
  std::filesystem::remove_all(sandbox_.home() + "/.local");

  const std::string bundle = sandbox_.make_bundle("apps", kTemplate);
  write_file(bundle + "/" + kRecordFile, format_record_signature());
  const ChildResult r = generate(bundle);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  InstallRecord record;
  std::string error;
  ASSERT_EQ(read_install_record(bundle, &record, &error), 1) << error;
  EXPECT_TRUE(record.entries.empty());
  ASSERT_EQ(record.outside.size(), 2u);
  const std::string copy = read_file(copy_path());
  const std::string menu = read_file(sandbox_.menu_entry());
  EXPECT_EQ(record.outside[0].role, OutsideRole::kDesktopCopy);
  EXPECT_EQ(record.outside[0].path, copy_path());
  EXPECT_EQ(record.outside[0].size, copy.size());
  EXPECT_EQ(record.outside[0].hash, hash_of(copy));
  EXPECT_EQ(record.outside[1].role, OutsideRole::kMenuEntry);
  EXPECT_EQ(record.outside[1].path, sandbox_.menu_entry());
  EXPECT_EQ(record.outside[1].hash, hash_of(menu));
  EXPECT_EQ(record.made_folders, (std::vector<std::string>{
                                     sandbox_.home() + "/.local", sandbox_.home() + "/.local/share",
                                     sandbox_.home() + "/.local/share/applications"}));

  // A relaunch makes no folder, and the record keeps those made before.
  ASSERT_EQ(sandbox_.make_bundle("apps", kTemplate), bundle);
  ASSERT_EQ(generate(bundle).exit_status, 0);
  InstallRecord again;
  ASSERT_EQ(read_install_record(bundle, &again, &error), 1) << error;
  EXPECT_EQ(again.made_folders, record.made_folders);
  EXPECT_EQ(again.outside.size(), 2u);
}

// A menu entry that cannot be written fails the step as the desktop copy does: its line, an
// earlier entry kept, nothing left behind, nothing trusted. The desktop copy is written by then.
TEST_F(DesktopEntryTest, MenuEntryFailures) {
  using mount_test::PrivateMounts;
  struct Case {
    const char* name;
    std::function<std::string(const DesktopSandbox&)> damage;  // returns why not, to skip
    const char* want_output;
    bool needs_mounts;  // root only: a private mount namespace for the test and its children
    bool earlier_kept;  // an earlier menu entry survives; else: there is no file at its name
  };
  const auto folder_of = [](const DesktopSandbox& s) {
    return s.home() + "/.local/share/applications";
  };
  const auto earlier_entry = [folder_of](const DesktopSandbox& s) {
    write_file(folder_of(s) + "/corvexia.desktop", kEarlierEntry);
  };
  const Case cases[] = {
      {"a file where the applications folder goes",
       [](const DesktopSandbox& s) {
         write_file(s.home() + "/.local/share/applications", "mine");
         return std::string();
       },
       "[ERROR] open desktop file failed\n", false, false},
      {"a file where the data folder's parent goes",
       [](const DesktopSandbox& s) {
         write_file(s.home() + "/.local", "mine");
         return std::string();
       },
       "[ERROR] open desktop file failed\n", false, false},
      {"a folder where the menu entry goes",
       [folder_of](const DesktopSandbox& s) {
         write_file(folder_of(s) + "/corvexia.desktop/keep", "mine");
         return std::string();
       },
       "[ERROR] write desktop file failed\n", false, false},
      {"read-only applications folder",
       [folder_of, earlier_entry](const DesktopSandbox& s) {
         earlier_entry(s);
         return PrivateMounts::make_read_only(folder_of(s));
       },
       "[ERROR] open desktop file failed\n", true, true},
      {"read-only data folder to be made",
       [](const DesktopSandbox& s) {
         std::filesystem::create_directories(s.home() + "/.local");
         return PrivateMounts::make_read_only(s.home() + "/.local");
       },
       "[ERROR] open desktop file failed\n", true, false},
      {"full file system",
       [folder_of, earlier_entry](const DesktopSandbox& s) {
         std::filesystem::create_directories(folder_of(s));
         std::string why = PrivateMounts::mount_tmpfs(folder_of(s), std::size_t{16} * 1024);
         earlier_entry(s);
         // A filler takes what is left, page by page.
         const int fd = ::open((folder_of(s) + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
         const std::string page(4096, 'f');
         while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
         }
         ::close(fd);
         return why;
       },
       "[ERROR] write desktop file failed\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle("apps", kTemplate);
    std::unique_ptr<PrivateMounts> mounts;
    if (c.needs_mounts) {
      mounts = std::make_unique<PrivateMounts>();
      if (!mounts->skip_reason().empty()) GTEST_SKIP() << mounts->skip_reason();
    }
    const std::string why = c.damage(sandbox);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> before = names_in(folder_of(sandbox));

    const ChildResult r = generate(bundle);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(names_in(folder_of(sandbox)), before) << "nothing added, nothing left behind";
    if (c.earlier_kept) {
      EXPECT_EQ(read_file(sandbox.menu_entry()), kEarlierEntry);
    } else {
      EXPECT_FALSE(std::filesystem::is_regular_file(sandbox.menu_entry()));
    }
    const std::string filled = read_file(bundle + "/corvexia.desktop");
    EXPECT_NE(filled.find("Exec=" + bundle + "/bin/corvexiaclientsos\n"), std::string::npos);
    EXPECT_EQ(read_file(sandbox.desktop() + "/corvexia.desktop"), filled);
    EXPECT_TRUE(wait_for_records(sandbox.records(), "gio", 1, 0).empty()) << "nothing trusted";
  }
}

// The scratch folder is named after the run's next random number: with a seed whose first
// draw is a multiple of 10000, it is "corvexia-0", and it comes and goes.
TEST_F(DesktopEntryTest, ScratchFolderComesAndGoes) {
  unsigned seed = 0;
  for (;; ++seed) {
    std::srand(seed);
    if (std::rand() % 10000 == 0) break;
  }
  const std::string bundle = sandbox_.make_bundle("apps", kTemplate);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sandbox_.desktop().c_str(), IN_CREATE | IN_DELETE), 0);

  const ChildResult r = generate(bundle, Denial::kNone, seed);
  EXPECT_EQ(r.exit_status, 0) << r.output;

  const std::vector<std::string> events = desktop_test::folder_events(watch);
  ::close(watch);
  EXPECT_EQ(events, (std::vector<std::string>{"create corvexia-0", "delete corvexia-0"}));
}

// Failures after both files are written: they stay written, and the lines tell what failed. A
// scratch name that something has already (the user's folder, another launch's scratch folder of
// the same moment) is passed over for the next numbers; only when all that the refresh tries are
// taken does it fail.
TEST_F(DesktopEntryTest, FailuresAfterWriting) {
  std::srand(1);
  const int scratch_number = std::rand() % 10000;
  constexpr int kScratchTries = 100;  // as many names as the refresh tries
  struct Case {
    const char* name;
    Denial denial;
    int take_scratch_names;  // the drawn scratch name and the ones after it, taken
    const char* want_output;
    std::size_t want_trusted;
  };
  const Case cases[] = {
      {"scratch name taken", Denial::kNone, 3, "", 2 * kMarksPerFile},
      {"every scratch name taken", Denial::kNone, kScratchTries,
       "[ERROR] create desktop tmp directory failed\n[ERROR] restart nautilus failed\n",
       2 * kMarksPerFile},
      {"scratch folder not removable", Denial::kRmdir, 0,
       "[ERROR] remove desktop tmp directory failed\n[ERROR] restart nautilus failed\n",
       2 * kMarksPerFile},
      {"no process for the trust command", Denial::kFork, 0,
       "[ERROR] fork error\n[ERROR] trust desktop file failed\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle("apps", kTemplate);
    const auto scratch = [&sandbox, scratch_number](int i) {
      return sandbox.desktop() + "/corvexia-" + std::to_string((scratch_number + i) % 10000);
    };
    for (int i = 0; i < c.take_scratch_names; ++i) {
      write_file(scratch(i) + "/keep", "the user's own");
    }

    const ChildResult r = run_in_child(
        [&] {
          std::srand(1);
          return generate_desktop_entry(bundle);
        },
        sandbox.root(), c.denial);
    if (!r.skip_reason.empty()) GTEST_SKIP() << r.skip_reason;
    EXPECT_EQ(r.exit_status, *c.want_output == '\0' ? 0 : 255);
    EXPECT_EQ(r.output, c.want_output);
    const std::string filled = read_file(bundle + "/corvexia.desktop");
    EXPECT_NE(filled.find("Exec=" + bundle + "/bin/corvexiaclientsos\n"), std::string::npos);
    EXPECT_EQ(read_file(sandbox.desktop() + "/corvexia.desktop"), filled);
    EXPECT_EQ(wait_for_records(sandbox.records(), "gio", c.want_trusted, 2).size(), c.want_trusted);
    for (int i = 0; i < c.take_scratch_names; ++i) {
      EXPECT_EQ(read_file(scratch(i) + "/keep"), "the user's own");
    }
    // The first free name came and went; it stays only when its removal failed.
    EXPECT_EQ(exists(scratch(c.take_scratch_names)), c.denial == Denial::kRmdir);
  }
}

// Modes are set in order and the first failure stops the step, without a line of its own.
TEST_F(DesktopEntryTest, SetsLaunchFileModes) {
  struct Case {
    const char* name;
    const char* missing;  // relative to the sandbox, or nullptr
    int want_rc;
    int want_modes[4];  // template, desktop copy, client, second client; -1: absent
  };
  const Case cases[] = {
      {"all present", nullptr, 0, {0775, 0775, 0775, 0775}},
      {"no bin/corvexiaclient_desktop",
       "apps/corvexiaclientsos/bin/corvexiaclient_desktop",
       255,
       {0775, 0775, 0775, -1}},
      {"desktop copy gone", "home/My Desktop/corvexia.desktop", 255, {0775, -1, 0600, 0600}},
      {"template gone", "apps/corvexiaclientsos/corvexia.desktop", 255, {-1, 0600, 0600, 0600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSandbox sandbox;
    const std::string bundle = sandbox.make_bundle("apps", kTemplate);
    const std::string files[] = {
        bundle + "/corvexia.desktop", sandbox.desktop() + "/corvexia.desktop",
        bundle + "/bin/corvexiaclientsos", bundle + "/bin/corvexiaclient_desktop"};
    write_file(files[1], kEarlierEntry);
    for (const std::string& f : files)
      std::filesystem::permissions(f, std::filesystem::perms(0600));
    if (c.missing != nullptr) std::filesystem::remove(sandbox.root() + "/" + c.missing);

    const ChildResult r =
        run_in_child([&] { return set_bundle_permissions(bundle); }, sandbox.root());
    EXPECT_EQ(r.exit_status, c.want_rc);
    EXPECT_EQ(r.output, "");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(files[i]);
      EXPECT_EQ(file_mode(files[i]), c.want_modes[i]);
    }
  }
}

}  // namespace
