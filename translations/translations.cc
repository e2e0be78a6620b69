// translations.cc -- picks the user's language as gettext does and looks the messages up in its
// table.
// SPDX-License-Identifier: MIT
#include "translations/translations.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "translations/tables.h"

namespace {

// The language of the messages' own text, which needs no table.
constexpr std::string_view kEnglish = "en";

// An unset variable and an empty one both come back as "", which lets first_set() pass over
// either. The null test is needed because a std::string must not be built from a null pointer.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first of `values` that is not empty; "" when all are.
std::string first_set(std::initializer_list<const std::string*> values) {
  // The order of the list is the precedence, so callers put the variable that overrides the others
  // first.
  for (const std::string* value : values) {
    if (!value->empty()) return *value;
  }
  return std::string();
}

// The C locale by any of its names, which speaks the messages as they are written.
bool is_c_locale(std::string_view locale) {
  // An empty name means that none of the variables asked for was set, which counts as the C
  // locale.
  return locale.empty() || locale == "C" || locale == "POSIX";
}

// A locale name language[_territory][.codeset][@modifier], taken apart.
struct LocaleName {
  // The parts are views into the name that was split, so that string has to outlive them. A part
  // that the name lacks stays empty.
  std::string_view language;
  std::string_view territory;
  std::string_view codeset;
  std::string_view modifier;
};

// Cuts from the right: the modifier, then the codeset, then the territory, and what is left is the
// language. The order matters, as a '.' or '_' inside the modifier would otherwise be taken for a
// separator. "sr_RS.UTF-8@latin" gives modifier "latin", codeset "UTF-8", territory "RS" and
// language "sr".
LocaleName split_locale_name(std::string_view name) {
  LocaleName parts;
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    parts.modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    parts.codeset = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
  if (const auto underscore = name.find('_'); underscore != std::string_view::npos) {
    parts.territory = name.substr(underscore + 1);
    name = name.substr(0, underscore);
  }
  parts.language = name;
  return parts;
}

// True when `table` is the table for the locale name `name` (no codeset), by its own name or by
// one of its further names.
bool serves(const MessageTable& table, std::string_view name) {
  if (name == table.locale) return true;
  // Unused places among the further names may be null, and a string_view cannot be compared with a
  // null pointer, hence the test before the comparison.
  return std::any_of(table.also_for.begin(), table.also_for.end(),
                     [name](const char* other) { return other != nullptr && name == other; });
}

// The first table in the order of translated_tables() wins if two serve the same name. Null means
// that no table does, and the callers then try another name or keep the English text.
const MessageTable* table_named(std::string_view name) {
  for (const MessageTable* table : translated_tables()) {
    if (serves(*table, name)) return table;
  }
  return nullptr;
}

// The names that gettext tries for one entry, most specific first, codeset left out (the tables
// are UTF-8 and keyed without one).
std::vector<std::string> candidate_names(const LocaleName& parts) {
  const std::string language(parts.language);
  const std::string territory = parts.territory.empty() ? "" : "_" + std::string(parts.territory);
  const std::string modifier = parts.modifier.empty() ? "" : "@" + std::string(parts.modifier);
  std::vector<std::string> names;
  // "ca_ES@valencia" gives "ca_ES@valencia", "ca@valencia", "ca_ES" and "ca", in that order. The
  // bare language comes last, so that a table for one territory, such as Brazilian Portuguese, is
  // found before a general one.
  if (!territory.empty() && !modifier.empty()) names.push_back(language + territory + modifier);
  if (!modifier.empty()) names.push_back(language + modifier);
  if (!territory.empty()) names.push_back(language + territory);
  names.push_back(language);
  return names;
}

// "UTF-8", "utf8", "UTF_8": one codeset.
bool is_utf8_codeset(std::string_view codeset) {
  std::string plain;
  for (const char c : codeset) {
    if (c == '-' || c == '_') continue;
    // Lowercases by hand, because std::tolower depends on the C locale in force.
    plain += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return plain == "utf8";
}

// The cast matters where char is signed: a byte of a UTF-8 sequence would be negative there and
// pass as less than 0x80. Empty text counts as ASCII.
bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The characters a placeholder's name may have. fill_placeholders() ends the name at the first
// other character, so a name with a hyphen or a space would not be recognized.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The environment as the process had it at the first message: one language for the whole run,
// also for the progress display's thread.
const LocaleEnvironment& process_environment() {
  // A local static is initialized once even when two threads arrive together, and later changes to
  // the environment have no effect on it.
  static const LocaleEnvironment env = locale_environment();
  return env;
}

// The choice is made on the first call and kept, so the tables are not searched for the language
// again with each message. Empty stands for English.
const std::string& process_language() {
  static const std::string language = message_language(process_environment());
  return language;
}

}  // namespace

std::vector<std::string> english_messages() {
  return std::vector<std::string>(kEnglishMessages, kEnglishMessages + kEnglishMessageCount);
}

// Both the lookup by name and translations_of() go through this list, so a table that is not in it
// is never used. Only the addresses are kept here; the tables themselves are constants with static
// storage. Being a local static, the list is built on first use, whatever the order in which the
// files' globals are initialized.
const std::vector<const MessageTable*>& translated_tables() {
  static const std::vector<const MessageTable*> tables = {
      &kGermanMessages,
      &kSpanishMessages,
      &kFrenchMessages,
      &kItalianMessages,
      &kJapaneseMessages,
      &kKoreanMessages,
      &kBrazilianPortugueseMessages,
      &kRussianMessages,
      &kSimplifiedChineseMessages,
      &kTraditionalChineseMessages,
  };
  return tables;
}

// Copies the variables into strings, so the result no longer depends on the environment.
// LC_MESSAGES serves the choice of language and LC_CTYPE the question of the terminal's codeset;
// LC_ALL and LANG take part in both.
LocaleEnvironment locale_environment() {
  LocaleEnvironment env;
  env.language = variable("LANGUAGE");
  env.lc_all = variable("LC_ALL");
  env.lc_messages = variable("LC_MESSAGES");
  env.lc_ctype = variable("LC_CTYPE");
  env.lang = variable("LANG");
  return env;
}

// Returns the name of the chosen table, or "" for English. LC_ALL, LC_MESSAGES and LANG first
// decide whether to translate at all; only then does LANGUAGE, a list separated by colons, give
// the order of preference. With LANG "C", a LANGUAGE of "ru" is therefore ignored, as in gettext.
std::string message_language(const LocaleEnvironment& env) {
  const std::string locale = first_set({&env.lc_all, &env.lc_messages, &env.lang});
  if (is_c_locale(locale)) return std::string();
  // Both branches are const strings that outlive the loop, so the view refers to one of them
  // directly. A branch that made a temporary string would leave the view dangling.
  const std::string_view list = env.language.empty() ? locale : env.language;
  // Takes one entry a turn. `start` moves past the colon before any `continue`, so each turn makes
  // progress. For "de:" the second turn starts at 3, the size of the list, finds an empty entry
  // and sets `start` to 4, which ends the loop.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "C" || entry == "POSIX") break;
    const LocaleName parts = split_locale_name(entry);
    // English needs no table, so reaching it ends the search instead of moving on: "en_GB:de"
    // gives English, although German has a table. The entries C and POSIX above do the same.
    if (parts.language == kEnglish) break;
    for (const std::string& name : candidate_names(parts)) {
      // Gives the table's own name and not the one asked for: "ru_RU.UTF-8" is found as "ru" and
      // returned as "ru". translate() can then find the same table by that name.
      if (const MessageTable* table = table_named(name)) return table->locale;
    }
  }
  return std::string();
}

// Asks LC_CTYPE where message_language() asks LC_MESSAGES, since the character set of a terminal
// is a separate setting from the language. A locale without a codeset, such as "ru_RU", gives
// false, and so does an environment with none of the three set.
bool terminal_takes_utf8(const LocaleEnvironment& env) {
  const std::string locale = first_set({&env.lc_all, &env.lc_ctype, &env.lang});
  return is_utf8_codeset(split_locale_name(locale).codeset);
}

// Falls back to the English text in each case without a translation: an empty locale, a name that
// no table serves, or a message without a row. `english` has to be the message with its
// placeholders still in it, as the rows are keyed by that form.
std::string translate(const std::string& locale, const std::string& english) {
  if (locale.empty()) return english;
  const MessageTable* table = table_named(locale);
  if (table == nullptr) return english;
  for (std::size_t i = 0; i < table->size; ++i) {
    if (english == table->rows[i].english) return table->rows[i].text;
  }
  return english;
}

// Goes through the text once, from left to right, copying what lies between placeholders. Inserted
// values are not searched again, so a folder that is itself called "{product}" appears under that
// name. A brace that opens no known placeholder is kept as text.
std::string fill_placeholders(const std::string& text, const std::vector<MessageValue>& values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, open - at);
    std::size_t close = open + 1;
    while (close < text.size() && is_name_char(text[close])) ++close;
    // May be empty, when the brace is the last character or is followed directly by one that no
    // name has. The view points into `text`, which does not change during the loop.
    const std::string_view name(text.data() + open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [name](const MessageValue& v) { return name == v.name; });
    // Both conditions are needed: the name has to end in a closing brace and has to be among the
    // values. For "{{path}" the first brace has an empty name followed by '{', so it is copied
    // alone, and the next turn replaces "{path}".
    if (close < text.size() && text[close] == '}' && value != values.end()) {
      out += value->value;
      at = close + 1;
    } else {
      out += '{';  // no placeholder: the text goes on after the brace
      at = open + 1;
    }
  }
  return out;
}

// Translates first and fills in afterwards, because a message with its values already in place
// would match no row. The values go in as given; one that needs translating has to be translated
// by the caller.
std::string localized(const std::string& english, const std::vector<MessageValue>& values) {
  return fill_placeholders(translate(process_language(), english), values);
}

std::string localized_for_terminal(const std::string& english,
                                   const std::vector<MessageValue>& values) {
  const std::string text = translate(process_language(), english);
  // A translation in plain ASCII, such as "{percent} %", can be shown whatever the codeset; one
  // with other characters needs a locale that names UTF-8. Otherwise the English message takes its
  // place. The placeholders are filled last, so the same values serve either text.
  const bool fits = is_ascii(text) || terminal_takes_utf8(process_environment());
  return fill_placeholders(fits ? text : english, values);
}

// Collects a message in each language that has a row for it, as pairs of locale name and text; for
// "Remove" one pair is "ru" with "Удалить". A table's further names get pairs of their own with
// the same text. English is not among the pairs, and a language without the row is left out.
std::vector<std::pair<std::string, std::string>> translations_of(const std::string& english) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MessageTable* table : translated_tables()) {
    for (std::size_t i = 0; i < table->size; ++i) {
      if (english != table->rows[i].english) continue;
      out.emplace_back(table->locale, table->rows[i].text);
      for (const char* other : table->also_for) {
        if (other != nullptr) out.emplace_back(other, table->rows[i].text);
      }
      // Only the first matching row of a table counts, as in translate().
      break;
    }
  }
  // Orders the pairs by locale name, so the result does not depend on the order of the tables.
  std::sort(out.begin(), out.end());
  return out;
}
