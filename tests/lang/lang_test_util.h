// Helpers shared by the string-table tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/string_resource.h"
#include "lang/lng_image.h"
#include "lang/str_table.h"
#include "tests/support/text_file.h"

namespace lang_test {

// An image of `entries` (ascending ids) with the given header numbers.
inline std::string Image(std::vector<LngEntry> entries, uint32_t charset = 0, uint32_t extra = 3) {
  LngTable table;
  table.charset = charset;
  table.extra = extra;
  table.entries = std::move(entries);
  return BuildLngImage(table);
}

inline void PutU32(std::string* image, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*image)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

using orblib_test::ReadFile;
using orblib_test::WriteFile;

// The text of `id` in `table` as a string, or "<none>".
inline std::string Text(CStrTable& table, uint32_t id) {
  const char* text = table.Find(id, nullptr);
  return text != nullptr ? std::string(text) : std::string("<none>");
}

// The ids of the message catalogue, read off the English part of the
// built-in string resource (40-99 and 400-536).
inline std::vector<uint32_t> CatalogueIds() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 40; id <= 536; ++id) {
    if ((id <= 99 || id >= 400) && FindResourceString(id) != nullptr) ids.push_back(id);
  }
  return ids;
}

// Empties both global tables when a test that loads them ends.
struct GlobalTablesReset {
  ~GlobalTablesReset() {
    strTable.LoadFromMemory(nullptr, 0);
    defStrTable.LoadFromMemory(nullptr, 0);
  }
};

}  // namespace lang_test
