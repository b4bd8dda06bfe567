// Whole files in and out, for tests that prepare inputs and read back what
// a program wrote. Bytes are kept as they are (no line-end translation).
#pragma once

#include <filesystem>
#include <string>

namespace orblib_test {

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file with `bytes`; false when it cannot be written.
bool WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace orblib_test
