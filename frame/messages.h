// LoadMessage: the one way library code loads a text meant for people.
#pragma once

#include <cstdint>

// Loads catalogue message `id` into `buffer` of `size` characters (NUL
// included) through the current library control. The text is cut to size-1
// characters and always NUL-terminated. Returns the number of characters
// placed; 0 and an untouched buffer when there is no current control.
int LoadMessage(uint32_t id, char* buffer, int size);
