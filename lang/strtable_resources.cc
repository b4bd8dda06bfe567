/*
 * Looks up a table name in the built-in resources or in a set put in their place by
 * ScopedStrTableResources. The hook saves the set in force and restores it when destroyed, so
 * nested hooks must end in the reverse order of their making.
 */
#include "lang/strtable_resources.h"

#include <strings.h>

#include <atomic>

#include "platform/module.h"

namespace {

// The set in force; replaced only by tests, while no table loads.
std::atomic<const StrTableResource*> current_resources{nullptr};
std::atomic<size_t> current_count{0};
// Kept apart from the pointer, as a null set with count 0 is a valid override meaning no
// resources.
std::atomic<bool> overridden{false};

}  // namespace

int FindStrTableResource(void* module, const char* name, const uint8_t** data, size_t* size) {
  if (name == nullptr || data == nullptr || size == nullptr) return 0;
  if (platform::ResolveModule(module) != platform::OwnModuleHandle()) return 0;
  const StrTableResource* resources = kBuiltinStrTables;
  size_t count = kBuiltinStrTableCount;
  if (overridden.load()) {
    resources = current_resources.load();
    count = current_count.load();
  }
  // The first match wins when two entries differ only in case.
  for (size_t i = 0; i < count; ++i) {
    if (strcasecmp(resources[i].name, name) == 0) {
      *data = resources[i].data;
      *size = resources[i].size;
      return 1;
    }
  }
  return 0;
}

ScopedStrTableResources::ScopedStrTableResources(const StrTableResource* resources, size_t count)
    : saved_resources_(current_resources.load()), saved_count_(current_count.load()) {
  saved_overridden_ = overridden.load();
  current_resources.store(resources);
  current_count.store(count);
  overridden.store(true);
}

ScopedStrTableResources::~ScopedStrTableResources() {
  current_resources.store(saved_resources_);
  current_count.store(saved_count_);
  overridden.store(saved_overridden_);
}
