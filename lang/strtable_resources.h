// The library's STRTABLE resources: the LNG images of ENGLISH, GERMAN and
// RUSSIAN, compiled from lang/data at build time and linked into the module.
#pragma once

#include <cstddef>
#include <cstdint>

struct StrTableResource {
  const char* name;     // resource name, upper case
  const uint8_t* data;  // the LNG image
  size_t size;
};

// Generated from lang/data (see lang/CMakeLists.txt).
extern const StrTableResource kBuiltinStrTables[];
extern const size_t kBuiltinStrTableCount;

// Finds the STRTABLE resource `name`, matched without regard to ASCII
// letter case, among the resources of `module`. Only the library's own
// module carries resources (a null module stands for the main program, as
// for the classic loader). Returns 1 and the image, or 0.
int FindStrTableResource(void* module, const char* name, const uint8_t** data, size_t* size);

// Test hook: while alive, the library's own module carries `resources`
// instead of the built-in ones (for example none, or no ENGLISH).
class ScopedStrTableResources {
 public:
  ScopedStrTableResources(const StrTableResource* resources, size_t count);
  ~ScopedStrTableResources();
  ScopedStrTableResources(const ScopedStrTableResources&) = delete;
  ScopedStrTableResources& operator=(const ScopedStrTableResources&) = delete;

 private:
  const StrTableResource* saved_resources_;
  size_t saved_count_;
  bool saved_overridden_;
};
