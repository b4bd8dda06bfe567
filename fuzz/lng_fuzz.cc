// The LNG loader. The input is read both as a language image and as the
// text form a user writes (lngtool compile). A table that loads must answer
// every id of its index from inside its text area, and the tools' image
// reader must agree with the loader on what is valid. A text that parses
// must compile to an image the loader takes with the same texts, and must
// come back unchanged through the tools' writer.
//
// A loaded image also serves as the library's default-language table behind
// the string callback, as a language file does, and every catalogue text it
// replaces is used the way the library's callers use it: as a template
// filled with the values the built-in text asks for.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "frame/globals.h"
#include "frame/string_resource.h"
#include "fuzz/fuzz_entry.h"
#include "lang/lng_image.h"
#include "lang/lng_text.h"
#include "lang/str_table.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "platform/format.h"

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

// The values a template takes, in order, as platform::FormatText reads
// them: 's' a text, 'i' a number.
std::string Placeholders(const char* t) {
  std::string out;
  for (const char* p = t; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == 's' || p[1] == 'i' || p[1] == 'd') {
      out.push_back(p[1] == 's' ? 's' : 'i');
      ++p;
    } else if (p[1] == '%') {
      ++p;
    }
  }
  return out;
}

// platform::FormatText without the compiler's check of the template, which
// here comes from the input on purpose.
int FormatFromTable(char* out, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = platform::FormatTextV(out, size, format, args);
  va_end(args);
  return n;
}

// Fills `format` with a text for every 's' and a number for every 'i' of
// `values` (the built-in catalogue asks for two values at most).
template <typename... Args>
void Fill(const char* format, const char* values, Args... args) {
  if constexpr (sizeof...(Args) < 3) {
    if (*values == 's') return Fill(format, values + 1, args..., "value");
    if (*values == 'i') return Fill(format, values + 1, args..., 42);
  }
  char out[1200];
  FormatFromTable(out, sizeof out, format, args...);
  FUZZ_CHECK(std::memchr(out, '\0', sizeof out) != nullptr);
}

void AsCatalogue(const std::vector<uint8_t>& image) {
  // With empty tables the callback answers what the string resource holds,
  // so other inputs see the library's own texts.
  control.stringCallback = StrTableLoadString;
  if (defStrTable.LoadFromMemory(image.data(), image.size()) != 1) return;
  for (uint32_t i = 0; i < defStrTable.count; ++i) {
    const uint32_t id = defStrTable.index[i].id;
    const char* reference = FindResourceString(id);
    if (reference == nullptr) continue;
    char text[1000];
    control.LoadStringA(moduleHandle, id, text, sizeof text);
    Fill(text, Placeholders(reference).c_str());
  }
  // One caller as it stands: a line without "@" gets "Line %i. " and its
  // syntax message from the table.
  CM_email record("no address here", 0, 7);
  FUZZ_CHECK(record.state.load() == Complete);
  defStrTable.LoadFromMemory(nullptr, 0);  // empty again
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
  AsCatalogue(image);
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
