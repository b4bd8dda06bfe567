// Reading and writing world descriptions as JSON. The format is documented
// in sim/world/README.md.
#pragma once

#include <string>

#include "sim/world/world_spec.h"

namespace mailsim {

// Parse a world description. On failure returns false with a one-line
// reason in *error (unknown keys are errors, so that a typo is not ignored).
bool ParseWorldJson(const std::string& text, WorldSpec* out, std::string* error);
bool LoadWorldFile(const std::string& path, WorldSpec* out, std::string* error);
// The description as JSON that ParseWorldJson reads back to the same spec.
std::string WorldToJson(const WorldSpec& spec);

}  // namespace mailsim
