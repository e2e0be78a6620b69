// translations.h -- the texts that the launch shows the user, in the user's language: which
// language that is, and each English message in it.
// SPDX-License-Identifier: MIT
//
// The texts are compiled in, one table a language (translations/<locale>.cc), keyed by the
// English message as gettext keys a catalog by its msgid; the launcher image is static and reads
// no file of its own, so there are no .mo files. The language is picked from the environment as
// gettext picks it, from the variables' text alone: no locale has to be installed, and nothing
// here calls setlocale.
//
// A message names its variable parts "{name}" (letters, digits and "_"), so that a translation
// puts them where its language needs them, in any order and as often as it likes. Only the
// notices on the desktop and the progress line on a terminal speak the user's language: the
// "[ERROR]" lines on standard output stay in English.
#ifndef TRANSLATIONS_TRANSLATIONS_H_
#define TRANSLATIONS_TRANSLATIONS_H_

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

/// The variables that pick the language of the messages and the character set of the terminal,
/// as the environment gives them; an unset variable is "".
struct LocaleEnvironment {
  std::string language;     ///< LANGUAGE: a priority list of languages, "de:fr"
  std::string lc_all;       ///< LC_ALL
  std::string lc_messages;  ///< LC_MESSAGES
  std::string lc_ctype;     ///< LC_CTYPE: only for the terminal's character set
  std::string lang;         ///< LANG
};

/// The five variables of this process's environment, read now.
LocaleEnvironment locale_environment();

/// The locale of the table that gettext would take the messages from under `env`: "de", "pt_BR",
/// "zh_CN", ...; "" for English. The locale is the first of LC_ALL, LC_MESSAGES and LANG that is
/// not empty. When it is "C" or "POSIX" (or none is set) the messages are English and LANGUAGE
/// does not count; otherwise LANGUAGE, when not empty, takes its place as a list of names
/// separated by ":", tried in turn (an entry "C" or "POSIX" ends the list with English). Each name
/// language[_territory][.codeset][@modifier] is tried as ll_CC@mod, ll@mod, ll_CC and ll, so that
/// "de_DE.UTF-8" finds "de". "zh_TW", "zh_HK" and "zh_MO" are Traditional Chinese, "zh_CN",
/// "zh_SG" and "zh" Simplified. An English name ("en", "en_GB") ends the list with English: a
/// user who put English before another language gets English.
std::string message_language(const LocaleEnvironment& env);

/// True when the terminal's character set under `env` is UTF-8: the first of LC_ALL, LC_CTYPE and
/// LANG that is not empty names the codeset UTF-8 ("de_DE.UTF-8", "C.utf8"). A locale without a
/// codeset ("de_DE", "C") has its own older one, into which the translations are not converted.
bool terminal_takes_utf8(const LocaleEnvironment& env);

/// One English message and its translation.
struct Translation {
  const char* english;
  const char* text;
};

/// The messages of one language.
struct MessageTable {
  const char* locale;  ///< the locale name the table is for: "de", "pt_BR", "zh_TW"
  /// Further locale names that read this table ("zh_HK" for "zh_TW"), nullptr after the last.
  std::array<const char*, 3> also_for;
  const Translation* rows;
  std::size_t size;
};

/// Every message that the programs show in the user's language, in English as they write it: the
/// list that every table translates, message for message (what a gettext template holds).
std::vector<std::string> english_messages();

/// The table of every language, in a fixed order.
const std::vector<const MessageTable*>& translated_tables();

/// `english` in the language `locale` (a table's locale, as message_language gives it), or
/// `english` itself when `locale` is "" or has no such message.
std::string translate(const std::string& locale, const std::string& english);

/// The value of one "{name}" of a message.
struct MessageValue {
  const char* name;
  std::string value;
};

/// `text` with each "{name}" that `values` names replaced by its value; a value is put in as it
/// is and never searched for placeholders itself. A "{" that starts no placeholder of `values`
/// stays as it is.
std::string fill_placeholders(const std::string& text, const std::vector<MessageValue>& values);

/// `english` in the language of this process's environment (message_language, worked out once
/// from the environment as it was at the first call), its placeholders filled. For the desktop's
/// notices, which are always UTF-8.
std::string localized(const std::string& english, const std::vector<MessageValue>& values = {});

/// As localized, for a line on the terminal: the English message instead of a translation that is
/// not plain ASCII when the terminal's character set is not UTF-8 (terminal_takes_utf8), since
/// the text is never converted.
std::string localized_for_terminal(const std::string& english,
                                   const std::vector<MessageValue>& values = {});

/// `english` in every language that has it, as (locale name, text) pairs, also for each further
/// name of a table (also_for), sorted by locale name: the "Name[de]=" keys of a desktop entry.
/// Placeholders are left as they are.
std::vector<std::pair<std::string, std::string>> translations_of(const std::string& english);

#endif  // TRANSLATIONS_TRANSLATIONS_H_
