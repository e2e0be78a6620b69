// tables.h -- the table of each language, each defined in a file of its own named after its
// locale (de.cc, pt_br.cc, zh_tw.cc), beside the list of the English messages (english.cc).
// SPDX-License-Identifier: MIT
//
// Internal to translations. A new language is a new file with the rows of english.cc translated,
// declared here and listed in translated_tables (translations.cc).
#ifndef TRANSLATIONS_TABLES_H_
#define TRANSLATIONS_TABLES_H_

#include <cstddef>

#include "translations/translations.h"

extern const char* const kEnglishMessages[];
extern const std::size_t kEnglishMessageCount;

extern const MessageTable kGermanMessages;
extern const MessageTable kSpanishMessages;
extern const MessageTable kFrenchMessages;
extern const MessageTable kItalianMessages;
extern const MessageTable kJapaneseMessages;
extern const MessageTable kKoreanMessages;
extern const MessageTable kBrazilianPortugueseMessages;
extern const MessageTable kRussianMessages;
extern const MessageTable kSimplifiedChineseMessages;
extern const MessageTable kTraditionalChineseMessages;

#endif  // TRANSLATIONS_TABLES_H_
