// entry_template_test.cc -- the template rules that the launch and the packer share, and the
// fill's result when a placeholder is missing or the folder cannot be named in an entry.
// SPDX-License-Identifier: MIT
#include "entry_format/entry_template.h"

#include <string>

#include <gtest/gtest.h>

#include "bundle_layout/bundle_layout.h"

namespace {

// `size` bytes: an entry with both placeholders, padded with a comment line.
std::string template_of_size(std::size_t size) {
  const std::string body = "[Desktop Entry]\nExec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n#";
  return body + std::string(size - body.size() - 1, 'c') + "\n";
}

TEST(EntryTemplate, Faults) {
  struct Case {
    const char* name;
    std::string text;
    TemplateFault want;
  };
  const std::string both = "[Desktop Entry]\nExec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n";
  const Case cases[] = {
      {"both placeholders", both, TemplateFault::kNone},
      {"icon placeholder first", "[Desktop Entry]\nIcon=[PATH_TO_ICON]\nExec=[PATH_TO_BIN]\n",
       TemplateFault::kNone},
      {"placeholder in double quotes, with arguments",
       "[Desktop Entry]\nExec=\"[PATH_TO_BIN]\" --mode %U\nIcon=[PATH_TO_ICON]\n",
       TemplateFault::kNone},
      {"at the limit", template_of_size(kMaxTemplateSize), TemplateFault::kNone},
      {"a byte over the limit", template_of_size(kMaxTemplateSize + 1), TemplateFault::kTooLarge},
      {"over the limit, with a zero byte",
       std::string(1, '\0') + template_of_size(kMaxTemplateSize), TemplateFault::kTooLarge},
      {"a zero byte", both + std::string(1, '\0'), TemplateFault::kZeroByte},
      {"empty", "", TemplateFault::kNoClientPlaceholder},
      {"no client placeholder", "Exec=x\nIcon=[PATH_TO_ICON]\n",
       TemplateFault::kNoClientPlaceholder},
      {"no icon placeholder", "Exec=[PATH_TO_BIN]\nIcon=x\n", TemplateFault::kNoIconPlaceholder},
      {"a placeholder cut short", "Exec=[PATH_TO_BIN\nIcon=[PATH_TO_ICON]\n",
       TemplateFault::kNoClientPlaceholder},
      // The Exec rule (its cases: mklauncher_test's
      // VerifyRefusesAnExecLineThatLosesTheClientsPath).
      {"placeholder in single quotes",
       "[Desktop Entry]\nExec='[PATH_TO_BIN]'\nIcon=[PATH_TO_ICON]\n",
       TemplateFault::kExecLosesClientPath},
      {"no [Desktop Entry] group", "Exec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n",
       TemplateFault::kExecLosesClientPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(template_fault(c.text), c.want);
  }
}

// A template that lacks a placeholder is not filled, and what the caller had stays.
TEST(EntryTemplate, FillNeedsBothPlaceholders) {
  const char* templates[] = {"Exec=x\nIcon=[PATH_TO_ICON]\n", "Exec=[PATH_TO_BIN]\nIcon=x\n", ""};
  for (const char* text : templates) {
    SCOPED_TRACE(text);
    std::string filled = "earlier";
    EXPECT_EQ(fill_desktop_template(text, "/home/u/corvexiaclientsos", &filled), -1);
    EXPECT_EQ(filled, "earlier");
  }
  std::string filled;
  ASSERT_EQ(fill_desktop_template("Icon=[PATH_TO_ICON]\nExec=[PATH_TO_BIN] %U\n",
                                  "/home/u/corvexiaclientsos", &filled),
            0);
  EXPECT_EQ(filled,
            "Icon=/home/u/corvexiaclientsos/res/icon/corvexia_client.png\n"
            "Exec=/home/u/corvexiaclientsos/bin/corvexiaclientsos %U\n");
}

// No entry can name a folder whose name is not UTF-8: the first such folder on the way is found,
// and the template is not filled there. UTF-8 is read as GLib reads it.
TEST(EntryTemplate, FoldersWhoseNamesAreNotUtf8) {
  struct Case {
    const char* name;
    std::string bundle_dir;
    std::string want;  // the folder no entry can name; empty: filled
  };
  const Case cases[] = {
      {"ASCII", "/home/u/apps/corvexiaclientsos", ""},
      {"UTF-8 of two, three and four bytes",
       "/home/u/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80/corvexiaclientsos", ""},
      {"Latin-1", "/home/u/caf\xe9/apps/corvexiaclientsos", "/home/u/caf\xe9"},
      {"only the first such folder", "/home/u/\xff/\xfe/corvexiaclientsos", "/home/u/\xff"},
      {"a lone continuation byte",
       "/home/u/a\x80"
       "b/corvexiaclientsos",
       "/home/u/a\x80"
       "b"},
      {"an overlong slash",
       "/home/u/a\xc0\xaf"
       "b/corvexiaclientsos",
       "/home/u/a\xc0\xaf"
       "b"},
      {"a UTF-16 surrogate", "/home/u/\xed\xa0\x80/corvexiaclientsos", "/home/u/\xed\xa0\x80"},
      {"past U+10FFFF", "/home/u/\xf4\x90\x80\x80/corvexiaclientsos", "/home/u/\xf4\x90\x80\x80"},
      {"a character cut short by the slash", "/home/u/\xe2\x82/corvexiaclientsos",
       "/home/u/\xe2\x82"},
      {"a character cut short at the end", "/home/u/corvexiaclientsos\xe2\x82",
       "/home/u/corvexiaclientsos\xe2\x82"},
  };
  const std::string text = "[Desktop Entry]\nExec=[PATH_TO_BIN]\nIcon=[PATH_TO_ICON]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(non_utf8_folder(c.bundle_dir), c.want);
    std::string filled = "earlier";
    EXPECT_EQ(fill_desktop_template(text, c.bundle_dir, &filled), c.want.empty() ? 0 : -1);
    if (!c.want.empty()) {
      EXPECT_EQ(filled, "earlier");
    }
  }
}

}  // namespace
