#include "tests/real/support/config_template.h"

#include <fstream>
#include <sstream>

namespace real_servers {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string Fill(std::string text, const Placeholders& values) {
  for (const auto& [key, value] : values) {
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
