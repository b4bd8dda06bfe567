#include "platform/locale.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace platform {

namespace {

struct LanguageName {
  const char* code;       // ISO 639 code, lower case
  const char* territory;  // ISO 3166 code, upper case; null: any territory
  const char* name;
};

// Territory-specific entries come before the general entry of their
// language; the first entry that fits wins.
constexpr LanguageName kNames[] = {
    {"af", nullptr, "Afrikaans"},
    {"ar", nullptr, "Arabic"},
    {"eu", nullptr, "Basque"},
    {"be", nullptr, "Belarusian"},
    {"bg", nullptr, "Bulgarian"},
    {"ca", nullptr, "Catalan"},
    {"zh", "TW", "Chinese (Taiwan)"},
    {"zh", "HK", "Chinese (Taiwan)"},  // traditional script, as in Taiwan
    {"zh", "MO", "Chinese (Taiwan)"},
    {"zh", nullptr, "Chinese (China)"},
    {"hr", nullptr, "Croatian"},
    {"cs", nullptr, "Czech"},
    {"da", nullptr, "Danish"},
    {"nl", nullptr, "Dutch"},
    {"en", "GB", "English (United Kingdom)"},
    {"en", "US", "English (United States)"},
    {"en", nullptr, "English"},
    {"et", nullptr, "Estonian"},
    {"fo", nullptr, "Faeroese"},
    {"fi", nullptr, "Finnish"},
    {"fr", "CA", "French (Canadian)"},
    {"fr", nullptr, "French"},
    {"de", nullptr, "German"},
    {"el", nullptr, "Greek"},
    {"he", nullptr, "Hebrew"},
    {"iw", nullptr, "Hebrew"},  // the older code
    {"hu", nullptr, "Hungarian"},
    {"is", nullptr, "Icelandic"},
    {"id", nullptr, "Indonesian"},
    {"in", nullptr, "Indonesian"},  // the older code
    {"it", nullptr, "Italian"},
    {"ja", nullptr, "Japanese"},
    {"ko", nullptr, "Korean"},
    {"lv", nullptr, "Latvian"},
    {"lt", nullptr, "Lithuanian"},
    {"ms", nullptr, "Bahasa Malaysia"},
    {"nb", nullptr, "Norwegian"},
    {"nn", nullptr, "Norwegian"},
    {"no", nullptr, "Norwegian"},
    {"pl", nullptr, "Polish"},
    {"pt", "BR", "Portuguese (Brazilian)"},
    {"pt", nullptr, "Portuguese"},
    {"ro", nullptr, "Romanian"},
    {"ru", nullptr, "Russian"},
    {"sr", nullptr, "Serbian"},
    {"sk", nullptr, "Slovak"},
    {"sl", nullptr, "Slovenian"},
    {"es", nullptr, "Spanish"},
    {"sv", nullptr, "Swedish"},
    {"th", nullptr, "Thai"},
    {"tr", nullptr, "Turkish"},
    {"uk", nullptr, "Ukrainian"},
    {"uz", nullptr, "Uzbek"},
    {"vi", nullptr, "Vietnamese"},
    // A few more, named as the classic API names them; they have no table.
    {"sq", nullptr, "Albanian"},
    {"hy", nullptr, "Armenian"},
    {"gl", nullptr, "Galician"},
    {"ka", nullptr, "Georgian"},
    {"hi", nullptr, "Hindi"},
    {"ga", nullptr, "Irish"},
    {"kk", nullptr, "Kazakh"},
    {"mk", nullptr, "Macedonian"},
    {"fa", nullptr, "Persian"},
    {"cy", nullptr, "Welsh"},
};

int CopyOut(const char* text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const size_t n = strnlen(text, static_cast<size_t>(size - 1));
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Copies the letters of `text` up to the first character not in `stops`
// into `out` (capacity 4), converting with `convert`; false when the part is
// not two or three ASCII letters.
template <typename Convert>
bool TakeCode(const char** text, const char* stops, char out[4], Convert convert) {
  int n = 0;
  const char* p = *text;
  while (*p != '\0' && strchr(stops, *p) == nullptr) {
    const char c = *p;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter || n == 3) return false;
    out[n++] = convert(c);
    ++p;
  }
  out[n] = '\0';
  *text = p;
  return n >= 2;
}

}  // namespace

int LocaleLanguageEnglishName(const char* locale, char* buffer, int size) {
  CopyOut("", buffer, size);
  if (locale == nullptr) return 0;
  char language[4];
  char territory[4] = "";
  const char* p = locale;
  if (!TakeCode(&p, "_-.@", language, [](char c) { return static_cast<char>(c | 0x20); })) return 0;
  if (*p == '_' || *p == '-') {
    ++p;
    // A territory that is not a plain code (a script such as "Hant") is
    // simply left out.
    if (!TakeCode(&p, "_-.@", territory, [](char c) { return static_cast<char>(c & ~0x20); })) {
      territory[0] = '\0';
    }
  }
  for (const LanguageName& entry : kNames) {
    if (strcmp(entry.code, language) != 0) continue;
    if (entry.territory != nullptr && strcmp(entry.territory, territory) != 0) continue;
    return CopyOut(entry.name, buffer, size);
  }
  return 0;
}

int UserLanguageEnglishName(char* buffer, int size) {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && value[0] != '\0') return LocaleLanguageEnglishName(value, buffer, size);
  }
  return CopyOut("", buffer, size);
}

}  // namespace platform
