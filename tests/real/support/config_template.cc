/*
 * Turns configuration templates into finished files by plain text replacement.
 */
#include "tests/real/support/config_template.h"

namespace real_servers {

std::string Fill(std::string text, const Placeholders& values) {
  for (const auto& [key, value] : values) {
    // The search resumes behind the inserted value, so a value that contains its own key is not
    // expanded again and cannot loop.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

bool WriteFilled(const std::filesystem::path& from, const std::filesystem::path& to,
                 const Placeholders& values) {
  return WriteFile(to, Fill(ReadFile(from), values));
}

}  // namespace real_servers
