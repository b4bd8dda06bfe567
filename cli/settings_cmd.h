// `ambrelle config`: every setting of the library by its stored name.
#pragma once

#include <string>

class CM_settings;

namespace ambrelle {

// Prints NAME = VALUE for every setting (Socks5Password only as set / not set).
int ConfigShow();
int ConfigGet(const std::string& name);
// Sets and saves one setting; Socks5Password is read from the terminal
// without echo (a `value` given for it is refused).
int ConfigSet(const std::string& name, const std::string* value);
int ConfigReset();

// Changes one setting of `target` in memory (for --set). Returns false with
// a one-line `error` (and `usage` true for an unknown name or a bad value).
bool ApplySetting(CM_settings* target, const std::string& name, const std::string& value,
                  std::string* error);

}  // namespace ambrelle
