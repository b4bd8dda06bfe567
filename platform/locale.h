// The user's language, named in English the way the classic locale API
// names it ("German", "Chinese (Taiwan)", "Bahasa Malaysia").
//
// The language comes from the locale variables in POSIX order: LC_ALL, then
// LC_MESSAGES, then LANG, the first that is set and not empty. A value such
// as "de_DE.UTF-8", "pt_BR@euro" or "zh-TW" is split into language and
// territory; the territory matters only where the name does (English in the
// United Kingdom and the United States, French in Canada, Portuguese in
// Brazil, Chinese in China and Taiwan).
#pragma once

namespace platform {

// The English name of the user's language into `buffer` of `size`
// characters (cut to size-1, NUL-terminated). Returns its length; 0 and an
// empty text when no variable is set, the locale is "C" or "POSIX", or the
// language is not known here.
int UserLanguageEnglishName(char* buffer, int size);

// The same for one locale text.
int LocaleLanguageEnglishName(const char* locale, char* buffer, int size);

}  // namespace platform
