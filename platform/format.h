// A small printf-style formatter for the catalogue's templates: "%s" (a
// NUL-terminated text, null printed as "(null)") and "%i" / "%d" (a signed
// 32-bit int), "%%" for a percent sign. Any other directive is copied as it
// stands. It never writes past `size` characters and always NUL-terminates
// (when size > 0).
#pragma once

#include <cstdarg>

namespace platform {

// Returns the number of characters placed, without the NUL.
int FormatText(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int FormatTextV(char* buffer, int size, const char* format, va_list args);

}  // namespace platform
