// entry_actions_test.cc -- the launch's desktop actions added to an entry beside the template's
// own, checked as text and as GLib reads them.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_actions.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop_sandbox.h"

namespace {

const std::vector<std::string> kOwned = {"corvexia-remove", "corvexia-go-back"};

DesktopAction remove_action() {
  return {"corvexia-remove",
          "Remove Corvexia",
          {{"de", "Corvexia entfernen"}, {"zh_CN", "删除 Corvexia"}},
          "/b/.corvexia-launcher/manage remove"};
}

DesktopAction go_back_action() {
  return {"corvexia-go-back", "Go back to the previous version", {}, "\"/b c/manage\" go-back"};
}

constexpr char kRemoveGroup[] =
    "\n[Desktop Action corvexia-remove]\nName=Remove Corvexia\nName[de]=Corvexia entfernen\n"
    "Name[zh_CN]=删除 Corvexia\nExec=/b/.corvexia-launcher/manage remove\n";

// The ids go after the template's own on its Actions line (or on a new one after the header),
// the groups at the end; a second setting gives the same text, and a setting with fewer actions
// takes the others out, line and group.
TEST(EntryActions, AddsTheLaunchsActionsBesideTheTemplates) {
  struct Case {
    const char* name;
    std::string entry;
    std::string want;  // with the remove action alone
  };
  const std::string head = "[Desktop Entry]\nName=C\nExec=/b/c\n";
  const Case cases[] = {
      {"no actions of its own", head,
       "[Desktop Entry]\nActions=corvexia-remove;\nName=C\nExec=/b/c\n" +
           std::string(kRemoveGroup)},
      {"an action of its own",
       head + "Actions=new;\n\n[Desktop Action new]\nName=New\nExec=/b/c --new\n",
       head + "Actions=new;corvexia-remove;\n\n[Desktop Action new]\nName=New\nExec=/b/c --new\n" +
           kRemoveGroup},
      {"blanks and no last separator", head + "Actions = new\n",
       head + "Actions=new;corvexia-remove;\n" + kRemoveGroup},
      {"the key twice: GLib reads the last", head + "Actions=a;\nActions=b;\n",
       head + "Actions=a;\nActions=b;corvexia-remove;\n" + kRemoveGroup},
      {"no line end at the end", head + "Terminal=false",
       "[Desktop Entry]\nActions=corvexia-remove;\nName=C\nExec=/b/c\nTerminal=false\n" +
           std::string(kRemoveGroup)},
      {"an Actions key of another group", head + "\n[Other]\nActions=x;\n",
       "[Desktop Entry]\nActions=corvexia-remove;\nName=C\nExec=/b/c\n\n[Other]\nActions=x;\n" +
           std::string(kRemoveGroup)},
      {"CRLF line ends", "[Desktop Entry]\r\nName=C\r\nActions=n;\r\n",
       "[Desktop Entry]\r\nName=C\r\nActions=n;corvexia-remove;\r\n" + std::string(kRemoveGroup)},
      {"no entry group", "[Other]\nName=C\n", "[Other]\nName=C\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = with_desktop_actions(c.entry, kOwned, {remove_action()});
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(with_desktop_actions(once, kOwned, {remove_action()}), once) << "set again";
    const std::string both =
        with_desktop_actions(c.entry, kOwned, {remove_action(), go_back_action()});
    EXPECT_EQ(with_desktop_actions(both, kOwned, {remove_action()}), once) << "one taken out";
    EXPECT_EQ(with_desktop_actions(once, kOwned, {}), with_desktop_actions(c.entry, kOwned, {}))
        << "all taken out";
  }
  EXPECT_EQ(with_desktop_actions(head + "Actions=corvexia-remove;\n", kOwned, {}), head)
      << "a line left empty goes";
}

// GLib lists the template's actions and the launch's, each under its name in the user's language,
// and reads the Exec of each as it was given.
TEST(EntryActions, GlibListsThemInTheUsersLanguage) {
  const desktop_test::TempDir dir("corvexia-actions-");
  const std::string path = dir.path() + "/corvexia.desktop";
  desktop_test::write_file(
      path, with_desktop_actions("[Desktop Entry]\nType=Application\nName=C\nExec=/bin/true\n"
                                 "Actions=new;\n\n[Desktop Action new]\nName=New\nExec=/bin/true\n",
                                 kOwned, {remove_action(), go_back_action()}));
  struct Case {
    const char* language;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"C",
       {"new", "New", "corvexia-remove", "Remove Corvexia", "corvexia-go-back",
        "Go back to the previous version"}},
      {"de_DE.UTF-8",
       {"new", "New", "corvexia-remove", "Corvexia entfernen", "corvexia-go-back",
        "Go back to the previous version"}},
      {"zh_CN.UTF-8",
       {"new", "New", "corvexia-remove", "删除 Corvexia", "corvexia-go-back",
        "Go back to the previous version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ::setenv("LANG", c.language, 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    int status = -1;
    const std::vector<std::string> listed =
        desktop_test::glib_entry_command(GLIB_ACTION_PROBE, path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listed, c.want);
  }
  ::unsetenv("LANG");
}

}  // namespace
