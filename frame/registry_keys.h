// Where the library keeps its settings and where the host keeps the chosen
// interface language, in the per-user registry (platform/registry.h).
#pragma once

#include <cstdint>

#include "platform/registry.h"

// The library's own key: one value per setting.
inline constexpr char kLibraryKeyPath[] = "SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB";
// The family key of the host's products, opened at attach for the language
// choice, and its subkey holding the value "LangName".
inline constexpr char kLanguageFamilyKeyPath[] = "Software\\Velmora Ltd\\Quillfen";
inline constexpr char kLanguageSubkey[] = "Language";
inline constexpr char kLanguageValueName[] = "LangName";

// Opens the family key with read and write access, not creating it.
// Returns the handle, or null when it cannot be opened (not an error).
// Close it with platform::RegCloseKey.
platform::RegKey* OpenLanguageFamilyKey();

// Reads "LangName" of the subkey "Language" of `family` (may be null) into
// `buffer` of `size` characters. Only a text value of at most 127
// characters with its terminating NUL counts; another type, a longer value
// or one without its NUL is absent. Returns the length placed (the text is
// NUL-terminated and cut to the buffer), or 0 and an empty text when absent.
int ReadChosenLanguage(platform::RegKey* family, char* buffer, int size);
