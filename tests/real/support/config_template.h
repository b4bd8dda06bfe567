// The servers' configuration files are templates with @KEY@ placeholders,
// filled in by the test with its temporary folder and loopback ports.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/text_file.h"

namespace real_servers {

using Placeholders = std::vector<std::pair<std::string, std::string>>;

using orblib_test::ReadFile;
using orblib_test::WriteFile;

// `text` with every occurrence of each key replaced by its value, the keys
// in the order given.
std::string Fill(std::string text, const Placeholders& values);

// Reads template `from`, fills it in and writes it to `to`.
bool WriteFilled(const std::filesystem::path& from, const std::filesystem::path& to,
                 const Placeholders& values);

}  // namespace real_servers
