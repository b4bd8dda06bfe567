/*
 * Copies relay texts into new[] memory that FreeRelayText releases with delete[], and wraps the
 * bounded platform copies with null checks.
 */
#include "dns/dns_text.h"

#include <cstring>
#include <new>

#include "platform/bounded_text.h"

char* DupRelayText(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  // The extra byte holds the NUL; nothrow turns a memory shortage into the null result callers
  // test for.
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
  if (dest == nullptr) return;
  platform::CopyBounded({dest, size}, src);
}

void AppendText(char* dest, size_t size, const char* src) {
  if (dest == nullptr || src == nullptr) return;
  platform::AppendBounded({dest, size}, src);
}

}  // namespace dns
