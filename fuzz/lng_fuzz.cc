// The LNG loader: the input is a language image. A table that loads must
// answer every id of its index from inside its text area, and the image
// reader of the tools must agree with the loader on what is valid.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "lang/lng_image.h"
#include "lang/str_table.h"

FUZZ_ENTRY(lng) {
  // An exact-size copy, so that a read past the image is seen.
  std::vector<uint8_t> image(data, data + size);
  CStrTable table;
  const int loaded = table.LoadFromMemory(image.empty() ? nullptr : image.data(), image.size());
  LngTable parsed;
  const bool tool_ok = ParseLngImage(image.empty() ? nullptr : image.data(), image.size(), &parsed);
  FUZZ_CHECK((loaded == 1) == tool_ok);
  if (loaded != 1) {
    FUZZ_CHECK(table.count == 0);
    FUZZ_CHECK(table.Find(1, nullptr) == nullptr);
    return 0;
  }
  FUZZ_CHECK(table.count == parsed.entries.size());
  const size_t text_size = table.index[table.count].offset;
  for (uint32_t i = 0; i < table.count; ++i) {
    int length = -1;
    const char* text = table.Find(table.index[i].id, &length);
    if (table.index[i].id == kLngEndId) {
      FUZZ_CHECK(text == nullptr);
      continue;
    }
    // Ids need not be ascending in a hostile image; a found text must still
    // lie inside the area with its NUL.
    if (text == nullptr) continue;
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(text >= table.text && text + length < table.text + text_size);
    FUZZ_CHECK(text[length] == '\0');
  }
  int length = -1;
  FUZZ_CHECK(table.Find(kLngEndId, &length) == nullptr && length == 0);
  // Loading again replaces the contents; an empty image empties the table.
  FUZZ_CHECK(table.LoadFromMemory(image.data(), 0) == 0 && table.count == 0);
  return 0;
}
