// entry_template_test.cc -- the template rules that the launch and the packer share, and the
// fill's result when a placeholder is missing.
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
      {"icon placeholder first", "Icon=[PATH_TO_ICON]\nExec=[PATH_TO_BIN]\n", TemplateFault::kNone},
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

}  // namespace
