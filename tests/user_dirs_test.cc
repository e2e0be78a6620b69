// user_dirs_test.cc -- the user-dirs lookup against a table of files and environments, each case
// cross-checked against GLib's own reader of the file.
// SPDX-License-Identifier: MIT
//
// Every case gets a fresh folder with its own HOME and XDG_CONFIG_HOME, and runs with that folder
// as the working directory, so that relative variables resolve the same way for both readers.
// The desktop's file manager finds the desktop through GLib, so wherever GLib reads the file
// differently the row names GLib's answer and why the lookup here answers as it does. Most of
// the reasons come down to one: the file is shell syntax, written by xdg-user-dirs-update and
// sourced by shells, and its values mean what they mean to a shell and to xdg-user-dirs' own
// lookup routine; GLib's reader is a looser approximation.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/paths.h"
#include "tests/paths_test_support.h"

namespace {

using paths_test::expand;
using paths_test::ProcessResult;
using paths_test::run_process;
using paths_test::ScopedEnv;
using paths_test::TempDir;
using paths_test::write_file;

constexpr char kGlibProbe[] = GLIB_USER_DIRS_PROBE;
// What the GLib probe's exit status 1 stands for in the table: g_get_user_special_dir gave NULL.
constexpr char kGlibNone[] = "(GLib: no folder)";
// The sandbox: {T} the case's folder, {H} its HOME, {C} its XDG_CONFIG_HOME.
constexpr char kHome[] = "{T}/home/ann";
constexpr char kConfig[] = "{T}/config";
constexpr char kDecoy[] = "XDG_DESKTOP_DIR=\"/data/decoy\"\n";

// GLib's reasons, shared by the rows that show them.
constexpr char kGlibTrims[] =
    "GLib drops one trailing slash; the folder is returned exactly as the file spells it";
constexpr char kGlibNoEscapes[] =
    "GLib keeps the backslashes; xdg-user-dirs-update writes a quote, backslash, $ or backquote "
    "in a folder name escaped, and the shell that sources the file drops the escape";
constexpr char kGlibLastQuote[] =
    "GLib ends the value at the last quote of the line and skips a line without one; the value "
    "ends at its first unescaped quote, or at the end of the line, as in xdg-user-dirs' lookup";
constexpr char kGlibBareHome[] =
    "GLib takes any value that starts with $HOME; only \"$HOME/\" and \"/\" values are folders, "
    "as in xdg-user-dirs' lookup (xdg-user-dirs-update writes the home folder as \"$HOME/\", "
    "and to a shell $HOMEx is another variable)";
constexpr char kGlibWholeLines[] =
    "GLib reads whole lines; lines are examined in 511-character pieces, as xdg-user-dirs' "
    "lookup reads them (xdg-user-dirs-update never writes such lines)";
constexpr char kGlibNoFallback[] =
    "GLib has a fallback for the desktop only; the getter falls back to HOME";
constexpr char kGlibPasswd[] =
    "without HOME, GLib takes the home folder from the password database; the lookup reads no "
    "file and every getter answers /tmp";
constexpr char kGlibZeroByte[] =
    "GLib looks for the closing quote after the zero byte too and skips the line; the text of a "
    "line ends at its first zero byte, as for fgets-based readers";

struct Case {
  const char* name;
  std::optional<std::string> file;  // the user-dirs file; nullopt: there is none
  const char* home;                 // HOME; nullptr: unset
  const char* config_home;          // XDG_CONFIG_HOME; nullptr: unset
  const char* dir;                  // DESKTOP, DOCUMENTS or DOWNLOAD
  const char* want;                 // our folder
  const char* glib_want;            // GLib's folder; nullptr: the same as ours
  const char* why;                  // why ours holds where GLib differs
};

// A file as xdg-user-dirs-update writes it.
constexpr char kWrittenByUpdate[] =
    "# This file is written by xdg-user-dirs-update\n"
    "# If you want to change or add directories, just edit the line you're\n"
    "# interested in. All local changes will be retained on the next run.\n"
    "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
    "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
    "# absolute path. No other format is supported.\n"
    "# \n"
    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
    "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
    "XDG_PUBLICSHARE_DIR=\"$HOME/\\\"Public\\\" \\$stuff\"\n"
    "XDG_DOCUMENTS_DIR=\"/srv/docs/ann\"\n"
    "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
    "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
    "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n";

std::vector<Case> table() {
  static constexpr char D[] = "DESKTOP";
  std::vector<Case> cases = {
      // Values.
      {"$HOME/ value", "XDG_DESKTOP_DIR=\"$HOME/Work\"\n", kHome, nullptr, D, "{H}/Work", nullptr,
       nullptr},
      {"$HOME/ alone keeps its slash", "XDG_DESKTOP_DIR=\"$HOME/\"\n", kHome, nullptr, D, "{H}/",
       "{H}", kGlibTrims},
      {"$HOME without slash is skipped", "XDG_DESKTOP_DIR=\"$HOME\"\n", kHome, nullptr, D,
       "{H}/Desktop", "{H}", kGlibBareHome},
      {"$HOMEx is skipped", "XDG_DESKTOP_DIR=\"$HOMEx\"\n", kHome, nullptr, D, "{H}/Desktop",
       "{H}/x", kGlibBareHome},
      {"absolute value with blanks, tabs and a comment",
       " \t XDG_DESKTOP_DIR \t=\t  \"/data/desk\"  # set by hand\n", kHome, nullptr, D,
       "/data/desk", nullptr, nullptr},
      {"absolute value with a trailing slash", "XDG_DESKTOP_DIR=\"/data/desk/\"\n", kHome, nullptr,
       D, "/data/desk/", "/data/desk", kGlibTrims},
      {"the root folder", "XDG_DESKTOP_DIR=\"/\"\n", kHome, nullptr, D, "/", "", kGlibTrims},
      {"dots and doubled slashes stay", "XDG_DESKTOP_DIR=\"/data//a/../b\"\n", kHome, nullptr, D,
       "/data//a/../b", nullptr, nullptr},
      {"comment holding quotes", "XDG_DESKTOP_DIR=\"/data/desk\" # was \"/old\"\n", kHome, nullptr,
       D, "/data/desk", "/data/desk\" # was \"/old", kGlibLastQuote},
      {"escaped quote and backslash", "XDG_DESKTOP_DIR=\"/data/a\\\"b\\\\c\"\n", kHome, nullptr, D,
       "/data/a\"b\\c", "/data/a\\\"b\\\\c", kGlibNoEscapes},
      {"escaped dollar in a $HOME/ value", "XDG_DESKTOP_DIR=\"$HOME/\\$x \\`y\\`\"\n", kHome,
       nullptr, D, "{H}/$x `y`", "{H}/\\$x \\`y\\`", kGlibNoEscapes},
      {"no closing quote", "XDG_DESKTOP_DIR=\"/data/open\n", kHome, nullptr, D, "/data/open",
       "{H}/Desktop", kGlibLastQuote},
      {"backslash ending the file", "XDG_DESKTOP_DIR=\"/data/x\\", kHome, nullptr, D, "/data/x\\",
       "{H}/Desktop", kGlibLastQuote},
      {"CRLF line end", "XDG_DESKTOP_DIR=\"/data/desk\"\r\n", kHome, nullptr, D, "/data/desk",
       nullptr, nullptr},
      {"unquoted value", "XDG_DESKTOP_DIR=/data/desk\n", kHome, nullptr, D, "{H}/Desktop", nullptr,
       nullptr},
      {"tilde value", "XDG_DESKTOP_DIR=\"~/Desk\"\n", kHome, nullptr, D, "{H}/Desktop", nullptr,
       nullptr},
      {"relative value", "XDG_DESKTOP_DIR=\"Desk\"\n", kHome, nullptr, D, "{H}/Desktop", nullptr,
       nullptr},
      {"empty value", "XDG_DESKTOP_DIR=\"\"\n", kHome, nullptr, D, "{H}/Desktop", nullptr, nullptr},
      // Keys.
      {"lower-case key", "xdg_desktop_dir=\"/data/desk\"\n", kHome, nullptr, D, "{H}/Desktop",
       nullptr, nullptr},
      {"XDG_DESKTOP_DIRS", "XDG_DESKTOP_DIRS=\"/data/desk\"\n", kHome, nullptr, D, "{H}/Desktop",
       nullptr, nullptr},
      {"commented-out line", "# XDG_DESKTOP_DIR=\"/data/desk\"\n", kHome, nullptr, D, "{H}/Desktop",
       nullptr, nullptr},
      {"two matching lines: the later wins",
       "XDG_DESKTOP_DIR=\"/data/first\"\nXDG_DESKTOP_DIR=\"$HOME/second\"\n", kHome, nullptr, D,
       "{H}/second", nullptr, nullptr},
      {"later unusable lines leave the earlier folder",
       "XDG_DESKTOP_DIR=\"/data/first\"\nXDG_DESKTOP_DIR=/data/bare\n"
       "XDG_DESKTOP_DIR=\"relative\"\nXDG_DESKTOP_DIR=\"$HOME\"\n",
       kHome, nullptr, D, "/data/first", "{H}", kGlibBareHome},
      {"file written by xdg-user-dirs-update: desktop", kWrittenByUpdate, kHome, nullptr, D,
       "{H}/Schreibtisch", nullptr, nullptr},
      {"file written by xdg-user-dirs-update: documents", kWrittenByUpdate, kHome, nullptr,
       "DOCUMENTS", "/srv/docs/ann", nullptr, nullptr},
      {"file written by xdg-user-dirs-update: download", kWrittenByUpdate, kHome, nullptr,
       "DOWNLOAD", "{H}/Downloads", nullptr, nullptr},
      // Which file, and the fallbacks.
      {"XDG_CONFIG_HOME set", "XDG_DESKTOP_DIR=\"/data/desk\"\n", kHome, kConfig, D, "/data/desk",
       nullptr, nullptr},
      {"XDG_CONFIG_HOME empty", "XDG_DESKTOP_DIR=\"/data/desk\"\n", kHome, "", D, "/data/desk",
       nullptr, nullptr},
      {"missing file: desktop", std::nullopt, kHome, nullptr, D, "{H}/Desktop", nullptr, nullptr},
      {"missing file: documents", std::nullopt, kHome, nullptr, "DOCUMENTS", "{H}", kGlibNone,
       kGlibNoFallback},
      {"missing file: download", std::nullopt, kHome, kConfig, "DOWNLOAD", "{H}", kGlibNone,
       kGlibNoFallback},
      {"no entry for the name", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", kHome, nullptr, "DOCUMENTS",
       "{H}", kGlibNone, kGlibNoFallback},
      {"HOME unset: desktop", "XDG_DESKTOP_DIR=\"/data/desk\"\n", nullptr, kConfig, D, "/tmp",
       "/data/desk", kGlibPasswd},
      {"HOME unset: documents", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", nullptr, kConfig, "DOCUMENTS",
       "/tmp", "/data/docs", kGlibPasswd},
      {"HOME unset: download", std::nullopt, nullptr, kConfig, "DOWNLOAD", "/tmp", kGlibNone,
       kGlibPasswd},
      {"HOME empty, $HOME/ value", "XDG_DESKTOP_DIR=\"$HOME/Work\"\n", "", kConfig, D, "/Work",
       nullptr, nullptr},
      {"HOME relative", "XDG_DESKTOP_DIR=\"$HOME/Work\"\n", "rel/home", nullptr, D, "rel/home/Work",
       nullptr, nullptr},
  };

  // Lines longer than the 511 characters that one read takes.
  const std::string key = "XDG_DESKTOP_DIR=\"";
  constexpr std::size_t kPiece = 511;
  static const std::string long_value = "/data/" + std::string(600, 'a');
  static const std::string cut_file = key + long_value + "\"\n";
  static const std::string cut_want = long_value.substr(0, kPiece - key.size());
  static const std::string tail_file = "#" + std::string(kPiece - 1, ' ') + key + "/data/tail\"\n";
  static const std::string exact_value = "/" + std::string(kPiece - key.size() - 2, 'e');
  static const std::string exact_file = key + exact_value + "\"\n";
  static constexpr char kZeroValue[] = "/data/z\0junk\"\n";
  static const std::string zero_file = key + std::string(kZeroValue, sizeof kZeroValue - 1);
  cases.push_back({"line over 511 characters: the value ends at the cut", cut_file, kHome, nullptr,
                   D, cut_want.c_str(), long_value.c_str(), kGlibWholeLines});
  cases.push_back({"line over 511 characters: the rest is a line of its own", tail_file, kHome,
                   nullptr, D, "/data/tail", "{H}/Desktop", kGlibWholeLines});
  cases.push_back({"line of exactly 511 characters", exact_file, kHome, nullptr, D,
                   exact_value.c_str(), nullptr, nullptr});
  cases.push_back({"zero byte in the value", zero_file, kHome, nullptr, D, "/data/z", "{H}/Desktop",
                   kGlibZeroByte});
  return cases;
}

std::string call_getter(const std::string& dir) {
  if (dir == "DOCUMENTS") return documents_dir();
  if (dir == "DOWNLOAD") return download_dir();
  return desktop_dir();
}

// What the GLib probe answers for `dir` in the current environment and working directory.
std::string glib_answer(const std::string& dir) {
  const ProcessResult result = run_process({kGlibProbe, dir}, [] {
    // In the sanitizer build the probe is instrumented too, and GLib drops a folder it replaces
    // without freeing it. That is GLib's business, not the lookup's: no leak report for it.
    const char* options = ::getenv("ASAN_OPTIONS");
    const std::string quiet = std::string(options ? options : "") + ":detect_leaks=0";
    return ::setenv("ASAN_OPTIONS", quiet.c_str(), 1) == 0;
  });
  if (result.status == 1 && result.output.empty()) return kGlibNone;
  if (result.status != 0) {
    return "(probe failed, status " + std::to_string(result.status) + "): " + result.output;
  }
  return result.output;
}

// Each case in a folder of its own, which is also the working directory while the case runs;
// HOME and XDG_CONFIG_HOME are restored afterwards.
class UserDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(original_cwd_.empty());
    ASSERT_FALSE(sandbox_.path().empty()) << "cannot create a folder below /tmp";
    ASSERT_EQ(::chdir(sandbox_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(original_cwd_.c_str()), 0); }

  // Sets HOME and XDG_CONFIG_HOME for `c` and writes its file where the lookup must find it,
  // with a decoy where it must not look. Returns the replacements for the expected texts.
  std::vector<std::pair<std::string, std::string>> arrange(const Case& c) {
    const std::string root = sandbox_.path() + "/" + std::to_string(next_case_++);
    std::vector<std::pair<std::string, std::string>> vars = {
        {"{T}", root}, {"{H}", expand(kHome, {{"{T}", root}})}};
    const std::optional<std::string> home =
        c.home ? std::optional<std::string>(expand(c.home, vars)) : std::nullopt;
    const std::optional<std::string> config =
        c.config_home ? std::optional<std::string>(expand(c.config_home, vars)) : std::nullopt;
    ScopedEnv::set("HOME", home);
    ScopedEnv::set("XDG_CONFIG_HOME", config);
    std::filesystem::create_directories(root + "/home/ann");

    const bool config_counts = config && !config->empty();
    std::string file_path;
    if (config_counts) {
      file_path = *config + "/user-dirs.dirs";
      // The file under HOME must be ignored when XDG_CONFIG_HOME counts.
      EXPECT_TRUE(write_file(vars[1].second + "/.config/user-dirs.dirs", kDecoy));
    } else if (home && !home->empty()) {
      file_path = *home + "/.config/user-dirs.dirs";
      if (home->front() != '/') file_path = sandbox_.path() + "/" + file_path;
    }
    if (c.file) {
      EXPECT_FALSE(file_path.empty()) << "the table puts a file where the lookup cannot look";
      EXPECT_TRUE(write_file(file_path, *c.file));
    }
    return vars;
  }

  // Runs the rows: our getter against `want`, GLib against `glib_want`.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto vars = arrange(c);
      const std::string want = expand(c.want, vars);
      EXPECT_EQ(call_getter(c.dir), want);

      const std::string glib_want = c.glib_want ? expand(c.glib_want, vars) : want;
      EXPECT_EQ(glib_answer(c.dir), glib_want)
          << (c.why ? c.why : "GLib and the lookup should agree here");
      if (c.glib_want != nullptr) {
        EXPECT_NE(glib_want, want) << "a difference with no effect";
      }
    }
  }

  ScopedEnv env_{{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}};
  TempDir sandbox_;
  std::string original_cwd_ = std::filesystem::current_path().string();
  int next_case_ = 0;
};

TEST_F(UserDirsTest, TableAgainstGlib) { run_cases(table()); }

// With HOME empty and XDG_CONFIG_HOME unset the lookup reads "/.config/user-dirs.dirs", which a
// test must not write.
TEST_F(UserDirsTest, EmptyHomeWithoutFile) {
  if (std::filesystem::exists("/.config/user-dirs.dirs")) {
    GTEST_SKIP() << "this machine has a /.config/user-dirs.dirs, which HOME=\"\" would read";
  }
  constexpr char kGlibRelative[] =
      "GLib joins with g_build_filename, which drops the empty HOME and gives a path relative to "
      "the working directory; the plain join keeps the folder absolute";
  run_cases({
      {"HOME empty: desktop", std::nullopt, "", nullptr, "DESKTOP", "/Desktop", "Desktop",
       kGlibRelative},
      {"HOME empty: documents", std::nullopt, "", nullptr, "DOCUMENTS", "", kGlibNone,
       kGlibNoFallback},
      {"HOME empty: download", std::nullopt, "", nullptr, "DOWNLOAD", "", kGlibNone,
       kGlibNoFallback},
  });
}

TEST_F(UserDirsTest, ReadUserDirsEntryAndFallbacks) {
  struct EntryCase {
    const char* name;
    const char* file;  // nullptr: no file
    bool home_set;
    const char* dir;
    std::optional<std::string> default_value;
    std::optional<std::string> want_entry;
    const char* want_fallback;
  };
  const char* kFile = "XDG_DESKTOP_DIR=\"/data/desk\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n";
  const EntryCase cases[] = {
      {"entry beats the default", kFile, true, "DESKTOP", "/default", "/data/desk", "/data/desk"},
      {"no entry: the default", kFile, true, "DOCUMENTS", "/default", "/default", "{H}"},
      {"no entry, no default", kFile, true, "DOCUMENTS", std::nullopt, std::nullopt, "{H}"},
      {"no file: the default", nullptr, true, "DESKTOP", "", "", "{H}/Desktop"},
      {"any name", kFile, true, "PUBLICSHARE", std::nullopt, "{H}/Public", "{H}/Public"},
      {"a name is matched whole", kFile, true, "DESK", std::nullopt, std::nullopt, "{H}"},
      {"HOME unset: the default", kFile, false, "DESKTOP", "/default", "/default", "/tmp"},
      {"HOME unset, no default", kFile, false, "MUSIC", std::nullopt, std::nullopt, "/tmp"},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = sandbox_.path() + "/" + std::to_string(next_case_++);
    ScopedEnv::set("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv::set("HOME", c.home_set ? std::optional<std::string>(home) : std::nullopt);
    // Without HOME, XDG_CONFIG_HOME names the file, which must still not be read.
    if (!c.home_set) ScopedEnv::set("XDG_CONFIG_HOME", home + "/.config");
    if (c.file) {
      ASSERT_TRUE(write_file(home + "/.config/user-dirs.dirs", c.file));
    }

    std::optional<std::string> want_entry = c.want_entry;
    if (want_entry) want_entry = expand(*want_entry, {{"{H}", home}});
    EXPECT_EQ(read_user_dirs_entry(c.dir, c.default_value), want_entry);
    EXPECT_EQ(user_dir_with_fallback(c.dir), expand(c.want_fallback, {{"{H}", home}}));
  }
}

// Nothing is kept between calls: each one sees the file and the environment as they are then.
TEST_F(UserDirsTest, EveryCallReadsAnew) {
  const std::string home = sandbox_.path() + "/home";
  const std::string config = sandbox_.path() + "/config";
  ScopedEnv::set("HOME", home);
  ScopedEnv::set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(desktop_dir(), home + "/Desktop");

  ASSERT_TRUE(write_file(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/data/one\"\n"));
  EXPECT_EQ(desktop_dir(), "/data/one");
  ASSERT_TRUE(write_file(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/two\"\n"));
  EXPECT_EQ(desktop_dir(), home + "/two");

  ScopedEnv::set("HOME", "/elsewhere");
  EXPECT_EQ(desktop_dir(), "/elsewhere/Desktop");
  ScopedEnv::set("XDG_CONFIG_HOME", config);
  ASSERT_TRUE(write_file(config + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/three\"\n"));
  EXPECT_EQ(desktop_dir(), "/elsewhere/three");
  std::filesystem::remove(config + "/user-dirs.dirs");
  EXPECT_EQ(desktop_dir(), "/elsewhere/Desktop");
}

// The user's data folder, where menus look for the user's own application entries, by the XDG
// Base Directory rule, cross-checked against GLib's, which GIO's menu lookup uses.
TEST_F(UserDirsTest, DataHomeAgainstGlib) {
  constexpr char kGlibRelative[] =
      "GLib takes a relative XDG_DATA_HOME as it is, relative to each program's working folder; "
      "the XDG Base Directory rule says to ignore it, and the menu entry must not land in a "
      "folder that depends on where the launcher was started from";
  struct DataCase {
    const char* name;
    const char* home;       // HOME; nullptr: unset
    const char* data_home;  // XDG_DATA_HOME; nullptr: unset
    const char* want;       // nullptr: no folder
    const char* glib_want;  // nullptr: the same as ours
    const char* why;
  };
  const DataCase cases[] = {
      {"unset", kHome, nullptr, "{H}/.local/share", nullptr, nullptr},
      {"empty", kHome, "", "{H}/.local/share", nullptr, nullptr},
      {"absolute, kept as it is", kHome, "/data//x/", "/data//x/", nullptr, nullptr},
      {"relative", kHome, "rel/data", "{H}/.local/share", "rel/data", kGlibRelative},
      {"HOME empty", "", nullptr, nullptr, ".local/share",
       "GLib drops the empty HOME and gives a path relative to the working folder; a data folder "
       "must be absolute"},
      {"HOME relative, XDG_DATA_HOME absolute", "rel/home", "/data/x", "/data/x", nullptr, nullptr},
      {"HOME relative", "rel/home", nullptr, nullptr, "rel/home/.local/share",
       "GLib joins the relative HOME; a data folder must be absolute"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = sandbox_.path() + "/" + std::to_string(next_case_++);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"{T}", root}, {"{H}", expand(kHome, {{"{T}", root}})}};
    ScopedEnv::set("HOME",
                   c.home ? std::optional<std::string>(expand(c.home, vars)) : std::nullopt);
    ScopedEnv::set("XDG_DATA_HOME",
                   c.data_home ? std::optional<std::string>(c.data_home) : std::nullopt);
    const std::optional<std::string> want =
        c.want ? std::optional<std::string>(expand(c.want, vars)) : std::nullopt;
    EXPECT_EQ(data_home_dir(), want);
    const std::string glib_want = c.glib_want ? expand(c.glib_want, vars) : want.value_or("");
    EXPECT_EQ(glib_answer("DATA_HOME"), glib_want)
        << (c.why ? c.why : "GLib and the lookup should agree here");
  }
}

// A folder where the file should be: it opens but cannot be read, which counts as no entry.
TEST_F(UserDirsTest, FolderInPlaceOfTheFile) {
  const std::string home = sandbox_.path() + "/home";
  ScopedEnv::set("HOME", home);
  ScopedEnv::set("XDG_CONFIG_HOME", std::nullopt);
  std::filesystem::create_directories(home + "/.config/user-dirs.dirs");
  EXPECT_EQ(desktop_dir(), home + "/Desktop");
  EXPECT_EQ(glib_answer("DESKTOP"), home + "/Desktop");
}

}  // namespace
