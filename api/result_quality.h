// The address quality flags of a modern result, from its address and code.
#pragma once

#include "orblib/verifier.h"

namespace orblib::api {

// Fills result->quality. A result without an address (nothing could be
// read from the line) gets none; the suggestion needs the answer that the
// domain has no mail exchanger (kNotExistDns).
void AddQuality(Result* result);

}  // namespace orblib::api
