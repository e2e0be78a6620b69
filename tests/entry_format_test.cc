// entry_format_test.cc -- the desktop-entry format: string values written and read back, the Exec
// text of a path read back by our reader and by GLib's, the command read as GLib reads it, and
// the key line added after the group header.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_format.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

// The command that GLib reads from the entry text `entry`, written to a file in `dir`;
// `status` as glib_entry_command gives it.
std::vector<std::string> glib_command(const TempDir& dir, const std::string& entry, int* status) {
  const std::string path = dir.path() + "/probe.desktop";
  write_file(path, entry);
  return desktop_test::glib_entry_command(GLIB_EXEC_PROBE, path, status);
}

// A string value keeps every byte through its escapes and stays on its line; what GLib undoes
// beyond our own escapes ("\s"), and a backslash before anything else, reads as GLib reads it.
TEST(EntryFormat, StringValuesRoundTrip) {
  const std::string values[] = {
      "", "plain", "a b\tc\nd\re", "back\\slash \\n not a newline", "\\", "quotes \"' and $`%",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    const std::string escaped = escape_string_value(value);
    EXPECT_EQ(escaped.find_first_of("\n\t\r"), std::string::npos) << escaped;
    EXPECT_EQ(unescape_string_value(escaped), value);
  }
  struct Case {
    const char* escaped;
    const char* value;
  };
  const Case cases[] = {
      {"a\\sb", "a b"},
      {"a\\qb", "a\\qb"},  // left for the Exec quoting rules
      {"a\\$b", "a\\$b"},
      {"ends in \\", "ends in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(unescape_string_value(c.escaped), c.value);
  }
}

// The Exec text of a path, put where a template has its placeholder, hands the path over as one
// argument whatever it holds: our reader and GLib's both read it back, and GLib takes the entry
// (it looks the program up before it expands the field codes: a program whose path holds a "%"
// runs through the shell).
TEST(EntryFormat, ExecArgumentTextReadsBackAsThePath) {
  const std::string folders[] = {
      "plain",     "a b",  "say \"hi\"/it's",      "back\\slash/$HOME `id`", "100% %U %f",
      "100%% %%U", "a #b", "line\nfeed\ttab\rret",
  };
  struct Line {
    const char* name;
    const char* exec_line;  // "<PATH>" marks the placeholder's place
    std::size_t index;      // the path's argument in the command behind the shell
  };
  const Line lines[] = {
      {"an argument of its own", "Exec=<PATH> --mode %U", 0},
      {"after blanks", "Exec=  <PATH>", 0},
      {"inside double quotes", "Exec=\"<PATH>\" --mode desktop", 0},
      {"after an escaped quote",
       "Exec=sh -c \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" \"<PATH>\" --mode", 3},
      {"after a wrapper", "Exec=env A=b <PATH> %U", 2},
  };
  const TempDir dir("corvexia-format-");
  const std::string head = "[Desktop Entry]\nType=Application\nName=X\n";
  for (const Line& l : lines) {
    for (const std::string& folder : folders) {
      // A program that is there, so that GLib's lookup can find it.
      const std::string path = dir.path() + "/" + folder + "/bin/client";
      fs::create_directories(fs::path(path).parent_path());
      write_file(path, "#!/bin/sh\n");
      fs::permissions(path, fs::perms(0755));
      SCOPED_TRACE(std::string(l.name) + ", " + testing::PrintToString(path));
      std::string entry = head + l.exec_line + "\n";
      const std::string::size_type at = entry.find("<PATH>");
      entry.replace(at, 6, exec_argument_text(entry, at, path));
      std::vector<std::string> args;
      std::string error;
      ASSERT_EQ(desktop_entry_command(entry, &args, &error), 0) << error << "\n" << entry;
      int status = -1;
      EXPECT_EQ(glib_command(dir, entry, &status), args) << entry;
      EXPECT_EQ(status, 0) << "GLib does not take the entry\n" << entry;
      const std::vector<std::string> command = command_behind_shell(args);
      ASSERT_GT(command.size(), l.index) << entry;
      EXPECT_EQ(command[l.index], path) << entry;
      // The shell comes in only where GLib would look a "%%" up.
      const bool program = l.index == 0;
      EXPECT_EQ(command.size() != args.size(), program && folder.find('%') != std::string::npos)
          << entry;
    }
  }
}

// desktop_entry_command reads an entry's command as GLib does: the string value's escapes, the
// field codes, the quoting rules and the key file's lines; what GLib cannot read, it refuses.
TEST(EntryFormat, ReadsTheCommandAsGlibDoes) {
  struct Case {
    const char* name;
    std::string entry;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=X\n";
  const Case cases[] = {
      {"plain words", head + "Exec=/bin/true a b\n"},
      {"blanks around the key and the value", head + "  Exec =  /bin/true  a  \n"},
      {"string escapes", head + "Exec=/bin/true a\\sb c\\nd e\\tf g\\\\h i\\rj\n"},
      {"other backslashes stay for the quoting rules", head + "Exec=/bin/true a\\ b \\$x \\[y\n"},
      {"double quotes",
       head + "Exec=\"/bin/true\" \"a b\" \"\\\\\"q\\\\\" \\\\$x \\\\` \\\\\\\\\" \"\"\n"},
      {"a backslash in double quotes before an ordinary character",
       head + "Exec=/bin/true \"a\\\\qb\"\n"},
      {"single quotes", head + "Exec=/bin/true 'a \"b\" \\\\c' x'y'z\n"},
      {"quotes joined to words", head + "Exec=/bin/true a\"b c\"'d e'f\n"},
      {"field codes", head + "Exec=/bin/true %U %f 100%% a%ib %\n"},
      {"a newline between arguments", head + "Exec=/bin/true a\\nb\n"},
      {"a backslash before a newline joins the lines", head + "Exec=/bin/true a\\\\\\nb\n"},
      {"a newline in double quotes", head + "Exec=/bin/true \"a\\nb\" \"c\\\\\\nd\"\n"},
      {"a comment after a blank", head + "Exec=/bin/true a #b c\n"},
      {"a hash inside a word or after a tab", head + "Exec=/bin/true a#b\\t#c\n"},
      {"a comment after an escaped blank", head + "Exec=/bin/true a\\\\ #b\n"},
      {"the last Exec counts", head + "Exec=/bin/false\nExec=/bin/true last\n"},
      {"other groups do not count",
       head + "Exec=/bin/true a\n[Desktop Action x]\nExec=/bin/false\n[Other]\nExec=/bin/false\n"},
      {"comments and blank lines before the group", "# c\n\n  # d\n" + head + "Exec=/bin/true\n"},
      {"CRLF line ends", "[Desktop Entry]\r\nType=Application\r\nName=X\r\nExec=/bin/true a \r\n"},
      {"a translated Exec is no Exec", head + "Exec[de]=/bin/false\nExec=/bin/true\n"},
      // GLib reads no command from these.
      {"no Exec", head},
      {"Exec in another group", head + "[Other]\nExec=/bin/true\n"},
      {"another group first", "[Other]\nName=Y\n" + head + "Exec=/bin/true\n"},
      {"a key before the first group", "Name=Y\n" + head + "Exec=/bin/true\n"},
      {"a line that is no group, key or comment", head + "Exec=/bin/true\njust words\n"},
      {"empty Exec", head + "Exec=  \n"},
      {"double quote left open", head + "Exec=/bin/true \"a\n"},
      {"single quote left open", head + "Exec=/bin/true 'a\n"},
      {"backslash at the end", head + "Exec=/bin/true a\\\\\n"},
      {"a hash that ends the line", head + "Exec=/bin/true #\n"},
      // GLib looks the program up with the field codes as they stand, and finds none.
      {"a \"%%\" in the program", head + "Exec=/bin/tr%%ue a\n"},
      {"a field code in the program", head + "Exec=/bin/true%f a\n"},
      {"a field code before a quote", head + "Exec=/bin/true %\"\n"},
  };
  const TempDir dir("corvexia-format-");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::vector<std::string> want = glib_command(dir, c.entry, &status);
    std::vector<std::string> args;
    std::string error;
    const int rc = desktop_entry_command(c.entry, &args, &error);
    if (status != 0) {
      EXPECT_EQ(rc, -1) << "GLib takes no command; we read " << testing::PrintToString(args);
      EXPECT_NE(error, "");
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    EXPECT_EQ(args, want);
  }
}

// The key line goes first into the group, ended like the header's line; a text without the
// header line comes back as it was.
TEST(EntryFormat, KeyLineAfterTheGroupHeader) {
  struct Case {
    const char* name;
    const char* entry;
    const char* want;
  };
  const Case cases[] = {
      {"after the header", "# c\n[Desktop Entry]\nName=X\n",
       "# c\n[Desktop Entry]\nK=a\\\\b c\nName=X\n"},
      {"CRLF line ends", "[Desktop Entry]\r\nName=X\r\n",
       "[Desktop Entry]\r\nK=a\\\\b c\r\nName=X\r\n"},
      {"the header ends the text", "Name=X\n[Desktop Entry]",
       "Name=X\n[Desktop Entry]\nK=a\\\\b c\n"},
      {"a longer line first", "[Desktop Entry] x\n[Desktop Entry]\n",
       "[Desktop Entry] x\n[Desktop Entry]\nK=a\\\\b c\n"},
      {"not at a line's start", "# [Desktop Entry]\n", "# [Desktop Entry]\n"},
      {"no header", "[Other]\nName=X\n", "[Other]\nName=X\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_entry_key(c.entry, "K", "a\\b c"), c.want);
  }
}

}  // namespace
