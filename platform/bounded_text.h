// Bounded text in fixed-size buffers: the one copy, append and ASCII
// lower-casing every folder uses for its char fields.
//
// A destination is a span of bytes; the text always ends with a NUL inside
// it, cut to fit (nothing is written into an empty span). A C text source
// may be null (counts as "") and is read only as far as the destination can
// hold, so an unterminated source field is never read past.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// `text` into `out`, cut to out.size() - 1 bytes. The two may overlap.
// Returns the bytes placed (the NUL not counted).
size_t CopyBounded(std::span<char> out, std::string_view text);
size_t CopyBounded(std::span<char> out, const char* text);
// `text` after the NUL-terminated contents of `out`, cut to fit; nothing
// when `out` holds no NUL. Returns the bytes placed.
size_t AppendBounded(std::span<char> out, const char* text);
// `text` with A-Z made a-z; every other byte as it is.
std::string LowerAscii(std::string_view text);

}  // namespace platform
