/*
 * Looks texts up by id with a binary search over one constant table, joined at compile time from
 * two included lists. The copying form builds on the plain lookup, adding the module check and the
 * cut to the caller's buffer.
 */
#include "frame/string_resource.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/module.h"

namespace {

struct ResourceEntry {
  uint32_t id;
  const char* text;
};

// Ascending by id; the build checks the order below.
constexpr ResourceEntry kResource[] = {
#include "frame/string_resource_en.inc"
    {1000, "### RUSSIAN RESOURCES ###"},
#include "frame/string_resource_ru.inc"
};

// Equal neighbours fail too, so a duplicate id breaks the build. Marker 1000 sits between the
// lists, which keeps the first list below it and the second above.
constexpr bool Ascending() {
  for (size_t i = 1; i < std::size(kResource); ++i) {
    if (kResource[i - 1].id >= kResource[i].id) return false;
  }
  return true;
}
static_assert(Ascending(), "string resource ids must be unique and ascending");

}  // namespace

const char* FindResourceString(uint32_t id) {
  const ResourceEntry* end = std::end(kResource);
  const ResourceEntry* it = std::lower_bound(std::begin(kResource), end, id,
                                             [](const ResourceEntry& e, uint32_t wanted) { return e.id < wanted; });
  // For an absent id the search stops at the next larger one or at the end, hence both tests.
  return (it != end && it->id == id) ? it->text : nullptr;
}

int LoadResourceString(void* module, uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (platform::ResolveModule(module) != platform::OwnModuleHandle()) return 0;
  const char* text = FindResourceString(id);
  if (text == nullptr) return 0;
  const size_t length = strnlen(text, static_cast<size_t>(size - 1));
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}
