// Bounded text copy for the fixed-size fields of the transport classes.
#pragma once

#include <cstddef>

#include "platform/bounded_text.h"

// Copies `src` (null counts as "") into `dst` of `size` bytes, cut to
// size - 1 characters, always NUL-terminated (when size > 0).
inline void CopyText(char* dst, int size, const char* src) {
  if (dst == nullptr || size <= 0) return;
  platform::CopyBounded({dst, static_cast<size_t>(size)}, src);
}
