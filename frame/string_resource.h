// The library's built-in string resource: the English message catalogue
// (ids 40-99 and 400-699), the marker 1000 and the Russian copy of the
// catalogue (1040-1099 and 1100-1399).
#pragma once

#include <cstdint>

// Reads text `id` of the string resource of `module` into `buffer` of
// `size` characters: cut to size-1 characters and NUL-terminated; returns
// the number of characters placed. Only the library's own module has a
// string resource (null stands for the main program, which is our module
// when the library is linked into it); any other module, or an id without
// a text, gives an empty text and 0.
int LoadResourceString(void* module, uint32_t id, char* buffer, int size);

// The text of `id` in the resource, or null. For tests and tools.
const char* FindResourceString(uint32_t id);
