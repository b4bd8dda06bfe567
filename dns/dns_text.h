// Owned host texts of relay lists. The resolver, the cache and the engine's
// driver pass relay texts between them, so they share one allocator.
#pragma once

#include <cstddef>

// A new copy of `text`, or null when `text` is null or memory is short.
char* DupRelayText(const char* text);
// A new copy of the first `length` bytes of `text`, NUL-terminated.
char* DupRelayText(const char* text, size_t length);
// Frees a text made by DupRelayText; null is allowed.
void FreeRelayText(char* text);

namespace dns {

// Bounded copy: at most size-1 characters, always NUL-terminated (size > 0).
void CopyText(char* dest, size_t size, const char* src);
// Bounded append to a NUL-terminated text of capacity `size`.
void AppendText(char* dest, size_t size, const char* src);

}  // namespace dns
