/*
 * Decides which language table becomes the default and which one the interface uses, and leaves
 * the results in the globals languageList, defStrTable and strTable. SelectLanguage marks each
 * list entry from one folder listing, settles a default name, and then picks the stored name or,
 * only when none is stored, the language of the locale. A pick that is not available gives way to
 * the default. Availability means that a file can be opened or a resource is found, not that its
 * table is valid, so loading has a fallback of its own.
 */
#include "lang/language.h"

#include <strings.h>

#include <cstring>

#include "frame/registry_keys.h"
#include "lang/language_file.h"
#include "lang/str_table.h"
#include "lang/strtable_resources.h"
#include "platform/locale.h"

// The order counts: the first available entry stands in for a missing default, and GetLanguageName
// hands out these indexes to the host.
LanguageEntry languageList[kLanguageCount] = {
    {"Afrikaans", "Afrikaans", 0},
    {"Arabic", "Arabic", 0},
    {"Basque", "Basque", 0},
    {"Belarusian", "Belarusian", 0},
    {"Bulgarian", "Bulgarian", 0},
    {"Catalan", "Catalan", 0},
    {"Chinese (China)", "Chinese_China", 0},
    {"Chinese (Taiwan)", "Chinese_Taiwan", 0},
    {"Croatian", "Croatian", 0},
    {"Czech", "Czech", 0},
    {"Danish", "Danish", 0},
    {"Dutch", "Dutch", 0},
    {"English", "English", 0},
    {"English (United Kingdom)", "English_United_Kingdom", 0},
    {"English (United States)", "English_United_States", 0},
    {"Estonian", "Estonian", 0},
    {"Faeroese", "Faeroese", 0},
    {"Finnish", "Finnish", 0},
    {"French", "French", 0},
    {"French (Canadian)", "French_Canadian", 0},
    {"German", "German", 0},
    {"Greek", "Greek", 0},
    {"Hebrew", "Hebrew", 0},
    {"Hungarian", "Hungarian", 0},
    {"Icelandic", "Icelandic", 0},
    {"Indonesian", "Indonesian", 0},
    {"Italian", "Italian", 0},
    {"Japanese", "Japanese", 0},
    {"Korean", "Korean", 0},
    {"Latvian", "Latvian", 0},
    {"Lithuanian", "Lithuanian", 0},
    {"Bahasa Malaysia", "Malay", 0},
    {"Norwegian", "Norwegian", 0},
    {"Polish", "Polish", 0},
    {"Portuguese", "Portuguese", 0},
    {"Portuguese (Brazilian)", "Brazilian", 0},
    {"Romanian", "Romanian", 0},
    {"Russian", "Russian", 0},
    {"Serbian", "Serbian", 0},
    {"Slovak", "Slovak", 0},
    {"Slovenian", "Slovenian", 0},
    {"Spanish", "Spanish", 0},
    {"Swedish", "Swedish", 0},
    {"Thai", "Thai", 0},
    {"Turkish", "Turkish", 0},
    {"Ukrainian", "Ukrainian", 0},
    {"Uzbek", "Uzbek", 0},
    {"Vietnamese", "Vietnamese", 0},
};

namespace {

// Longest language name read from the registry, without its NUL.
constexpr int kChosenNameSize = 128;
// Buffer of the locale's language name.
constexpr int kLocaleNameSize = 64;

}  // namespace

namespace {

// The file is asked first and the resource only when no file can be opened; the resource's data
// and size are dropped.
int IsAvailableIn(const LanguageFolder& folder, const char* name, void* module) {
  if (folder.Exists(name)) return 1;
  const uint8_t* data = nullptr;
  size_t size = 0;
  return FindStrTableResource(module, name, &data, &size);
}

}  // namespace

int IsLanguageAvailable(const char* name, void* module) {
  return IsAvailableIn(LanguageFolder(), name, module);
}

void SelectLanguage(void* module, platform::RegKey* familyKey, const char* defaultName) {
  // One listing of the folder serves every question of the selection.
  const LanguageFolder folder;
  for (LanguageEntry& entry : languageList)
    entry.available = IsAvailableIn(folder, entry.name, module);

  // A null name becomes an empty one, which the folder lookup refuses. If no listed language is
  // available either, the name stays as given and the load below is still attempted with it.
  const char* default_name = defaultName != nullptr ? defaultName : "";
  if (!IsAvailableIn(folder, default_name, module)) {
    for (const LanguageEntry& entry : languageList) {
      if (entry.available) {
        default_name = entry.name;
        break;
      }
    }
  }
  defStrTable.LoadLanguage(folder, default_name, module);

  char chosen[kChosenNameSize] = "";
  const char* choice = chosen;
  if (ReadChosenLanguage(familyKey, chosen, sizeof chosen) <= 0) {
    chosen[0] = '\0';
    // The locale is matched against the display names of the list only.
    char language[kLocaleNameSize] = "";
    platform::UserLanguageEnglishName(language, sizeof language);
    choice = "";
    // An empty locale name matches no entry and leaves the choice empty, which leads to the
    // default. "Chinese (Taiwan)" gives "Chinese_Taiwan", the name its file or resource carries.
    for (const LanguageEntry& entry : languageList) {
      if (strcasecmp(language, entry.displayName) == 0) choice = entry.name;
    }
  }
  // Any name the registry gives is taken as long as a file or resource of
  // that name exists, listed or not.
  if (choice[0] == '\0' || !IsAvailableIn(folder, choice, module)) choice = default_name;

  // A name can be available and its table still fail to load, for instance because the file is
  // damaged; the default is then loaded here too.
  if (!strTable.LoadLanguage(folder, choice, module))
    strTable.LoadLanguage(folder, default_name, module);
}
