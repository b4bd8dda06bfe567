// Extensions of the library beyond its classic interface. They are not
// settings: nothing here is stored by CM_settings::SaveConfig.
#pragma once

#include "orblib/export.h"

extern "C" {

// Port used for a mail exchanger whose name carries no ":port" of its own.
// Default 25. Values outside 1..65535 are refused and leave the port as it
// was. Meant to be set while no check runs (a simulated mail world listens on
// an unprivileged port); a check reads it when it opens a connection.
ORBLIB_API void SetDefaultSmtpPort(int port);
ORBLIB_API int GetDefaultSmtpPort();

// Interface languages. When the library is loaded it chooses one (the stored
// "LangName" of the language key, else the user's locale, else English); a
// host may list them and pick another for its own process. Call these while
// no check runs.

// Entries of the language list, and the name of entry `index` (the name of
// its language file and built-in table, such as "German"); null outside.
ORBLIB_API int GetLanguageCount();
ORBLIB_API const char* GetLanguageName(int index);
// 1 when a table for entry `index` exists: built in, or a language file
// beside the library.
ORBLIB_API int IsLanguageInstalled(int index);
// Loads the table of language `name` (any letter case; a list name or the
// English name the locale uses) for this process; nothing is stored. 1 when
// it was loaded, 0 when there is no such table (the current one stays).
ORBLIB_API int SetInterfaceLanguage(const char* name);
// The single-byte code page of the chosen table's texts (1252, 1251, ...),
// so that a host can show them in its own encoding.
ORBLIB_API int GetInterfaceCodePage();
// Converts a text of the library (a message, a result name, a comment or a
// log) from that code page into UTF-8 in `out` of `out_size` bytes, cut
// before a character that would not fit and always NUL-terminated. Returns
// the bytes placed. Bytes the code page leaves undefined become U+FFFD.
ORBLIB_API int InterfaceTextToUtf8(const char* text, char* out, int out_size);

}  // extern "C"
