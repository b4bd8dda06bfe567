// The exported language extension (orblib/extensions.h): the host lists the
// interface languages and may pick one for its process, overriding the
// choice made when the library was loaded.
#include <strings.h>

#include "frame/globals.h"
#include "lang/code_page.h"
#include "lang/language.h"
#include "lang/str_table.h"
#include "orblib/extensions.h"

extern "C" {

int GetLanguageCount() {
  return kLanguageCount;
}

const char* GetLanguageName(int index) {
  if (index < 0 || index >= kLanguageCount) return nullptr;
  return languageList[index].name;
}

int IsLanguageInstalled(int index) {
  if (index < 0 || index >= kLanguageCount) return 0;
  return IsLanguageAvailable(languageList[index].name, moduleHandle);
}

int SetInterfaceLanguage(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // Accept any letter case, and the list's display names too.
  const char* table = name;
  for (const LanguageEntry& entry : languageList) {
    if (strcasecmp(name, entry.name) == 0 || strcasecmp(name, entry.displayName) == 0) {
      table = entry.name;
      break;
    }
  }
  // Loaded aside first, so that a table that does not load leaves the
  // current one in place.
  CStrTable loaded;
  if (!IsLanguageAvailable(table, moduleHandle) || !loaded.LoadLanguage(table, moduleHandle))
    return 0;
  return strTable.Adopt(&loaded);
}

// The tables name their code page (id 2); the character set alone would
// call GERMAN, whose header says 238, Windows-1250.
int GetInterfaceCodePage() {
  return strTable.CodePage();
}

int InterfaceTextToUtf8(const char* text, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return 0;
  if (text == nullptr) {
    out[0] = '\0';
    return 0;
  }
  // Comments and logs quote servers' replies byte for byte: UTF-8 in them
  // stays UTF-8 instead of being read as the code page (encoded twice).
  return MixedTextToUtf8(GetInterfaceCodePage(), text, out, out_size);
}

}  // extern "C"
