// The closest of a few names to a mistyped word, for "did you mean".
#pragma once

#include <string>
#include <vector>

namespace ambrelle {

// Edit distance (insertions, deletions, substitutions, and swaps of two
// neighbours) between `a` and `b`.
size_t EditDistance(const std::string& a, const std::string& b);

// The name of `names` nearest to `word` when it is near enough to be the
// one meant (at most a third of its letters wrong, at least 2 allowed; a
// word that a name starts with counts too); "" when none is.
std::string ClosestName(const std::string& word, const std::vector<std::string>& names);

}  // namespace ambrelle
