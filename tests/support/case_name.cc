/*
 * Turns free text into names made of ASCII letters, digits and underscores, optionally led by an
 * index that keeps equal names apart.
 */
#include "tests/support/case_name.h"

namespace orblib_test {

std::string CaseName(std::string_view words) {
  std::string name;
  bool gap = false;
  for (unsigned char c : words) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    // Written only before a kept character, so " a, b!" becomes "a_b".
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += static_cast<char>(c);
  }
  return name.empty() ? "empty" : name;
}

std::string IndexedCaseName(size_t index, std::string_view words) {
  return std::to_string(index) + "_" + CaseName(words);
}

}  // namespace orblib_test
