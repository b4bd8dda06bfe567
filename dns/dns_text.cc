#include "dns/dns_text.h"

#include <cstring>
#include <new>

char* DupRelayText(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* DupRelayText(const char* text) {
  if (text == nullptr) return nullptr;
  return DupRelayText(text, strlen(text));
}

void FreeRelayText(char* text) { delete[] text; }

namespace dns {

void CopyText(char* dest, size_t size, const char* src) {
  if (dest == nullptr || size == 0) return;
  if (src == nullptr) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

void AppendText(char* dest, size_t size, const char* src) {
  if (dest == nullptr || size == 0 || src == nullptr) return;
  size_t used = strnlen(dest, size);
  if (used >= size) return;
  CopyText(dest + used, size - used, src);
}

}  // namespace dns
