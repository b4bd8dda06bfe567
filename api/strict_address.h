// RFC 5321 addresses for a call that asks for them (CheckOptions::
// strict_local_parts), whatever the process's verdict features say.
#pragma once

#include <string>

namespace orblib::api {

// Holds `*address` (the line's parsed address) to RFC 5321: a quoted local
// part that `line` holds whole replaces it, quotes and all; an address that
// is still not one of SMTP leaves `*fault` with the comment that says why
// (UTF-8), else `*fault` stays empty.
void HoldToRfc5321(const std::string& line, std::string* address, std::string* fault);

}  // namespace orblib::api
