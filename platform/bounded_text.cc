/*
 * Cuts text to fit fixed buffers; append and the C-text copy both end in the string_view copy.
 */
#include "platform/bounded_text.h"

#include <cstring>

namespace platform {

size_t CopyBounded(std::span<char> out, std::string_view text) {
  if (out.empty()) return 0;
  const size_t n = text.size() < out.size() - 1 ? text.size() : out.size() - 1;
  // An empty view may carry a null pointer, which memmove must not get.
  if (n > 0) std::memmove(out.data(), text.data(), n);
  out[n] = '\0';
  return n;
}

size_t CopyBounded(std::span<char> out, const char* text) {
  if (out.empty()) return 0;
  if (text == nullptr) text = "";
  return CopyBounded(out, std::string_view(text, strnlen(text, out.size() - 1)));
}

size_t AppendBounded(std::span<char> out, const char* text) {
  const size_t used = strnlen(out.data(), out.size());
  if (used >= out.size()) return 0;
  // Starts on the old NUL: with 5 of 8 bytes used, 2 more characters fit.
  return CopyBounded(out.subspan(used), text);
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform
