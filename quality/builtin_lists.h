// The list texts of quality/data, embedded by quality_list_tool at build
// time (see quality/CMakeLists.txt). Each was checked by the tool with the
// same reader the library uses.
#pragma once

#include <cstddef>

namespace quality {

struct BuiltinList {
  const char* name;  // "disposable", ...
  const char* text;
  size_t size;
};

extern const BuiltinList kBuiltinLists[];
extern const size_t kBuiltinListCount;

}  // namespace quality
