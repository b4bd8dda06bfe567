#include "dns/exchanger_name.h"

#include <cstdio>

namespace dns {

namespace {

constexpr size_t kMaxNameLength = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four decimal parts of 0-255, no leading zeros (which inet_aton would
// read as octal), nothing else.
bool IsCanonicalDottedQuad(const char* text, size_t length) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    int value = 0;
    while (i < length && IsDigit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (parts == 4) break;
    if (i >= length || text[i] != '.') return false;
    ++i;
  }
  return i == length;
}

}  // namespace

bool IsDiallableExchangerName(const char* name, size_t length) {
  if (name == nullptr) return false;
  if (length > 0 && name[length - 1] == '.') --length;  // the root
  if (length == 0 || length > kMaxNameLength) return false;
  size_t label_start = 0;
  bool label_all_digits = true;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || name[i] == '.') {
      if (i == label_start) return false;  // an empty label
      label_start = i + 1;
      if (i < length) label_all_digits = true;
      continue;
    }
    const char c = name[i];
    if (!IsLetter(c) && !IsDigit(c) && c != '-') return false;
    if (!IsDigit(c)) label_all_digits = false;
  }
  // A last label of digits only is no top-level domain: such a text is an
  // address, and only the plain dotted form is taken as one.
  return !label_all_digits || IsCanonicalDottedQuad(name, length);
}

void ShowUntrustedText(const char* text, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t used = 0;
  for (size_t i = 0; text != nullptr && i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char piece[5] = {static_cast<char>(c), '\0'};
    if (c < 0x20 || c >= 0x7f || c == '\\') std::snprintf(piece, sizeof piece, "\\x%02X", c);
    size_t n = 0;
    while (piece[n] != '\0') ++n;
    if (used + n >= size) break;
    for (size_t k = 0; k < n; ++k) out[used++] = piece[k];
  }
  out[used] = '\0';
}

}  // namespace dns
