// The LNG loader. The input is read both as a language image and as the
// text form a user writes (lngtool compile). A table that loads must answer
// every id of its index from inside its text area, and the tools' image
// reader must agree with the loader on what is valid. A text that parses
// must compile to an image the loader takes with the same texts, and must
// come back unchanged through the tools' writer.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "lang/lng_image.h"
#include "lang/lng_text.h"
#include "lang/str_table.h"

namespace {

bool SameEntries(const LngTable& a, const LngTable& b) {
  if (a.charset != b.charset || a.extra != b.extra || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].id != b.entries[i].id || a.entries[i].text != b.entries[i].text) return false;
  }
  return true;
}

void TextForm(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  LngSource source;
  std::string error;
  if (!ParseLngSource(text, &source, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  const std::string image = BuildLngImage(source.table);
  CStrTable table;
  FUZZ_CHECK(table.LoadFromMemory(image.data(), image.size()) == 1);
  FUZZ_CHECK(table.count == source.table.entries.size());
  for (const LngEntry& entry : source.table.entries) {
    int length = -1;
    const char* found = table.Find(entry.id, &length);
    FUZZ_CHECK(found != nullptr && static_cast<size_t>(length) == entry.text.size());
    FUZZ_CHECK(std::memcmp(found, entry.text.data(), entry.text.size()) == 0);
  }
  LngSource again;
  FUZZ_CHECK(ParseLngSource(FormatLngSource(source.table, source.code_page), &again, &error));
  FUZZ_CHECK(SameEntries(source.table, again.table));
}

}  // namespace

FUZZ_ENTRY(lng) {
  TextForm(data, size);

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
