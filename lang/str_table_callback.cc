// StrTableLoadString: the string callback installed at attach.
#include <cstring>

#include "frame/string_resource.h"
#include "lang/str_table.h"

int StrTableLoadString(void* module, uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int length = 0;
  const char* text = FindString(id, &length);
  // Neither table knows the id: the string resource of the module asked
  // about (ours for catalogue messages, the host's when it passes its own).
  if (text == nullptr) return LoadResourceString(module, id, buffer, size);
  // The pointer stays valid after the lock is left: the tables are loaded at
  // attach only, before any other thread asks.
  size_t n = static_cast<size_t>(length);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  n = strnlen(text, n);  // a NUL inside the string ends it
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}
