// The choice of the interface language, made once at attach.
//
// The chosen language is the one the host stored (value "LangName" of the
// subkey "Language" of the family key), else the language of the user's
// locale when a table for it exists, else the default. defStrTable gets the
// default language and strTable the chosen one.
#pragma once

#include "platform/registry.h"

struct LanguageEntry {
  const char* displayName;  // English name, as the locale names the language
  const char* name;         // name of its language file and resource
  int available;            // a file or resource exists; set by SelectLanguage
};

constexpr int kLanguageCount = 48;
extern LanguageEntry languageList[kLanguageCount];

// 1 when a language file `name` lies in the library's folder (it can be
// opened for reading) or `module` has a STRTABLE resource `name`; names are
// matched without regard to letter case. Only existence is tested.
int IsLanguageAvailable(const char* name, void* module);

// Marks the available languages, loads defStrTable with `defaultName` (or
// the first available language when that one is not available) and strTable
// with the chosen language. `familyKey` may be null (not opened).
void SelectLanguage(void* module, platform::RegKey* familyKey, const char* defaultName);
