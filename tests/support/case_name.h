// Readable names for the cases of a parameterised test. GoogleTest accepts
// only letters, digits and '_' in a test name; these turn a case's own words
// into one, so that a failure and --gtest_filter show the case
// ("PrimaryDNS_298_chars_dropped") instead of a dump of its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orblib_test {

// `words` with each run of other characters made one '_' (none at either
// end); "empty" when nothing is left.
std::string CaseName(std::string_view words);

// For cases whose words alone may repeat or say little (a byte string, a
// broken line): "<index>_<CaseName(words)>".
std::string IndexedCaseName(size_t index, std::string_view words);

}  // namespace orblib_test
