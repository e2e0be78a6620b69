// translations_test.cc -- the message tables checked as msgfmt --check and xgettext would check a
// gettext catalog, the choice of the language from the environment, and the filling of
// placeholders.
// SPDX-License-Identifier: MIT
#include "translations/translations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The placeholders of `text`, each once; "{" or "}" outside a placeholder is recorded as "<stray>",
// which no message has.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex kPlaceholder(R"(\{([A-Za-z0-9_]+)\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  const std::string rest = std::regex_replace(text, kPlaceholder, "");
  if (rest.find_first_of("{}") != std::string::npos) out.insert("<stray>");
  return out;
}

// The English messages that the sources of the programs pass as literals to localized() and the
// functions named like it (localized_for_terminal, a caller's own localized_text), adjacent
// literals joined: what xgettext would extract with those names as its keywords. The tests' own
// sources are left out.
std::set<std::string> messages_in_sources() {
  static const std::regex kCall(R"re(\blocalized\w*\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  static const std::regex kLiteral(R"re("((?:[^"\\]|\\.)*)")re");
  std::set<std::string> found;
  const fs::path root = PROJECT_SOURCE_DIR;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "tests" || name == "build" || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::ifstream in(it->path());
    std::stringstream source;
    source << in.rdbuf();
    const std::string text = source.str();
    for (auto call = std::sregex_iterator(text.begin(), text.end(), kCall);
         call != std::sregex_iterator(); ++call) {
      const std::string literals = (*call)[1];
      std::string message;
      for (auto lit = std::sregex_iterator(literals.begin(), literals.end(), kLiteral);
           lit != std::sregex_iterator(); ++lit) {
        message += std::regex_replace((*lit)[1].str(), std::regex(R"(\\(.))"), "$1");
      }
      found.insert(message);
    }
  }
  return found;
}

// Every language has every message, once, and nothing else; each translation has the same
// placeholders as its English message and no stray brace. What msgfmt --check asks of a .po file.
TEST(TranslationsTest, EveryLanguageHasEveryMessageWithItsPlaceholders) {
  const std::vector<std::string> english = english_messages();
  const std::set<std::string> unique(english.begin(), english.end());
  EXPECT_EQ(unique.size(), english.size()) << "an English message is listed twice";
  for (const std::string& message : english) {
    EXPECT_EQ(placeholders(message).count("<stray>"), 0u) << message;
  }
  ASSERT_EQ(translated_tables().size(), 10u);
  std::set<std::string> locales;
  for (const MessageTable* table : translated_tables()) {
    SCOPED_TRACE(table->locale);
    EXPECT_TRUE(locales.insert(table->locale).second) << "two tables for one locale";
    std::map<std::string, std::string> rows;
    for (std::size_t i = 0; i < table->size; ++i) {
      const Translation& row = table->rows[i];
      EXPECT_TRUE(rows.emplace(row.english, row.text).second) << "twice: " << row.english;
      EXPECT_EQ(unique.count(row.english), 1u) << "not an English message: " << row.english;
      EXPECT_NE(std::string(row.text), "") << row.english;
      EXPECT_EQ(placeholders(row.text), placeholders(row.english))
          << row.english << "\n  " << row.text;
    }
    for (const std::string& message : english) {
      EXPECT_EQ(rows.count(message), 1u) << "missing: " << message;
    }
  }
  EXPECT_EQ(locales, (std::set<std::string>{"de", "es", "fr", "it", "ja", "ko", "pt_BR", "ru",
                                            "zh_CN", "zh_TW"}));
}

// Every message the programs show is in the list, and every row of the list is shown: a message
// that the sources pass to localized() or one of the system's reasons (strerror) that the
// notices put in. What xgettext and msgmerge keep in step for a gettext catalog.
TEST(TranslationsTest, TheListHoldsWhatTheProgramsShow) {
  const std::vector<std::string> english = english_messages();
  const std::set<std::string> listed(english.begin(), english.end());
  const std::set<std::string> used = messages_in_sources();
  EXPECT_GT(used.size(), 30u) << "the sources' messages were not found";
  for (const std::string& message : used) {
    EXPECT_EQ(listed.count(message), 1u) << "shown but not in english.cc: " << message;
  }
  // The reasons of the failures that the notices explain, and of those any file operation meets.
  const int errors[] = {EPERM,  ENOENT,  EIO,    EAGAIN,       ENOMEM, EACCES,    EBUSY,   EEXIST,
                        EXDEV,  ENOTDIR, EISDIR, EINVAL,       ENFILE, EMFILE,    ETXTBSY, EFBIG,
                        ENOSPC, EROFS,   EMLINK, ENAMETOOLONG, ELOOP,  ENOTEMPTY, EDQUOT,  ESTALE};
  std::set<std::string> reasons;
  for (const int error : errors) {
    const std::string reason = std::strerror(error);
    EXPECT_EQ(listed.count(reason), 1u) << "no row for " << reason;
    reasons.insert(reason);
  }
  for (const std::string& message : english) {
    EXPECT_TRUE(used.count(message) == 1 || reasons.count(message) == 1)
        << "listed but never shown: " << message;
  }
}

// The language as gettext picks it from the variables' text, whether or not the locale is
// installed.
TEST(TranslationsTest, TheLanguageFollowsTheEnvironmentAsGettextReadsIt) {
  struct Case {
    const char* name;
    LocaleEnvironment env;  // LANGUAGE, LC_ALL, LC_MESSAGES, LC_CTYPE, LANG
    const char* want;
  };
  const Case cases[] = {
      {"nothing set", {}, ""},
      {"LANG with territory and codeset", {"", "", "", "", "de_DE.UTF-8"}, "de"},
      {"LANG of Austria", {"", "", "", "", "de_AT.UTF-8"}, "de"},
      {"a modifier", {"", "", "", "", "de_DE@euro"}, "de"},
      {"codeset and modifier", {"", "", "", "", "ca_ES.UTF-8@valencia"}, ""},
      {"LANG=C", {"", "", "", "", "C"}, ""},
      {"LANG=C.UTF-8", {"", "", "", "", "C.UTF-8"}, ""},
      {"English", {"", "", "", "", "en_US.UTF-8"}, ""},
      {"a language without a table", {"", "", "", "", "nl_NL.UTF-8"}, ""},
      {"LC_MESSAGES over LANG", {"", "", "fr_FR.UTF-8", "", "de_DE.UTF-8"}, "fr"},
      {"LC_ALL over LC_MESSAGES", {"", "es_ES.UTF-8", "fr_FR.UTF-8", "", "de_DE.UTF-8"}, "es"},
      {"LC_ALL=C over LANG", {"", "C", "", "", "de_DE.UTF-8"}, ""},
      {"Italian", {"", "", "", "", "it_IT.UTF-8"}, "it"},
      {"LC_CTYPE picks no language", {"", "", "", "ru_RU.UTF-8", "C"}, ""},
      {"Simplified Chinese", {"", "", "", "", "zh_CN.UTF-8"}, "zh_CN"},
      {"Singapore", {"", "", "", "", "zh_SG.UTF-8"}, "zh_CN"},
      {"Chinese alone", {"", "", "", "", "zh"}, "zh_CN"},
      {"Traditional Chinese", {"", "", "", "", "zh_TW.UTF-8"}, "zh_TW"},
      {"Hong Kong", {"", "", "", "", "zh_HK.UTF-8"}, "zh_TW"},
      {"Macau", {"", "", "", "", "zh_MO.UTF-8"}, "zh_TW"},
      {"a Chinese codeset", {"", "", "", "", "zh_CN.GB18030"}, "zh_CN"},
      {"Brazil", {"", "", "", "", "pt_BR.UTF-8"}, "pt_BR"},
      {"Portugal has no table", {"", "", "", "", "pt_PT.UTF-8"}, ""},
      {"Japanese", {"", "", "", "", "ja_JP.UTF-8"}, "ja"},
      {"Korean", {"", "", "", "", "ko_KR.UTF-8"}, "ko"},
      {"Russian", {"", "", "", "", "ru_RU.UTF-8"}, "ru"},
      {"Ukrainian has no table", {"", "", "", "", "uk_UA.UTF-8"}, ""},
      {"LANGUAGE over LANG", {"ja:de", "", "", "", "de_DE.UTF-8"}, "ja"},
      {"LANGUAGE's first language with a table", {"nl:sv:ko", "", "", "", "nl_NL.UTF-8"}, "ko"},
      {"LANGUAGE without a table: English, not LANG", {"nl", "", "", "", "de_DE.UTF-8"}, ""},
      {"LANGUAGE with a territory", {"pt_BR:pt", "", "", "", "en_US.UTF-8"}, "pt_BR"},
      {"LANGUAGE with empty entries", {"::fr", "", "", "", "de_DE.UTF-8"}, "fr"},
      {"LANGUAGE putting English first", {"en_GB:de", "", "", "", "de_DE.UTF-8"}, ""},
      {"LANGUAGE ending in C", {"nl:C:de", "", "", "", "de_DE.UTF-8"}, ""},
      {"LANGUAGE ignored under LANG=C", {"de", "", "", "", "C"}, ""},
      {"LANGUAGE ignored under LC_ALL=POSIX", {"de", "POSIX", "", "", "fr_FR.UTF-8"}, ""},
      {"LANGUAGE ignored without a locale", {"de", "", "", "", ""}, ""},
      {"LANGUAGE counts under C.UTF-8, a locale of its own", {"de", "", "", "", "C.UTF-8"}, "de"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_language(c.env), c.want) << c.name;
  }
}

// Whether a translation may go to the terminal as it is: only in a UTF-8 locale.
TEST(TranslationsTest, OnlyAUtf8LocaleTakesTranslationsOnTheTerminal) {
  struct Case {
    LocaleEnvironment env;
    bool want;
  };
  const Case cases[] = {
      {{"", "", "", "", "ja_JP.UTF-8"}, true},
      {{"", "", "", "", "ja_JP.utf8"}, true},
      {{"", "", "", "", "de_DE.UTF-8@euro"}, true},
      {{"", "", "", "", "C.UTF-8"}, true},
      {{"", "", "", "", "ja_JP.eucJP"}, false},
      {{"", "", "", "", "ru_RU.KOI8-R"}, false},
      {{"", "", "", "", "de_DE"}, false},  // ISO-8859-1
      {{"", "", "", "", ""}, false},
      {{"", "", "ja_JP.UTF-8", "", "C"}, false},  // LC_MESSAGES has no say on characters
      {{"", "", "", "zh_CN.UTF-8", "C"}, true},
      {{"", "C", "", "zh_CN.UTF-8", "zh_CN.UTF-8"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_takes_utf8(c.env), c.want)
        << "LC_ALL=" << c.env.lc_all << " LC_CTYPE=" << c.env.lc_ctype << " LANG=" << c.env.lang;
  }
}

TEST(TranslationsTest, PlaceholdersAreFilledOnceInAnyOrder) {
  struct Case {
    const char* text;
    std::vector<MessageValue> values;
    const char* want;
  };
  const Case cases[] = {
      {"{a} then {b}", {{"a", "1"}, {"b", "2"}}, "1 then 2"},
      {"{b} before {a}", {{"a", "1"}, {"b", "2"}}, "2 before 1"},
      {"{a}, {a} again", {{"a", "x"}}, "x, x again"},
      {"a value is never filled: {a}", {{"a", "{b}"}, {"b", "no"}}, "a value is never filled: {b}"},
      {"{unknown} stays", {{"a", "1"}}, "{unknown} stays"},
      {"{ not a placeholder } {a}", {{"a", "1"}}, "{ not a placeholder } 1"},
      {"unclosed {a", {{"a", "1"}}, "unclosed {a"},
      {"{{a}}", {{"a", "1"}}, "{1}"},
      {"", {{"a", "1"}}, ""},
      {"{a}", {{"a", ""}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.values), c.want) << c.text;
  }
}

// A message and its translation by locale, as a desktop entry's Name[...] keys take them: every
// name that reads a table, Chinese by script.
TEST(TranslationsTest, TranslationsOfAMessageByLocale) {
  EXPECT_EQ(translate("de", "{product} is ready"), "{product} ist bereit");
  EXPECT_EQ(translate("de", "a message nobody translated"), "a message nobody translated");
  EXPECT_EQ(translate("", "{product} is ready"), "{product} is ready");
  const auto all = translations_of("{product} is ready");
  std::map<std::string, std::string> by_locale(all.begin(), all.end());
  EXPECT_EQ(by_locale.size(), all.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(by_locale.size(), 14u);  // ten tables, zh and zh_SG, zh_HK and zh_MO
  EXPECT_EQ(by_locale["de"], "{product} ist bereit");
  EXPECT_EQ(by_locale["zh"], by_locale["zh_CN"]);
  EXPECT_EQ(by_locale["zh_SG"], by_locale["zh_CN"]);
  EXPECT_EQ(by_locale["zh_HK"], by_locale["zh_TW"]);
  EXPECT_NE(by_locale["zh_TW"], by_locale["zh_CN"]);
  EXPECT_TRUE(translations_of("a message nobody translated").empty());
}

}  // namespace
