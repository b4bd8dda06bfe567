/*
 * Turns a result code into text: with base 100 and last_code 15, code 3 loads message 103, while 0
 * or 16 copies fallback.
 */
#include "transport/result_text.h"

#include "frame/messages.h"
#include "transport/text.h"

char* FillResultText(int code, int last_code, uint32_t base, const char* fallback, char* buffer,
                     int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  if (code >= 1 && code <= last_code) {
    LoadMessage(base + static_cast<uint32_t>(code), buffer, size);
  } else {
    CopyText(buffer, size, fallback);
  }
  return buffer;
}
