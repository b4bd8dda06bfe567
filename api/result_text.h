// The texts of a modern result: the library's own texts (in its interface
// language's code page, lines joined by CR LF) as UTF-8 with "\n" line ends,
// and the reason word of a result.
#pragma once

#include <cstdint>
#include <string>

#include "orblib/verifier.h"

namespace orblib::api {

// `text` (may be null) in UTF-8, every CR LF made "\n".
std::string LibraryTextToUtf8(const char* text);
// Catalogue message `id` in UTF-8.
std::string MessageText(uint32_t id);
// The reason word (verdict/reason.h) of a result the engine's verdict gave
// none: the plain word of its code.
std::string ReasonOf(Code code);
// The words of checks that ended without an answer.
std::string TimeoutReason();
std::string StoppedReason();
std::string StartFailureReason();

}  // namespace orblib::api
