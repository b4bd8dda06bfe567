/*
 * Opens the language family key and reads the chosen language name beneath it, reporting failures
 * only as null or 0.
 */
#include "frame/registry_keys.h"

#include <cstring>

platform::RegKey* OpenLanguageFamilyKey() {
  platform::RegKey* key = nullptr;
  if (platform::RegOpenKey(nullptr, kLanguageFamilyKeyPath, platform::kKeyRead | platform::kKeyWrite, &key) !=
      platform::kRegOk) {
    return nullptr;
  }
  return key;
}

int ReadChosenLanguage(platform::RegKey* family, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (family == nullptr) return 0;
  platform::ScopedRegKey language;
  if (platform::RegOpenKey(family, kLanguageSubkey, platform::kKeyRead, language.receive()) != platform::kRegOk) {
    return 0;
  }
  char value[128];
  uint32_t type = 0;
  uint32_t length = sizeof value;
  // The zero-length test must come before value[length - 1], whose unsigned index would otherwise
  // wrap around.
  if (platform::RegQueryValue(language.get(), kLanguageValueName, &type, value, &length) != platform::kRegOk ||
      type != platform::kRegSz || length == 0 || value[length - 1] != '\0') {
    return 0;
  }
  // Copying stops at the first NUL or at size - 1: with size 4, "English" becomes "Eng" and 3 is
  // returned.
  const size_t n = strnlen(value, static_cast<size_t>(size - 1));
  memcpy(buffer, value, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
